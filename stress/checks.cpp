// The pass/fail rules of the stress suite (checks.h).
#include "checks.h"

#include "KOBDrv32.h"
#include "kob/block.h"
#include "messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace stress {

// Judges what stress clients saw while a fault was injected, first call by call and then over
// whole runs. judge_call sorts one status and its duration into a verdict. After the run, the
// functions returning a fault_reach turn the times of a fault into windows in which failures are
// correct, and check_calls holds the clients' recorded events against them. The other checks cover
// handles, server counts, the trace and recovery, and add failures or notes to an outcome;
// closing_table and summary_json print the outcomes. Event and fault times are compared directly,
// so they must come from one clock.
const call_waits CALL_WAITS = {KOB_WAIT_LOCK_MS, KOB_WAIT_ACK_MS};
const call_waits RAW_WAITS = {KOB_WAIT_LOCK_RAW_MS, KOB_WAIT_ACK_MCOMMAND_MS};
// The lock wait and the acknowledge wait follow one another in a call, so the bound is their sum.
const double LONGEST_CALL_MS = KOB_WAIT_LOCK_RAW_MS + KOB_WAIT_ACK_MCOMMAND_MS;

namespace {

// A wait that gave up took at least nearly its whole time-out.
const double WHOLE_WAIT = 0.9;

// The attribute lets the compiler check arguments against the format; it sits on a separate
// declaration because GCC does not accept it there on a definition.
std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, so this suits short pieces and table rows; longer strings
// are built by appending to a std::string.
std::string text_of(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return line;
}

} // namespace

// Slowness is judged first and applies to successful calls too. With waits of 1000 ms for the lock
// and 2000 ms for the acknowledgement and a margin of 100 ms, a call is slow above 3100 ms; a 258
// before 900 ms is unexpected, unless voids is set.
call_verdict judge_call(int32_t status, double took_ms, call_waits w, double margin_ms,
                        const std::set<int32_t> &failure_statuses, bool voids)
{
    call_verdict v;
    v.slow = took_ms > w.lock_ms + w.ack_ms + margin_ms;
    if (status == KOB_OK)
        return v;
    // A status outside the set is marked unexpected and nothing more: it gets no kind here, even
    // when it is one of the two time-out statuses handled below.
    if (!failure_statuses.count(status)) {
        v.unexpected = true;
    } else if (status == KOB_WAIT_TIMEOUT) {
        // Its own reply did not come within its acknowledge time-out, or an
        // owed one came with less than half of it left (then it was not
        // sent): either way it waited at least half its time-out. A request
        // voided by a server's takeover returns at once.
        if (!voids && took_ms < WHOLE_WAIT * w.ack_ms / 2) {
            v.unexpected = true;
            v.why = " (258 before its acknowledge time-out)";
        }
        // An early 258 is recorded as a timeout as well as being unexpected, so the two marks can
        // stand together.
        v.recorded = true;
        v.kind = event_kind::timeout;
    } else if (status == KOB_ERR_LOCK_TIMEOUT) {
        v.recorded = true;
        // One status covers both a lock wait that ran out and a lock found abandoned, and only the
        // duration tells them apart. With a 1000 ms lock wait, 950 ms gives lockfail and 50 ms
        // gives abandoned.
        v.kind = took_ms >= WHOLE_WAIT * w.lock_ms ? event_kind::lockfail : event_kind::abandoned;
    }
    return v;
}

// These statuses end a call without any answer from the server. A failure such as 3001 is itself a
// reply and so gives false.
bool failed_without_reply(int32_t status)
{
    return status == KOB_WAIT_TIMEOUT || status == KOB_ERR_LOCK_TIMEOUT || status == KOB_WAIT_FAILED;
}

