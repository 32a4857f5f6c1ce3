// The device view, the top of the panel: the Scan button and what the scan
// found, the device list, and the selected device's values with a field and
// a Set button for every value that can be set and buttons for the calls
// without a value.
#ifndef KOBPANEL_DEVICE_VIEW_H
#define KOBPANEL_DEVICE_VIEW_H

#include <set>
#include <string>
#include <vector>

#include "page.h"

namespace kobpanel {

class device_view : public page {
public:
    void create(panel_host *host, const control_maker &main);
    void layout(int width, int height) override;
    void command(int id, int code) override;
    bool notify(NMHDR *n, LRESULT *result) override;
    int default_button(int id) const override;

    // How high the view wants to be in a client area of that height.
    static int height_for(int client_height);

    void scan_started();
    void scan_refused();
    void on_scan(const scan_result &r);
    // A polling pass came back. False when it is of a device no longer
    // selected (its values are not shown).
    bool on_values(const values_done &d);
    // A Set or action call of this view came back.
    void on_call(const call_done &d);
    // The server does not answer: what the last scan found is marked stale
    // (the list greyed, the summary says so), until it answers again.
    void set_bus_stale(bool stale);

    int32_t address() const { return address_; }
    int32_t family() const { return family_; }
    // Changes with every selection: a poll started before it is stale.
    unsigned generation() const { return generation_; }

private:
    void select_row(int row);
    void select(int32_t address, int32_t family);
    void select_none();
    void build_setters();
    int layout_setters(int width, bool apply);
    void prefill_setters();
    void show_values();
    void set_value_columns();
    void show_title();
    void show_devices();
    void show_summary();
    LRESULT draw_value(NMLVCUSTOMDRAW *d);
    void on_set(int row, int channel);
    void on_action(int index);
    void refused(int tag, const outcome &o);
    HWND setter_edit(int row, int channel) const;

    panel_host *host_ = nullptr;
    fonts fonts_;
    HINSTANCE instance_ = NULL;
    HWND scan_ = NULL, summary_ = NULL, devices_ = NULL, title_ = NULL, values_ = NULL, setters_ = NULL;

    std::vector<kob::device_info> devices_shown_;
    std::vector<std::vector<std::string>> devices_cache_, values_cache_;
    int32_t address_ = 0, family_ = 0;
    unsigned generation_ = 0;
    std::vector<shown_value> values_shown_;
    std::vector<std::vector<bool>> values_stale_;   // as the values list shows them
    std::string summary_text_;
    bool bus_stale_ = false;
    bool prefilled_ = false;
    std::string device_problem_;

    struct setter_cell {
        int row, channel;
        HWND edit, button;
    };
    std::vector<setter_cell> setter_cells_;
    std::vector<HWND> setter_windows_, setter_labels_, channel_heads_, action_buttons_;
    // Fields whose value the server refused: they show the device's value
    // again at the next reading of its settings.
    std::set<int> refill_;
};

} // namespace kobpanel

#endif
