// The pass/fail rules of the stress suite, apart from the processes that
// produce what they judge: how a client classifies each call, and what the
// orchestrator holds a scenario's reports to afterwards. Plain C++, tested
// natively with tables of calls and events (stress/tests).
//
// What every scenario holds its calls to: a call returns 0 with its own
// data, or a failure status. Status 0 with data that is not the call's own
// is a mismatch and fails the scenario, whatever fault runs. A failure
// status fails it too unless the scenario's fault makes that status correct
// for that call, and then only within the fault's reach: 258 and a lock
// wait that ran out (1000100) only while a reply owed to the fault can keep
// a call waiting or from being sent, 1000100 at once only for the one
// waiter that finds the lock of a killed holder abandoned, and a server's
// result code only while a fresh server is not set up yet. Such calls are
// counted as failures in the table, never as mismatches. And the server's
// trace must agree with what the clients sent: every call that returned 0
// is in it, and it holds no request that no client sent.
#ifndef KOB_STRESS_CHECKS_H
#define KOB_STRESS_CHECKS_H

#include "report.h"

#include <stddef.h>
#include <set>
#include <string>
#include <vector>

namespace stress {

// ---- One call, as its client sees it -------------------------------------

// A call's lock and acknowledge time-outs.
struct call_waits {
    double lock_ms, ack_ms;
};
extern const call_waits CALL_WAITS;   // the device calls
extern const call_waits RAW_WAITS;    // Mcommand
// The longest a call may take, on top of the margin: Mcommand's two waits.
extern const double LONGEST_CALL_MS;

// What a client makes of one call's status and duration.
struct call_verdict {
    bool slow = false;         // longer than its two time-outs and the margin
    bool unexpected = false;   // fails the scenario (why says how)
    std::string why;           // added to the call's name when unexpected
    bool recorded = false;     // kind is to be kept with its times for the orchestrator
    event_kind kind = event_kind::timeout;
};

// failure_statuses: what the scenario's fault makes correct. A 258 must
// come after (nearly) half the acknowledge wait: its own reply did not come
// in its whole wait, or an owed one came with less than half of it left;
// sooner only where a server's takeover voids requests (voids: the request
// a server that ended had taken, whose waiter then returns at once). A
// 1000100 after the whole lock wait is a lock wait that ran out, a quicker
// one found the lock abandoned. Status 0 gives an empty verdict (unless
// slow).
call_verdict judge_call(int32_t status, double took_ms, call_waits w, double margin_ms,
                        const std::set<int32_t> &failure_statuses, bool voids = false);

// A call that failed without a reply (258, 1000100, -1): it must have left
// its out-parameters as they were.
bool failed_without_reply(int32_t status);

// The error text a client fetches into a buffer of size bytes, filled with
// TEXT_GUARD before the call: the library writes at most the 512 bytes of
// the text, which hold the banner and then one whole message, never the
// start of one of the library's fixed messages run into something else.
// *message gets the text after the banner (or the whole text).
const unsigned char TEXT_GUARD = 0x7E;
bool error_text_whole(const char *buf, size_t size, std::string *message);

// ---- A scenario, as the orchestrator judges it ---------------------------

// One row of the summary, and the reasons it failed.
struct outcome {
    std::string scenario;
    long procs32 = 0, procs64 = 0;   // client processes of each bitness
    long calls = 0, failures = 0, mismatches = 0;
    long unsent = -1;     // requests in the server's trace that no client sent (-1: not checked)
    long untraced = -1;   // calls that returned 0 and are not in the trace (-1: not checked)
    double slowest_ms = 0;
    double seconds = 0;
    std::map<std::string, double> measures;   // named figures of the row, for the JSON
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    void fail(const std::string &why) { problems.push_back(why); }
    bool passed() const { return problems.empty(); }
};

// A client process of a scenario: its report, whether it exited, and
// whether it left a whole report.
struct client_result {
    client_report report;
    bool finished = false, complete = false;
};
using client_results = std::vector<client_result>;

// Adds the clients' calls to the row; fails it for hung threads, clients
// that could not load the library and, when require_complete, clients that
// did not exit or left no report. deadline_hit: the clients were told to
// stop at the scenario's deadline.
void add_clients(outcome &o, const client_results &clients, bool deadline_hit,
                 bool require_complete = true);

// Threads and the library come and go; a load client's handles must not.
void require_no_leak(outcome &o, const client_results &clients);

// Where a scenario's fault makes failure statuses correct.
struct span {
    double from, to;
};
struct fault_reach {
    // 258, and 1000100 after a whole lock wait: the call overlapped one of
    // these spans.
    std::vector<span> waits;
    // 1000100 at once: at most one call after each of these kills, none
    // before the first.
    std::vector<double> kills;
    // Other statuses (a server's result codes): every such call ended after
    // the span's start and began before its end.
    std::map<int32_t, span> server_statuses;
};

// Holds every call of the clients to the rule at the top of this file and
// leaves one note with the failure statuses seen. t0: the scenario's start,
// for the times in the examples.
void check_calls(outcome &o, const client_results &clients, const fault_reach &reach, double t0);

// The late-answered calls of the clients: each leaves a reply owed.
std::vector<event> late_calls(const client_results &clients);

// ---- Each fault's reach, and what else each scenario must show -----------

// Holders take the lock at held[k] and are killed at killed[k]. A direct
// holder keeps others waiting until its kill; one killed inside a call
// (in_call) has its request answered late_ms after it was sent, at the
// latest at its kill: calls that begin before that reply has come may wait
// for it and then not be sent. Each kill leaves the lock abandoned for one
// waiter.
fault_reach holder_kill_reach(const std::vector<double> &held, const std::vector<double> &killed,
                              bool in_call, double late_ms, double margin_ms);
void check_holder_kills(outcome &o, const client_results &clients, size_t killed, long kills);

// The server is killed at killed_at and never comes back.
fault_reach server_kill_reach(double killed_at);
// Some call must have waited its whole acknowledge time-out for it.
void check_noticed(outcome &o, const client_results &clients);

// A late call's request goes out before it returns 258 and is answered
// late_ms after that: until then the reply is owed. A call that begins
// before it comes may wait for it within its own acknowledge time-out and
// then return 258 without sending (it came too late, or with less than half
// of that time-out left), and callers queued behind such calls can run out
// of their lock wait. Once the reply has come, nothing is owed.
fault_reach late_reach(const std::vector<event> &late, double late_ms, double margin_ms);

// One client alone, each late call followed by 4 checks, in every other
// probe only once the late reply has come (settled): those checks come back
// right; so do all of them when every_check (the late reply comes while
// the check made next still has half its acknowledge wait left).
void check_probes(outcome &o, const client_results &clients, long probes, bool every_check);
// Some late call was sent and answered late: the server's trace holds
// `traced` of them.
void check_late_provoked(outcome &o, const std::vector<event> &late, long traced);

// Load and unload cycles: registers and unregisters the server saw
// (counted false: it could not tell), one per load of the library.
struct client_counts {
    long registers = 0, unregisters = 0;
};
void check_cycles(outcome &o, const client_results &clients, bool counted,
                  const client_counts &counts, long loaders);

// Concurrent first loads: exactly one server started.
void check_first_loads(outcome &o, size_t servers_started, bool all_loaded);

// A server replaced under load: the old one killed at killed_at, the new
// one started at replaced_at and announced itself at announced_at (0: it
// did not), the bus initialised again at initialized_at (0: it was not).
// The new server takes the objects over without waiting for the access
// lock: the exchange record tells it what the old one left (a request it
// took and never answered is voided, one it never took served), then it
// announces itself, within a server's start-up time (takeover_limit_ms).
// From the takeover on nothing is owed and every call gets its own reply:
// calls must be clean from recovery_deadline() on.
struct replacement {
    double killed_at = 0, replaced_at = 0, announced_at = 0, initialized_at = 0;
};
double takeover_limit_ms();
// The takeover, or when none came, the latest it could have come.
double recovery_deadline(const replacement &t);
// 258 and 1000100 for calls that began between the kill and recover_by;
// 3001 (bus not initialised) for calls the new server answered (ended
// after its start) that began before the bus was initialised again.
fault_reach replace_reach(const replacement &t, double recover_by);

// The takeover as the clients saw it: the first call answered after the new
// server's start (the end of the earliest "answered" event after
// replaced_at), and the slowest call in progress between that start and
// that answer. first_answer_at 0: none came.
struct takeover_seen {
    double first_answer_at = 0, slowest_ms = 0;
};
takeover_seen takeover_of(const client_results &clients, double replaced_at);

// ---- The server's trace against what the clients sent ---------------------

// traced: each request of the trace and how often it is there; sent: what
// every client of the scenario sent. Fails for a request traced more often
// than clients sent it (one that no client sent, or one run twice) and for
// a call that returned 0 whose request the trace holds fewer times.
void check_trace(outcome &o, const std::map<std::string, long> &traced, const sent_tally &sent);
// Every client's threads made a clean call after their last failure, and
// some call noticed that the server was gone.
void check_recovered(outcome &o, const client_results &clients);

// ---- The closing table ---------------------------------------------------

// The summary table, every note and problem, and the closing pass/fail line.
std::string closing_table(const std::vector<outcome> &rows);
// The same as one JSON document.
std::string summary_json(const std::vector<outcome> &rows);

} // namespace stress

#endif