// The caller passes a buffer longer than KOB_ERROR_TEXT_SIZE whose tail it filled with TEXT_GUARD
// beforehand; without a tail the result is false. Failed tests gather in ok instead of returning
// early, so that *message is set in either case: without the banner when the tests up to there
// passed, otherwise with the text as found.
bool error_text_whole(const char *buf, size_t size, std::string *message)
{
    bool ok = size > KOB_ERROR_TEXT_SIZE;
    // The cast matters where char is signed: a guard value above 127 would otherwise never compare
    // equal.
    for (size_t i = KOB_ERROR_TEXT_SIZE; i < size; i++)
        ok = ok && (unsigned char)buf[i] == TEXT_GUARD;
    // The length is bounded because the terminator may be missing. A length equal to
    // KOB_ERROR_TEXT_SIZE means that none was found, which the test below rejects.
    size_t len = strnlen(buf, std::min(size, (size_t)KOB_ERROR_TEXT_SIZE));
    std::string text(buf, len);
    const std::string &banner = kob::BANNER;
    ok = ok && len < KOB_ERROR_TEXT_SIZE && text.compare(0, banner.size(), banner) == 0;
    *message = ok ? text.substr(banner.size()) : text;
    // Only the library's own two messages can be checked whole: the
    // server's vary.
    for (const std::string *fixed : {&kob::MSG_LOCK_TIMEOUT, &kob::MSG_WAIT}) {
        // The first 16 characters identify a fixed message. A text that starts with them must
        // equal the whole message, and they must not turn up again further in, as they would if
        // two texts had been mixed. The search starts at 1 so that the proper occurrence at the
        // start does not count.
        const std::string head = fixed->substr(0, 16);
        bool starts_like = message->compare(0, head.size(), head) == 0;
        size_t inside = message->find(head, 1);
        ok = ok && (!starts_like || *message == *fixed) && inside == std::string::npos;
    }
    return ok;
}

// Totals are added to what the outcome already holds, so a set of clients must be passed in once
// only. Reaching the deadline is just a note; it is require_complete that turns an unfinished or
// incomplete client into a failure. Hung threads are reported client by client, failed loads as
// one sum.
void add_clients(outcome &o, const client_results &clients, bool deadline_hit, bool require_complete)
{
    if (deadline_hit)
        o.notes.push_back("stopped at the --deadline-s limit before every thread had made its calls");
    long load_failed = 0;
    for (const client_result &c : clients) {
        o.calls += c.report.calls;
        o.failures += c.report.failures;
        o.mismatches += c.report.mismatches;
        o.slowest_ms = std::max(o.slowest_ms, c.report.slowest_ms);
        load_failed += c.report.load_failed;
        if (c.report.hung_threads)
            o.fail(std::to_string(c.report.hung_threads) + " thread(s) hung");
        if (require_complete && (!c.finished || !c.complete))
            o.fail("a client did not finish or left no report");
    }
    if (load_failed)
        o.fail(std::to_string(load_failed) + " of " + std::to_string(clients.size()) +
               " clients could not load the library");
}

// The two counts must be equal, so ending with fewer handles than before fails as well.
void require_no_leak(outcome &o, const client_results &clients)
{
    for (const client_result &c : clients)
        if (c.report.handles_before != c.report.handles_after)
            o.fail("a load client held " + std::to_string(c.report.handles_before) +
                   " handles before the load and " + std::to_string(c.report.handles_after) +
                   " after the unload");
}

namespace {

// Both ends are inclusive: a call from 100 to 200 overlaps a span from 200 to 300. With no spans
// the result is false, so in a run without a fault window each timeout or lockfail counts as
// outside.
bool overlaps(const event &e, const std::vector<span> &spans)
{
    for (const span &s : spans)
        if (e.start <= s.to && e.end >= s.from)
            return true;
    return false;
}

} // namespace

