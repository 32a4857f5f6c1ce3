// The control channel's server side: the named pipe \\.\pipe\KOB32SimControl,
// one instance and one thread per connected client (at most
// CONTROL_CLIENTS_MAX at once), every read and write bounded by a time-out,
// every command run under the guard the request loop also takes.
#ifndef KOBSIM_CONTROL_WIN32_H
#define KOBSIM_CONTROL_WIN32_H

#include <windows.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "control.h"
#include "sim_names.h"

namespace kobsim {

enum {
    CONTROL_CLIENTS_MAX = kob::CONTROL_CONNECTIONS_MAX,
    // A connection without a request for this long is closed: eight clients
    // that connect and say nothing lock the others out only this long (the
    // clients' own wait for a free connection is longer: kob::CONTROL_TIMEOUT_MS).
    CONTROL_IDLE_MS = kob::CONTROL_IDLE_MS,
    CONTROL_PARTIAL_MS = 5000,    // a request begun must be finished within this
    CONTROL_WRITE_MS = 5000,      // a reply not taken within this closes the connection
};

struct control_host {
    sim_state *state;
    CRITICAL_SECTION *guard;                       // shared with the request loop
    std::function<int64_t()> now_ns;
    // Called (outside the guard) for each request that changed the bus or
    // the rules, or tried to save: the trace writes it.
    std::function<void(const std::string &request, const control_outcome &o)> traced;
    HANDLE stop;                                   // manual reset: set, every thread ends
};

// Creates the pipe's first instance and starts the listener. false with
// *error when the pipe cannot be created (its name is held by another
// program); the simulator then serves without the channel.
bool control_start(control_host &host, std::string *error);
// After the stop event is set: waits (bounded) for the threads to end.
void control_join();

}  // namespace kobsim

#endif
