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
    answered,     // the first call of a thread with a reply after failures without one
};
const char *kind_name(event_kind k);

struct event {
    event_kind kind = event_kind::timeout;
    double start = 0, end = 0;
    int32_t status = 0;
    std::string detail;
};

// Calls that returned one failure status: how many, the earliest start and
// the latest end, and the earliest end and the latest start (every such
// call ended at first_end or later and began at last_start or sooner).
struct status_span {
    long count = 0;
    double first = 0, last = 0;
    double first_end = 0, last_start = 0;
    void add(double start, double end);
    void merge(const status_span &o);
};

struct client_report {
    long calls = 0, failures = 0, mismatches = 0;
    long unexpected = 0, slow = 0;
    long lock_timeouts = 0, lock_abandoned = 0, ack_timeouts = 0, hung_threads = 0;
    long cycles = 0, checks = 0;
    long settled_checks = 0;       // probe: right checks made after the late reply had arrived
    long handles_before = -1, handles_after = -1;
    long load_failed = 0;
    long events_dropped = 0;       // failure events beyond the per-thread store
    long clean_tail = -1;          // fewest checks a thread made after its last failure
    double slowest_ms = 0, load_ms = 0;
    std::map<int32_t, status_span> statuses;
    std::vector<event> events;
};

// What a client sent, request by request (request_key): how many calls
// sent it or may have (every call but one whose lock wait failed), and how
// many of those returned 0.
struct sent_count {
    long sent = 0, ok = 0;
};
using sent_tally = std::map<std::string, sent_count>;

// A request as the server's trace shows it and as a client notes it: the
// command code, the words the call sent (at offsets 4 and 8, those it
// sends), and raw request bytes in hex: "29:3,12345", "13:24,24:0a1b..",
// "50000:268435456" (a register request: its client identifier).
std::string request_key(int32_t code, const std::vector<int32_t> &words, const uint8_t *bytes = nullptr,
                        size_t n = 0);
// The request of one line of the simulator's trace (an exchange line:
// "T client=... Name(code) req=W4,W8 bytes=HEX ..."); false for its other
// lines (skip, void, adopt, control).
bool trace_request(const std::string &line, std::string *key);

void add_sent(sent_tally &into, const sent_tally &from);
// One "sent ok key" line per request.
bool write_sent(const std::string &path, const sent_tally &t);
// Adds the file's requests to *t; false when it cannot be read whole.
bool read_sent(const std::string &path, sent_tally *t);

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