// One pass over the reports gathers the counts, and the failures are then added as one line per
// rule. reach.kills must be in ascending order. t0 only shifts the times shown in the examples to
// the start of the run; it plays no part in the judgement.
void check_calls(outcome &o, const client_results &clients, const fault_reach &reach, double t0)
{
    long mismatches = 0, unexpected = 0, slow = 0, dropped = 0;
    long outside = 0, abandoned = 0, early = 0;
    std::vector<long> per_kill(reach.kills.size(), 0);
    std::map<int32_t, status_span> statuses;
    std::map<int32_t, long> late_statuses;
    std::map<std::string, int> shown;
    // At most three examples of a kind become notes, which keeps the output short when thousands
    // of calls fail alike; the counts still include them all.
    auto example = [&](const std::string &kind, const std::string &text) {
        if (shown[kind]++ < 3)
            o.notes.push_back(kind + ": " + text);
    };
    for (const client_result &c : clients) {
        const client_report &rep = c.report;
        mismatches += rep.mismatches;
        unexpected += rep.unexpected;
        slow += rep.slow;
        dropped += rep.events_dropped;
        for (const auto &st : rep.statuses)
            statuses[st.first].merge(st.second);
        for (const event &e : rep.events) {
            if (e.kind == event_kind::mismatch || e.kind == event_kind::unexpected ||
                e.kind == event_kind::slow)
                example(kind_name(e.kind), e.detail + " (status " + std::to_string(e.status) + ")");
            // It is enough that the call overlaps a window: one that began before the fault or
            // ended after it may still have been held up by it. Abandoned locks are matched to
            // kills below instead.
            if ((e.kind == event_kind::timeout || e.kind == event_kind::lockfail) &&
                !overlaps(e, reach.waits)) {
                outside++;
                example("outside", text_of("%s status %ld after %.1f ms at %.0f ms", e.detail.c_str(),
                                           (long)e.status, e.end - e.start, e.start - t0));
            }
            if (e.kind == event_kind::abandoned) {
                abandoned++;
                size_t k = 0;
                // Stops at the first kill later than the call's end, so k - 1 is the last kill the
                // call can have seen. With kills at 1000 and 5000, a call ending at 5200 gives k =
                // 2 and counts for the second kill; one ending at 900 gives k = 0 and is early.
                while (k < reach.kills.size() && e.end >= reach.kills[k])
                    k++;
                if (k == 0)
                    early++;
                else
                    per_kill[k - 1]++;
            }
        }
        for (const auto &st : rep.statuses) {
            auto it = reach.server_statuses.find(st.first);
            if (it == reach.server_statuses.end())
                continue;   // 258 and 1000100 are checked call by call; others counted as unexpected
            // The answer must end no earlier than the span's start, and its call must begin no
            // later than the span's end. For a span from 1000 to 2000, a first answer at 900 or a
            // last call begun at 2100 is wrong, while a call from 800 to 1100 is fine. A client
            // counts once per status.
            if (st.second.first_end < it->second.from || st.second.last_start > it->second.to)
                late_statuses[st.first]++;
        }
    }
    for (const auto &ls : late_statuses)
        o.fail("status " + std::to_string(ls.first) + " came outside the time its fault makes it correct (" +
               std::to_string(ls.second) + " clients)");
    if (mismatches)
        o.fail(std::to_string(mismatches) + " calls returned 0 with data that was not their own");
    if (unexpected)
        o.fail(std::to_string(unexpected) + " calls returned a status that this scenario's fault does not make correct");
    if (slow)
        o.fail(std::to_string(slow) + " calls took longer than their lock and acknowledge time-outs");
    if (dropped)
        o.fail(std::to_string(dropped) + " failures too many to check one by one");
    if (outside)
        o.fail(std::to_string(outside) + " calls got 258 or ran out of their lock wait with no fault in reach");
    if (early)
        o.fail(std::to_string(early) + " calls found the lock abandoned before any holder was killed");
    // Windows reports an abandoned mutex only to the next thread that acquires it, so a second
    // report for the same kill cannot be right. None at all is accepted here; check_holder_kills
    // asks for at least one over the whole run.
    for (size_t k = 0; k < per_kill.size(); k++)
        if (per_kill[k] > 1)
            o.fail(std::to_string(per_kill[k]) + " calls found the lock abandoned after kill " +
                   std::to_string(k + 1) + " (one can)");
    if (!statuses.empty()) {
        std::string line = "failure statuses:";
        for (const auto &st : statuses)
            line += " " + std::to_string(st.first) + " x " + std::to_string(st.second.count);
        if (abandoned)
            line += " (" + std::to_string(abandoned) + " of the 1000100 found the lock abandoned)";
        o.notes.push_back(line);
    }
}

// The events come out client by client, not in order of time. late_reach and check_late_provoked
// work on such a list and do not depend on its order.
std::vector<event> late_calls(const client_results &clients)
{
    std::vector<event> late;
    for (const client_result &c : clients)
        for (const event &e : c.report.events)
            if (e.kind == event_kind::late)
                late.push_back(e);
    return late;
}

// held[k] and killed[k] belong to the same holder: others can run out of their lock wait from the
// moment it has the lock. With held 1000, killed 3000, late_ms 500 and margin_ms 100, the window
// is 1000 to 3100, or 1000 to 3600 when in_call is set. A kill without a matching held time gets
// no window.
fault_reach holder_kill_reach(const std::vector<double> &held, const std::vector<double> &killed,
                              bool in_call, double late_ms, double margin_ms)
{
    fault_reach reach;
    reach.kills = killed;
    for (size_t k = 0; k < killed.size() && k < held.size(); k++) {
        double to = in_call ? killed[k] + late_ms : killed[k];
        reach.waits.push_back(span{held[k], to + margin_ms});
    }
    return reach;
}

