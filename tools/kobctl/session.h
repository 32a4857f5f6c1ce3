// kobctl's use of the library: loaded at run time, once per process, at the
// first command that needs it (--help, --version and bad arguments never
// do), with a clear message when it cannot be loaded.
#ifndef KOBCTL_SESSION_H
#define KOBCTL_SESSION_H

#include <string>

#include "cli.h"
#include "report.h"
#include "win32/control_client.h"
#include "win32/library.h"

namespace kobctl {

class session {
public:
    // Loads the library unless it is loaded already. On failure prints
    // why on standard error (and, with json, an error object on standard
    // output) and returns EXIT_NO_LIBRARY or EXIT_NO_SERVER; 0 when loaded.
    // A batch line number (0: not in a batch) goes into the JSON object.
    int load(const std::string &command, bool json, int line);
    ~session();

    // One export call as parsed; fetches the error text after a non-zero status.
    call_result call(const export_call &c);
    // A question (IsInitialized, ...): its answer or the exchange's failure.
    question_cell ask(const char *export_name);
    // The whole error text of the last failure.
    std::string error_text();
    // One call through its row with prepared arguments.
    int32_t call_row(const kob::export_row &row, const kob::call_args &a);

    // One request to the simulator's control channel, never loading the
    // library. The connection stays open for the next request (a batch).
    sim_result control(const std::string &line);

private:
    kob::library lib_;
    bool loaded_ = false;
    int failed_ = 0;    // the exit code of a load that failed: not tried again
    kob::control_connection control_;
};

// Where kobctl expects the library: its own folder.
std::string library_path();

} // namespace kobctl

#endif
