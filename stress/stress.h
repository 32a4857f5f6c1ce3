// kobstress: many client processes and threads hammering the library
// against a server, with faults injected, and every reply checked.
// One program, three roles: the orchestrator (default), a client process
// ("client"), and a small stand-in server ("serve") for the faults that
// need exact control over when the server answers.
#ifndef KOB_STRESS_H
#define KOB_STRESS_H

#include <windows.h>
#include <stdint.h>
#include <map>
#include <string>
#include <vector>

namespace stress {

// Milliseconds on one clock shared by every process of the machine.
double now_ms();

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

// One event a client noticed, with its call's start and end on now_ms().
struct event {
    std::string kind;       // timeout, lockfail, unexpected, mismatch, slow
    double start = 0, end = 0;
    int32_t status = 0;
    std::string detail;
};

// What one client process reports back, one "key value" line each, then
// its events ("event kind start end status detail").
struct client_report {
    long calls = 0, failures = 0, mismatches = 0;
    long lock_timeouts = 0, ack_timeouts = 0, hung_threads = 0;
    long cycles = 0, checks = 0;
    long handles_before = -1, handles_after = -1;
    long load_failed = 0;
    double slowest_ms = 0;
    std::vector<event> events;
    bool read(const std::string &path);
    bool write(const std::string &path) const;
};

// Names of the objects an orchestrator shares with its clients.
std::string stop_event_name(DWORD orchestrator_pid);
std::string ready_semaphore_name(DWORD orchestrator_pid);

// Stand-in server control: a stop event and a counters file.
const char STANDIN_STOP[] = "KOBStressStandinStop";

int run_client(const args &a);
int run_standin(const args &a);
int run_orchestrator(const args &a);

} // namespace stress

#endif
