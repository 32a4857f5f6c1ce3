// The client side of the simulator's control channel, for every program
// that steers a running simulator (KOBSrv32.EXE --control, kobctl sim, the
// panel): connect to its pipe, send one request line, read one reply line,
// each step bounded by a time-out. A connection serves any number of
// requests one after the other; the simulator closes one that stays idle
// for CONTROL_IDLE_MS (3 s), so request() connects anew when the last one
// has been idle for nearly that long, and reconnects once by itself when
// the simulator closed it before the request went out.
//
//   kob::control_connection c;
//   std::string line;
//   if (c.request("move 1 1234", line) == kob::CONTROL_OK) {
//       kob::control_reply r;
//       if (kob::parse_control_reply(line, r) && r.ok) ...
//   }
//
// Or, for one request: kob::control_request("state", line).
#ifndef KOB_SUPPORT_WIN32_CONTROL_CLIENT_H
#define KOB_SUPPORT_WIN32_CONTROL_CLIENT_H

#include <windows.h>
#include <stdint.h>

#include <string>

#include "sim_names.h"

namespace kob {

enum control_status {
    CONTROL_OK,            // a reply line came (it may say ok:false)
    CONTROL_NO_SIMULATOR,  // no simulator runs (no control pipe)
    CONTROL_BUSY,          // every connection of the simulator stayed taken for the whole time-out
    CONTROL_TIMED_OUT,     // no whole reply within the time-out
    CONTROL_BROKEN,        // the connection failed or closed, or the reply is too long
    CONTROL_BAD_REQUEST,   // the request holds a newline (it would be two requests)
};
const char *control_status_text(control_status s);

enum { CONTROL_TIMEOUT_MS = 5000, CONTROL_REPLY_MAX = 1 << 20 };

class control_connection {
public:
    control_connection() = default;
    control_connection(const control_connection &) = delete;
    control_connection &operator=(const control_connection &) = delete;
    ~control_connection();

    // Connects, waiting up to timeout_ms while every pipe instance is
    // taken; CONTROL_BUSY when none came free.
    control_status connect(uint32_t timeout_ms = CONTROL_TIMEOUT_MS);
    // Sends `line` (no newline: it is added) and reads the reply line into
    // `reply` (without its newline), connecting first when needed; the whole
    // exchange takes at most timeout_ms.
    control_status request(const std::string &line, std::string &reply, uint32_t timeout_ms = CONTROL_TIMEOUT_MS);
    void close();
    bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
    // What went wrong last, for people.
    const std::string &error() const { return error_; }

private:
    control_status exchange(const std::string &line, std::string &reply, DWORD deadline);
    control_status fail(control_status s, const std::string &what);
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = NULL;
    std::string pending_;   // bytes read past the last reply line
    bool unsent_ = false;   // the last exchange failed before a byte was sent
    DWORD last_used_ = 0;   // GetTickCount when the connection was made or last answered
    std::string error_;
};

// One request on a connection of its own.
control_status control_request(const std::string &line, std::string &reply, uint32_t timeout_ms = CONTROL_TIMEOUT_MS,
                               std::string *error = nullptr);

} // namespace kob

#endif
