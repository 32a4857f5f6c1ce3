// The Simulator page, there once the server is found to be the bus
// simulator (its control channel answers): the simulator's own view of the
// bus and its fault rules, and fields for its commands.
#ifndef KOBPANEL_SIM_PAGE_H
#define KOBPANEL_SIM_PAGE_H

#include "page.h"
#include "sim_control.h"

namespace kobpanel {

class sim_page : public page {
public:
    void create(panel_host *host, const control_maker &main, HWND tabs_parent);
    void layout(int width, int height) override;
    void command(int id, int code) override;
    bool notify(NMHDR *n, LRESULT *result) override;
    int default_button(int id) const override;

    // The device the device view selected: the address the fields act on.
    void set_address(int32_t address);
    // The simulator's state or the reply to one of the page's commands.
    // answering: the control channel gave a reply of its own.
    void on_control(const control_done &d, bool answering, const kob::control_reply &reply,
                    const std::string &problem);

private:
    void send(int id);

    panel_host *host_ = nullptr;
    HWND summary_ = NULL, devices_ = NULL;
    HWND address_label_ = NULL, address_ = NULL, channel_label_ = NULL, channel_ = NULL, channel_hint_ = NULL;
    HWND position_label_ = NULL, position_ = NULL, move_ = NULL, speed_label_ = NULL, speed_ = NULL,
         speed_set_ = NULL;
    HWND input_label_ = NULL, input_ = NULL, input_set_ = NULL;
    HWND add_label_ = NULL, family_ = NULL, keys_ = NULL, add_ = NULL, remove_ = NULL;
    HWND fault_label_ = NULL, fault_kind_ = NULL, fault_rule_ = NULL, fault_add_ = NULL, fault_clear_ = NULL;
    HWND command_label_ = NULL, command_ = NULL, send_ = NULL, reply_ = NULL;
    std::vector<std::vector<std::string>> cache_;
    int width_ = 0, height_ = 0;
};

} // namespace kobpanel

#endif
