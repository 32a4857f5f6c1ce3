// A client of the simulator's control channel: one connection to
// \\.\pipe\KOB32SimControl, kept between requests, one request line and one
// reply line at a time, every wait bounded. Used by the control worker's
// thread only.
#ifndef KOBPANEL_CONTROL_PIPE_H
#define KOBPANEL_CONTROL_PIPE_H

#include <windows.h>

#include <string>

namespace kobpanel {

class control_pipe {
public:
    ~control_pipe() { close(); }

    enum outcome {
        ANSWERED,       // *reply holds the reply line (without its "\n")
        NO_SIMULATOR,   // nothing listens on the pipe: no simulator, or one without the channel
        FAILED,         // connected, but the exchange failed or timed out (*error says how)
    };
    // Sends line (a "\n" is added) and reads the reply within timeout_ms.
    outcome request(const std::string &line, DWORD timeout_ms, std::string *reply, std::string *error);
    void close();

private:
    bool connect(DWORD timeout_ms, std::string *error, bool *absent);
    bool wait_io(OVERLAPPED *ov, DWORD deadline, DWORD *bytes);

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = NULL;
};

} // namespace kobpanel

#endif
