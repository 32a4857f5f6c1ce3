// The bottom of the panel's window: the status bar (on the left the last
// call the user made, on the right the live reading), and above it a state
// line with a button, hidden until something shows a state there (a state
// of the whole panel that needs the user, with the button that remedies it).
#ifndef KOBPANEL_STATUS_AREA_H
#define KOBPANEL_STATUS_AREA_H

#include <windows.h>

#include <functional>
#include <string>

#include "controls.h"
#include "page.h"

namespace kobpanel {

class status_area {
public:
    void create(const control_maker &make);
    void set(status_part part, const std::string &text);
    const std::string &text(status_part part) const { return texts_[part]; }
    // Shows the state line: the text, and a button that calls on_press.
    void show_state(const std::string &text, const std::string &button, std::function<void()> on_press);
    void hide_state();
    bool state_shown() const { return state_shown_; }
    // Lays the area out along the bottom of a client area width x height;
    // returns its top.
    int layout(int width, int height);
    // A command of the main window: true when it was the state's button.
    bool command(int id, int code);

private:
    void fit_parts();

    HWND bar_ = NULL, state_text_ = NULL, state_button_ = NULL;
    std::string texts_[2];
    bool state_shown_ = false, button_shown_ = false;
    std::function<void()> on_press_;
    int width_ = 0;
};

} // namespace kobpanel

#endif