// The sum over all clients decides, so one abandoned lock in the run is enough. With killed at 0
// that test is skipped, as no holder could have left a lock behind.
void check_holder_kills(outcome &o, const client_results &clients, size_t killed, long kills)
{
    if ((long)killed != kills)
        o.fail("only " + std::to_string(killed) + " of " + std::to_string(kills) + " holders got the lock");
    long abandoned = 0;
    for (const client_result &c : clients)
        abandoned += c.report.lock_abandoned;
    if (killed && !abandoned)
        o.fail("no kill left the lock abandoned");
}

// The window has no real end, 1e300 standing for forever, because here no other server takes over.
// A call already running at the kill overlaps it and may fail.
fault_reach server_kill_reach(double killed_at)
{
    fault_reach reach;
    reach.waits.push_back(span{killed_at, 1e300});
    return reach;
}

// Guards against a run that passes only because the fault never touched a call: at least one
// acknowledge time-out is needed among all clients.
void check_noticed(outcome &o, const client_results &clients)
{
    long timeouts = 0;
    for (const client_result &c : clients)
        timeouts += c.report.ack_timeouts;
    if (!timeouts)
        o.fail("no call noticed that the server was gone");
}

// Each late call opens its window when it starts and closes it late_ms plus margin_ms after it
// ends, since its reply may still be owed then. A call from 1000 to 1500 with late_ms 2000 and
// margin_ms 100 gives 1000 to 3600.
fault_reach late_reach(const std::vector<event> &late, double late_ms, double margin_ms)
{
    fault_reach reach;
    for (const event &e : late)
        reach.waits.push_back(span{e.start, e.end + late_ms + margin_ms});
    return reach;
}

// Only the first client is read; with no clients the counts are 0. Each probe is followed by four
// checks, and every other probe lets the late reply arrive first. Five probes therefore give two
// settled ones, which need exactly 8 right checks, and every_check asks for all 20.
void check_probes(outcome &o, const client_results &clients, long wanted, bool every_check)
{
    long probes = clients.empty() ? 0 : clients[0].report.cycles;
    long checks = clients.empty() ? 0 : clients[0].report.checks;
    long settled = clients.empty() ? 0 : clients[0].report.settled_checks;
    long settled_probes = probes / 2;   // every other probe, from the second on
    if (probes < wanted)
        o.fail(std::to_string(probes) + " of " + std::to_string(wanted) + " late answers provoked");
    if (settled != 4 * settled_probes)
        o.fail(std::to_string(settled) + " of " + std::to_string(4 * settled_probes) +
               " checks made after the late reply had come came back right");
    if (every_check && checks != 4 * probes)
        o.fail(std::to_string(checks) + " of " + std::to_string(4 * probes) +
               " checks after the late answers came back right");
    o.notes.push_back(std::to_string(probes) + " late answers, each followed by 4 checks (half at once, half after "
                      "the late reply had arrived); " + std::to_string(checks) + " checks right" +
                      (every_check ? "" : " (those made at once may find the late reply still owed and not be sent)"));
}

// Both sides must confirm the fault: a client that got 258 and a server that traced a late answer.
// Either one alone could have another cause.
void check_late_provoked(outcome &o, const std::vector<event> &late, long traced)
{
    long answered_late = 0;
    for (const event &e : late)
        answered_late += e.status == KOB_WAIT_TIMEOUT;
    if (!answered_late || !traced)
        o.fail("no late answer provoked");
    o.notes.push_back(std::to_string(late.size()) + " late calls, " + std::to_string(answered_late) +
                      " returned 258; the server answered " + std::to_string(traced) + " of them late" +
                      (traced < (long)late.size() ? " (the others were not sent: an earlier late reply was still owed)"
                                                  : ""));
}

