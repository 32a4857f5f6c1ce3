// kobstress's command line (CLI11): the orchestrator's settings, and the
// options of the two roles it starts ("client", "serve"). A number that is
// not a whole number, or out of its range, is refused by name. Plain C++,
// tested natively.
#ifndef KOB_STRESS_OPTIONS_H
#define KOB_STRESS_OPTIONS_H

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

namespace stress {

// The orchestrator's settings; --short starts from short_settings(), and
// what the command line gives wins over either.
struct settings {
    long procs = 8, threads = 4;
    long calls = 2000;
    long late_calls = 600;       // per thread in the paced late-answer load
    long cycles = 50;
    long cycle_procs = 3;
    long kills = 3;
    long first_loaders = 8;      // processes loading at once with no server
    long seed = 1;
    long margin_ms = 1500;
    long deadline_s = 240;
    // How late the server answers Q4GetMode in late-answer-probe: at 1300
    // ms a call made right after the late one waits for that reply first
    // and still has more than half of its own wait left to send in.
    long late_ms = 1300;
    // One late-answers-under-load row for each, and one kill-client-in-call
    // row for each (the killed client's call answered that late).
    std::vector<long> late_load_ms = {3500, 10000};
    std::vector<long> in_call_ms = {600, 3500};
    long late_per_client = 1;    // late-answered calls per client process
    long probes = 8;
    long kill_after_ms = 1000;   // load before the server is killed
    // After the kill a raw call holds the lock for its 10 s acknowledge
    // wait; the short form leaves raw calls out of the server kills.
    std::string kill_server_kinds = "q4,nq7,info,text,raw";
    std::string server = "auto";
    // The 64-bit kobstress.exe (its KOBDrv64.dll beside it): every other
    // client process is a 64-bit one. Empty: 32-bit clients only.
    std::string client64;
    std::vector<std::string> scenarios;   // all, when none are named
    std::string json_path;                // the summary as JSON, when set
};
settings short_settings();

// The scenarios, in the order they run.
const std::vector<std::string> &scenario_names();

// The calls a load client makes in turn.
const std::vector<std::string> &call_kinds();

// A client process, as the orchestrator starts it.
struct client_options {
    std::string mode = "load";   // init, load, cycle, probe, hold, hold-in-call
    long parent = 0;             // the orchestrator's process id (names its objects)
    std::string dll;             // default: the library beside the program
    long index = 0, threads = 1;
    long slot = 0;               // first device slot of this process's threads
    long late = 0;               // late-answered calls thread 0 mixes in
    long pace_ms = 0;            // non-zero: a pause of 0..2*pace_ms between checks
    long seed = 1;
    long calls = 1000;           // library calls per thread
    long q4_first = 1, nq7_first = 1;
    long margin_ms = 1500;       // on top of a call's two time-outs
    std::vector<std::string> kinds = call_kinds();
    std::vector<int32_t> failure_statuses;   // what the scenario's fault makes correct
    std::string infos;           // the device information file
    std::string out;             // the report file (none: a line on standard output)
    std::string release, gate;   // events: load when released, call when the gate opens
    std::string held;            // a holder sets this event once it holds the lock
    std::string sent;            // where the client writes what it sent (report.h: sent_tally)
    bool voids = false;          // a server's takeover may void a request: a 258 may come at once
    long cycles = 20, probes = 8, settle_ms = 2500;
};

// The stand-in server.
struct standin_options {
    std::string infos, counts;
    std::string trace;                    // one line per request, as the simulator's trace has it
    long delay_code = -1, delay_ms = 0;   // --delay CODE:MS
};

enum class role { orchestrator, client, serve };

struct command_line {
    role what = role::orchestrator;
    settings run;
    client_options client;
    standin_options serve;
};

// Reads argv (argv[0] is the program). Returns -1 when the role is to run;
// otherwise the exit code, with the help on out (0) or the error on err (2).
int parse_command_line(int argc, const char *const *argv, command_line *cl, std::ostream &out,
                       std::ostream &err);

} // namespace stress

#endif
