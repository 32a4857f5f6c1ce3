// The parts of the panel's window: each page is a class that owns its
// controls, lays them out and handles their commands; what it needs of
// the rest (the workers, the status line, the log, the other pages) it asks
// of the panel through panel_host.
#ifndef KOBPANEL_PAGE_H
#define KOBPANEL_PAGE_H

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "controls.h"
#include "exchange_status.h"
#include "model.h"
#include "options.h"
#include "win32/control_client.h"
#include "worker.h"

namespace kobpanel {

// ---- Results coming back from the workers ------------------------------

// A job of the library worker. When one of its calls got no answer, the
// worker reads the exchange record right after it: whether the server has
// ended (server_watch.h).
struct library_done : result {
    kob::channel_status channel;
};

struct scan_done : library_done {
    scan_result r;
};

struct values_done : library_done {
    int kind = 0;
    unsigned generation = 0;
    device_report r;
    double t_ms = 0;
};

// Whose call it was, so that its outcome goes back there.
enum call_purpose { FOR_SET, FOR_ACTION, FOR_RAW };

struct call_done : library_done {
    call_purpose purpose = FOR_SET;
    int tag = 0;                // the caller's: for a Set, which field
    outcome o;
};

struct control_done : result {
    bool state = false;         // the state poll, not a command of the page
    std::string line;
    kob::control_status how = kob::CONTROL_BROKEN;
    std::string reply;
    std::string error;
};

// The status bar's parts.
enum status_part { STATUS_CALL = 0, STATUS_LIVE = 1 };

class panel_host {
public:
    virtual ~panel_host() = default;
    virtual void queue_scan() = 0;
    virtual void queue_call(const call &c, call_purpose purpose, int tag = 0) = 0;
    virtual void queue_control(const std::string &line) = 0;
    virtual void set_status(status_part part, const std::string &text) = 0;
    virtual void log_calls(const std::vector<outcome> &calls, bool poll) = 0;
    virtual void log_control(const std::string &line, bool ok, const std::string &text) = 0;
    // The device view selected a device (address 0: none): the plot, the
    // Simulator page and the polls follow.
    virtual void device_selected(int32_t address, int32_t family) = 0;
    // Start a poll of that kind (job_kind) at the next tick.
    virtual void trigger(int poll_kind) = 0;
    virtual const options &settings() const = 0;
};

class page {
public:
    virtual ~page() = default;
    page() = default;
    page(const page &) = delete;
    page &operator=(const page &) = delete;

    HWND window() const { return window_; }
    // Lays its controls out within its window of that size.
    virtual void layout(int width, int height) = 0;
    // A command of one of its controls (WM_COMMAND).
    virtual void command(int id, int code) { (void)id, (void)code; }
    // A notification of one of its controls; *result is what WM_NOTIFY returns.
    virtual bool notify(NMHDR *n, LRESULT *result) { (void)n, (void)result; return false; }
    // The button that Enter in control id presses, 0 for none.
    virtual int default_button(int id) const { (void)id; return 0; }
    // A key the page takes before the dialog navigation does (Ctrl+C).
    virtual bool key(const MSG &msg) { (void)msg; return false; }
    // Its tab was chosen.
    virtual void shown() {}

protected:
    HWND window_ = NULL;
};

} // namespace kobpanel

#endif
