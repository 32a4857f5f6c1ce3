// kobctl's use of the library: loaded at run time, once per process, at the
// first command that needs it (--help, --version and bad arguments never
// do), with a clear message when it cannot be loaded.
#ifndef KOBCTL_SESSION_H
#define KOBCTL_SESSION_H

#include <string>

#include "cli.h"
#include "control_reply.h"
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
    // fetched after a status that is not 0. A call that gets no answer is
    // noted for server_note.
    kob::bus &bus() { return noting_; }

    // After a call got no answer: what kobctl knows of the server, in one
    // line with what to do (support's no_answer_text), once; "" when no
    // call got no answer since the last time, or the line was said already.
    std::string server_note();
    // The note, when there is one, to standard error ("kobctl: ..."), and
    // as "server_note" into a JSON result.
    void say_server_note();
    void add_server_note(json &j);

    // One request to the simulator's control channel, never loading the
    // library. The connection stays open for the next request (a batch).
    sim_result control(const std::string &line);

private:
    // The library's bus, noting the status of the first call since the last
    // note that got no answer.
    class noting_bus : public kob::bus {
    public:
        explicit noting_bus(kob::bus &b) : b_(b) {}
        kob::outcome perform(const kob::call &c) override;
        int32_t failed_status = 0;   // 0: none since the last note
    private:
        kob::bus &b_;
    };
    kob::library lib_;
    kob::library_bus bus_{lib_};
    noting_bus noting_{bus_};
    std::string said_;          // the last note said
    std::string pending_;       // made by add_server_note, said by say_server_note
    bool loaded_ = false;
    int failed_ = 0;    // the exit code of a load that failed: not tried again
    kob::control_connection control_;
};

// Where kobctl expects the library: its own folder.
std::string library_path();

} // namespace kobctl

#endif
