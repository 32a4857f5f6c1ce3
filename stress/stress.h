// kobstress: many client processes and threads hammering the library
// against a server, with faults injected, and every reply checked.
// One program, four roles: the orchestrator (default), a client process
// ("client"), a small stand-in server ("serve") for the faults that need
// exact control over when the server answers, and, under the name
// KOBSrv32.EXE, a launcher that counts how often the library starts a server.
#ifndef KOB_STRESS_H
#define KOB_STRESS_H

#include <windows.h>
#include <stdint.h>
#include <map>
#include <string>
#include <vector>

#include "win32/process.h"

namespace stress {

// Milliseconds on one clock shared by every process of the machine.
using kob::now_ms;

// Command-line words as key/value pairs: "--name value" or "--flag".
struct args {
    std::map<std::string, std::string> kv;
    std::vector<std::string> words;     // anything that is not an option
    static args parse(int argc, char **argv, int first);
    std::string get(const std::string &key, const std::string &def = "") const;
    long num(const std::string &key, long def) const;
    bool has(const std::string &key) const { return kv.count(key) != 0; }
};

// Folder of this program, with a trailing backslash.
std::string exe_dir();
std::string exe_path();

// Handles this process holds, -1 when they cannot be counted.
long process_handle_count();

// One call a client noted, with its start and end on now_ms().
//   timeout    258 after the call's whole acknowledge wait
//   lockfail   1000100 after the call's whole lock wait (it ran out)
//   abandoned  1000100 at once: the lock was found abandoned
//   late       a call the server answers only after its time-out
//   unexpected a status its scenario's fault does not make correct
//   mismatch   status 0 with data that is not this call's own
//   slow       a call that took longer than its two time-outs
struct event {
    std::string kind;
    double start = 0, end = 0;
    int32_t status = 0;
    std::string detail;
};

// Calls that returned one failure status: how many, the earliest start and
// the latest end.
struct status_span {
    long count = 0;
    double first = 0, last = 0;
    void add(double start, double end);
    void merge(const status_span &o);
};

// What one client process reports back, one "key value" line each, its
// failure statuses ("status code count first last"), then its events
// ("event kind start end status detail").
struct client_report {
    long calls = 0, failures = 0, mismatches = 0;
    long unexpected = 0, slow = 0;
    long lock_timeouts = 0, lock_abandoned = 0, ack_timeouts = 0, hung_threads = 0;
    long cycles = 0, checks = 0;
    long handles_before = -1, handles_after = -1;
    long load_failed = 0;
    long events_dropped = 0;       // failure events beyond the per-thread store
    long clean_tail = -1;          // fewest checks a thread made after its last failure
    double slowest_ms = 0, load_ms = 0;
    std::map<int32_t, status_span> statuses;
    std::vector<event> events;
    bool read(const std::string &path);
    bool write(const std::string &path) const;
};

// Names of the objects an orchestrator shares with its clients.
std::string stop_event_name(DWORD orchestrator_pid);
std::string ready_semaphore_name(DWORD orchestrator_pid);
std::string release_event_name(DWORD orchestrator_pid);   // first loads go at once
std::string gate_event_name(DWORD orchestrator_pid);      // loaded clients start calling

// Environment of a stand-in KOBSrv32.EXE that only records each start by
// the library and starts the real server: where it records, and what it
// starts.
const char LAUNCH_LOG_VARIABLE[] = "KOBSTRESS_LAUNCH_LOG";
const char SERVER_COMMAND_VARIABLE[] = "KOBSTRESS_SERVER_COMMAND";

// Stand-in server control: a stop event and a counters file.
const char STANDIN_STOP[] = "KOBStressStandinStop";

int run_client(const args &a);
int run_standin(const args &a);
int run_orchestrator(const args &a);
int run_launcher();

} // namespace stress

#endif
