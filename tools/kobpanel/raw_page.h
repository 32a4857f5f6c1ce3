// The Raw command page: bytes typed in hexadecimal go to a device through
// Mcommand or McommandLong, and the reply bytes show below.
#ifndef KOBPANEL_RAW_PAGE_H
#define KOBPANEL_RAW_PAGE_H

#include "page.h"

namespace kobpanel {

class raw_page : public page {
public:
    void create(panel_host *host, const control_maker &main, HWND tabs_parent);
    void layout(int width, int height) override;
    void command(int id, int code) override;
    int default_button(int id) const override;
    void on_call(const call_done &d);

private:
    void send();

    panel_host *host_ = nullptr;
    HWND bytes_label_ = NULL, bytes_ = NULL, size_label_ = NULL, size_ = NULL, send_ = NULL;
    HWND call_label_ = NULL, short_ = NULL, long_ = NULL, reply_label_ = NULL, reply_ = NULL;
};

} // namespace kobpanel

#endif
