// What one client process reports back to the orchestrator: counters, the
// failure statuses it saw, and the calls the orchestrator must check one by
// one. Written as one JSON file per client; a file that is not a whole
// report (a client killed while writing it) reads as incomplete.
// Plain C++, no Windows dependency: the checks are tested natively.
#ifndef KOB_STRESS_REPORT_H
#define KOB_STRESS_REPORT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace stress {

// One call a client noted, with its start and end on the shared clock.
enum class event_kind {
    timeout,      // 258 after the call's whole acknowledge wait
    lockfail,     // 1000100 after the call's whole lock wait (it ran out)
    abandoned,    // 1000100 at once: the lock was found abandoned
    late,         // a call the server answers only after its time-out
    unexpected,   // a status its scenario's fault does not make correct
    mismatch,     // status 0 with data that is not this call's own
    slow,         // a call that took longer than its two time-outs
};
const char *kind_name(event_kind k);

struct event {
    event_kind kind = event_kind::timeout;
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
};

// Adds one thread's (or process's) report to another: counts add up, the
// slowest call and the shortest clean tail win, events are appended.
void merge_report(client_report &into, const client_report &from);

std::string report_json(const client_report &r);
// false (and *r as it was) unless text is one whole report.
bool parse_report(const std::string &text, client_report *r);
bool write_report(const std::string &path, const client_report &r);
bool read_report(const std::string &path, client_report *r);

} // namespace stress

#endif
