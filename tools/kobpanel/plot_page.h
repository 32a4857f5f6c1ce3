// The Plot page: the selected device's positions (a P6's input bits) over
// the last seconds, from one history per device, and its picture saved as
// PNG.
#ifndef KOBPANEL_PLOT_PAGE_H
#define KOBPANEL_PLOT_PAGE_H

#include "page.h"
#include "plot.h"

namespace kobpanel {

class plot_page : public page {
public:
    explicit plot_page(double window_ms) : histories_(window_ms) {}
    void create(panel_host *host, const control_maker &main, HWND tabs_parent);
    void layout(int width, int height) override;
    void command(int id, int code) override;
    void shown() override { refresh(); }

    // The device whose history is shown (address 0: none). The one shown
    // before keeps its history, with a break from now on.
    void select(int32_t address, int32_t family);
    // A reading of the device (as the device view took it).
    void add(const values_done &d);
    // Drops what has left the window and draws again when the page shows.
    void tick();

private:
    void refresh();
    void save();

    panel_host *host_ = nullptr;
    HWND plot_ = NULL, save_ = NULL;
    plot_histories histories_;
    plot_data none_;
    int32_t address_ = 0, family_ = 0;
};

} // namespace kobpanel

#endif