// Each load registers once with the server and each unload unregisters once. Three clients with
// 100 cycles each and 4 loaders must give 300 + 4 + 1 = 305 registers. Handles are compared only
// for clients that made a cycle, and this is done even when the server's counts could not be read.
void check_cycles(outcome &o, const client_results &clients, bool counted,
                  const client_counts &counts, long loaders)
{
    long cycles = 0;
    for (const client_result &c : clients) {
        cycles += c.report.cycles;
        if (c.report.cycles && c.report.handles_before < 0)
            o.fail("handle count not available");
        if (c.report.cycles && c.report.handles_before != c.report.handles_after)
            o.fail("handles " + std::to_string(c.report.handles_before) + " before, " +
                   std::to_string(c.report.handles_after) + " after " +
                   std::to_string(c.report.cycles) + " cycles");
    }
    if (!counted) {
        o.fail("the server's client counts could not be read");
        return;
    }
    if (counts.registers != counts.unregisters)
        o.fail("registers " + std::to_string(counts.registers) + " != unregisters " +
               std::to_string(counts.unregisters));
    long expected = cycles + loaders + 1;   // and the client that initialised the bus
    if (counts.registers != expected)
        o.fail("registers " + std::to_string(counts.registers) + ", expected " + std::to_string(expected));
    o.notes.push_back(std::to_string(cycles) + " load/unload cycles; server saw " +
                      std::to_string(counts.registers) + " registers, " +
                      std::to_string(counts.unregisters) + " unregisters");
}

// Exactly one server is right: none fails just as two do.
void check_first_loads(outcome &o, size_t servers_started, bool all_loaded)
{
    if (!all_loaded)
        o.fail("not every client came back from its load");
    if (servers_started != 1)
        o.fail("the library started " + std::to_string(servers_started) + " servers (one must start)");
}

double takeover_limit_ms()
{
    return KOB_WAIT_SERVER_START_MS;
}

// An announced_at of 0 means that no announcement was seen; the deadline is then the longest
// allowed start-up, counted from the replacement.
double recovery_deadline(const replacement &t)
{
    return t.announced_at ? t.announced_at : t.replaced_at + takeover_limit_ms();
}

// Time-outs are accepted from the kill up to recover_by, which the caller chooses; a call that
// starts after it and times out is counted as outside by check_calls. An initialized_at of 0
// leaves the span for 3001 open at its end.
fault_reach replace_reach(const replacement &t, double recover_by)
{
    fault_reach reach;
    reach.waits.push_back(span{t.killed_at, recover_by});
    // Only the new server answers 3001, and only until the bus is set up
    // again; the call may have begun before the kill (an Mcommand whose
    // request the new server served first).
    reach.server_statuses[3001] = span{t.replaced_at, t.initialized_at ? t.initialized_at : 1e300};
    return reach;
}

// Needs two passes, because the earliest answer over all clients must be known before the calls in
// progress at that time can be picked. With replaced_at 5000 and answers at 7000 and 7200,
// first_answer_at is 7000, and a time-out from 4000 to 7500 counts with 3500 ms. Without an
// answer, first_answer_at stays unset and slowest_ms is not worked out.
takeover_seen takeover_of(const client_results &clients, double replaced_at)
{
    takeover_seen seen;
    for (const client_result &c : clients)
        for (const event &e : c.report.events)
            if (e.kind == event_kind::answered && e.end >= replaced_at &&
                (!seen.first_answer_at || e.end < seen.first_answer_at))
                seen.first_answer_at = e.end;
    if (!seen.first_answer_at)
        return seen;
    // Every call in progress then failed without a reply or was its
    // thread's first answered call: both are events.
    for (const client_result &c : clients)
        for (const event &e : c.report.events)
            if ((e.kind == event_kind::timeout || e.kind == event_kind::lockfail ||
                 e.kind == event_kind::abandoned || e.kind == event_kind::answered) &&
                e.end >= replaced_at && e.start <= seen.first_answer_at)
                seen.slowest_ms = std::max(seen.slowest_ms, e.end - e.start);
    return seen;
}

