// The Call log page: every call the user made and those of the scan, the
// polling calls whose status changed (or all of them), and the simulator
// commands; copied to the clipboard (Copy, Ctrl+C, the list's menu) and
// saved as CSV.
#ifndef KOBPANEL_LOG_PAGE_H
#define KOBPANEL_LOG_PAGE_H

#include "page.h"

namespace kobpanel {

class log_page : public page {
public:
    void create(panel_host *host, const control_maker &main, HWND tabs_parent);
    void layout(int width, int height) override;
    void command(int id, int code) override;
    bool notify(NMHDR *n, LRESULT *result) override;
    bool key(const MSG &msg) override;

    void note_calls(const std::vector<outcome> &calls, bool poll);
    void note_control(const std::string &line, bool ok, const std::string &text);

private:
    void refresh(bool dropped);
    // The selected entries, or every entry when none is selected.
    void copy(bool all);
    void save();
    void menu(POINT at);

    panel_host *host_ = nullptr;
    HWND list_ = NULL, polls_ = NULL, clear_ = NULL, copy_ = NULL, save_ = NULL, count_ = NULL;
    call_log log_;
    poll_log_filter filter_;
    bool all_polls_ = false;
};

} // namespace kobpanel

#endif
