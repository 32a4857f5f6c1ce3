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
#include "win32/library_bus.h"

namespace kobctl {

class session {
public:
    // Loads the library unless it is loaded already. On failure prints
    // why on standard error (and, with json, an error object on standard
    // output) and returns EXIT_NO_LIBRARY or EXIT_NO_SERVER; 0 when loaded.
    // A batch line number (0: not in a batch) goes into the JSON object.
    int load(const std::string &command, bool json, int line);
    ~session();

    // The calls, once loaded: each one export call, with the error text
    // fetched after a status that is not 0.
    kob::bus &bus() { return bus_; }

    // One request to the simulator's control channel, never loading the
    // library. The connection stays open for the next request (a batch).
    sim_result control(const std::string &line);

private:
    kob::library lib_;
    kob::library_bus bus_{lib_};
    bool loaded_ = false;
    int failed_ = 0;    // the exit code of a load that failed: not tried again
    kob::control_connection control_;
};

// Where kobctl expects the library: its own folder.
std::string library_path();

} // namespace kobctl

#endif