// Compares counts per request text in both directions. A request sent 10 times with 8 successes
// may be traced 8 to 10 times, as a failed call may or may not have reached the server. Traced 11
// times gives one unsent, 7 times gives one untraced.
void check_trace(outcome &o, const std::map<std::string, long> &traced, const sent_tally &sent)
{
    long unsent = 0, untraced = 0, requests = 0;
    std::vector<std::string> unsent_examples, untraced_examples;
    for (const auto &t : traced) {
        requests += t.second;
        auto it = sent.find(t.first);
        long by_clients = it == sent.end() ? 0 : it->second.sent;
        if (t.second > by_clients) {
            unsent += t.second - by_clients;
            if (unsent_examples.size() < 3)
                unsent_examples.push_back(t.first + " traced " + std::to_string(t.second) + ", sent " +
                                          std::to_string(by_clients));
        }
    }
    // Walking the clients' side separately also finds requests that do not appear in the trace at
    // all, which the loop above cannot see.
    for (const auto &s : sent) {
        auto it = traced.find(s.first);
        long in_trace = it == traced.end() ? 0 : it->second;
        if (s.second.ok > in_trace) {
            untraced += s.second.ok - in_trace;
            if (untraced_examples.size() < 3)
                untraced_examples.push_back(s.first + " returned 0 " + std::to_string(s.second.ok) +
                                            " times, traced " + std::to_string(in_trace));
        }
    }
    // Stored even when 0: the table prints a negative count as a dash for not checked, so a 0 here
    // says that the comparison was made.
    o.unsent = unsent;
    o.untraced = untraced;
    auto joined = [](const std::vector<std::string> &v) {
        std::string out;
        for (const std::string &x : v)
            out += (out.empty() ? "" : "; ") + x;
        return out;
    };
    if (unsent)
        o.fail(std::to_string(unsent) + " requests in the server's trace that no client sent (" +
               joined(unsent_examples) + ")");
    if (untraced)
        o.fail(std::to_string(untraced) + " calls returned 0 whose request is not in the server's trace (" +
               joined(untraced_examples) + ")");
    if (!unsent && !untraced)
        o.notes.push_back("server's trace: " + std::to_string(requests) +
                          " requests, each one a client sent; every call that returned 0 is in it");
}

// clean_tail below 1 means that a thread ended without a clean call after its last failure.
// check_noticed follows because recovery proves nothing if no call felt the fault.
void check_recovered(outcome &o, const client_results &clients)
{
    long stuck = 0;
    for (const client_result &c : clients)
        stuck += c.report.clean_tail < 1;
    if (stuck)
        o.fail(std::to_string(stuck) + " of " + std::to_string(clients.size()) +
               " clients have a thread that made no clean call after its last failure");
    check_noticed(o, clients);
}

// The header and the rows repeat the same column widths, so a change to one must be made to the
// other. Notes and problems are appended directly, not through text_of, because its limit would
// cut long ones.
std::string closing_table(const std::vector<outcome> &rows)
{
    std::string out = text_of("\n%-31s %7s %9s %9s %11s %7s %9s %13s  %s\n", "scenario", "32+64", "calls",
                              "failures", "mismatches", "unsent", "untraced", "slowest (ms)", "result");
    long failed = 0;
    auto checked = [](long n) { return n < 0 ? std::string("-") : std::to_string(n); };
    for (const outcome &o : rows) {
        std::string procs = std::to_string(o.procs32) + "+" + std::to_string(o.procs64);
        out += text_of("%-31s %7s %9ld %9ld %11ld %7s %9s %13.1f  %s\n", o.scenario.c_str(), procs.c_str(),
                       o.calls, o.failures, o.mismatches, checked(o.unsent).c_str(), checked(o.untraced).c_str(),
                       o.slowest_ms, o.passed() ? "ok" : "FAILED");
        failed += !o.passed();
    }
    out += "\n";
    for (const outcome &o : rows) {
        for (const std::string &n : o.notes)
            out += "  " + o.scenario + ": " + n + "\n";
        for (const std::string &p : o.problems)
            out += "  " + o.scenario + ": FAILED: " + p + "\n";
    }
    out += text_of("stress: %ld passed, %ld failed\n", (long)rows.size() - failed, failed);
    return out;
}

// Holds the same results as the table for other programs to read. Here unsent and untraced stay
// plain numbers, so a reader must take a negative one as not checked. The strings must be valid
// UTF-8, as dump throws on others by default.
std::string summary_json(const std::vector<outcome> &rows)
{
    nlohmann::json j;
    j["scenarios"] = nlohmann::json::array();
    long failed = 0;
    for (const outcome &o : rows) {
        j["scenarios"].push_back({{"scenario", o.scenario},
                                  {"result", o.passed() ? "ok" : "failed"},
                                  {"processes_32", o.procs32},
                                  {"processes_64", o.procs64},
                                  {"calls", o.calls},
                                  {"failures", o.failures},
                                  {"mismatches", o.mismatches},
                                  {"unsent", o.unsent},
                                  {"untraced", o.untraced},
                                  {"slowest_ms", o.slowest_ms},
                                  {"seconds", o.seconds},
                                  {"measures", o.measures},
                                  {"notes", o.notes},
                                  {"problems", o.problems}});
        failed += !o.passed();
    }
    j["passed"] = (long)rows.size() - failed;
    j["failed"] = failed;
    return j.dump(2);
}

} // namespace stress
