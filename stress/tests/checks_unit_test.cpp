// The stress suite's pass/fail rules (checks.h), fed with calls and event
// sequences as the clients would report them: each row says what a
// scenario's fault makes correct and whether the reports must pass or which
// problem they must fail with. No library, no Wine.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KOBDrv32.h"
#include "checks.h"
#include "messages.h"

namespace {

using stress::event;
using stress::event_kind;

// ---- One call: judge_call --------------------------------------------------

struct call_case {
    const char *name;
    int32_t status;
    double took_ms;
    bool raw;                      // Mcommand's waits instead of a device call's
    std::set<int32_t> allowed;     // what the fault makes correct
    bool slow, unexpected, recorded;
    event_kind kind;               // when recorded
    bool voids = false;            // a server's takeover may void a request
};

class JudgeCall : public ::testing::TestWithParam<call_case> {};

TEST_P(JudgeCall, ClassifiesTheCall)
{
    const call_case &c = GetParam();
    stress::call_verdict v = stress::judge_call(c.status, c.took_ms, c.raw ? stress::RAW_WAITS : stress::CALL_WAITS,
                                                1500, c.allowed, c.voids);
    EXPECT_EQ(v.slow, c.slow);
    EXPECT_EQ(v.unexpected, c.unexpected);
    EXPECT_EQ(v.recorded, c.recorded);
    if (c.recorded) {
        EXPECT_EQ(v.kind, c.kind);
    }
}

const std::set<int32_t> NONE, BOTH = {258, 1000100}, LOCK = {1000100}, FRESH = {258, 1000100, 3001};
const event_kind T = event_kind::timeout, LF = event_kind::lockfail, AB = event_kind::abandoned;

INSTANTIATE_TEST_SUITE_P(Rows, JudgeCall, ::testing::Values(
    call_case{"ok", 0, 0.2, false, NONE, false, false, false, T},
    // 1000 ms lock + 1000 ms acknowledge + 1500 ms margin
    call_case{"ok_within_both_waits_and_margin", 0, 3500, false, NONE, false, false, false, T},
    call_case{"ok_but_slower_than_both_waits_and_margin", 0, 3501, false, NONE, true, false, false, T},
    call_case{"raw_call_has_its_own_longer_waits", 0, 16400, true, NONE, false, false, false, T},
    call_case{"raw_call_slower_than_its_waits", 0, 16501, true, NONE, true, false, false, T},
    call_case{"timeout_after_the_whole_acknowledge_wait", 258, 1001, false, BOTH, false, false, true, T},
    call_case{"timeout_after_nearly_the_whole_wait", 258, 900, false, BOTH, false, false, true, T},
    // Not sent: an owed reply came with less than half of the wait left.
    call_case{"timeout_after_nearly_half_the_wait_not_sent", 258, 450, false, BOTH, false, false, true, T},
    call_case{"timeout_too_soon_is_wrong", 258, 449, false, BOTH, false, true, true, T},
    // A takeover voids the request the ended server took: its waiter
    // returns at once, also an Mcommand 3 s into its 10 s wait.
    call_case{"voided_by_a_takeover_at_once", 258, 3, false, BOTH, false, false, true, T, true},
    call_case{"raw_call_voided_early_in_its_wait", 258, 3000, true, BOTH, false, false, true, T, true},
    call_case{"raw_timeout_too_soon_for_its_ten_seconds", 258, 4499, true, BOTH, false, true, true, T},
    call_case{"timeout_the_fault_does_not_explain", 258, 1001, false, LOCK, false, true, false, T},
    call_case{"lock_wait_ran_out", 1000100, 1000, false, BOTH, false, false, true, LF},
    call_case{"lock_found_abandoned_at_once", 1000100, 3, false, LOCK, false, false, true, AB},
    call_case{"raw_lock_wait_is_five_seconds", 1000100, 1000, true, LOCK, false, false, true, AB},
    call_case{"raw_lock_wait_ran_out", 1000100, 4600, true, LOCK, false, false, true, LF},
    call_case{"lock_failure_with_no_fault", 1000100, 1000, false, NONE, false, true, false, T},
    call_case{"server_status_the_fault_explains", 3001, 1, false, FRESH, false, false, false, T},
    call_case{"server_status_no_fault_explains", 3001, 1, false, BOTH, false, true, false, T},
    call_case{"wait_failed_is_never_correct", -1, 1, false, BOTH, false, true, false, T},
    call_case{"slow_and_unexpected_together", 99, 4000, false, NONE, true, true, false, T}),
    [](const ::testing::TestParamInfo<call_case> &i) { return std::string(i.param.name); });

TEST(FailedWithoutReply, OnlyTheStatusesThatCarryNoReply)
{
    EXPECT_TRUE(stress::failed_without_reply(258));
    EXPECT_TRUE(stress::failed_without_reply(1000100));
    EXPECT_TRUE(stress::failed_without_reply(-1));
    EXPECT_FALSE(stress::failed_without_reply(0));
    EXPECT_FALSE(stress::failed_without_reply(3001));   // the server replied
}

// ---- The shared error text: error_text_whole -------------------------------

struct text_case {
    const char *name;
    std::string text;     // written from the start of the buffer, NUL included
    bool whole;
    size_t overrun = 0;   // guard bytes after the 512 overwritten
};

class ErrorText : public ::testing::TestWithParam<text_case> {};

TEST_P(ErrorText, BannerThenOneWholeMessage)
{
    const text_case &c = GetParam();
    char buf[KOB_ERROR_TEXT_SIZE + 16];
    memset(buf, stress::TEXT_GUARD, sizeof buf);
    memcpy(buf, c.text.c_str(), std::min(c.text.size() + 1, (size_t)KOB_ERROR_TEXT_SIZE));
    memset(buf + KOB_ERROR_TEXT_SIZE, 'x', c.overrun);
    std::string message;
    EXPECT_EQ(stress::error_text_whole(buf, sizeof buf, &message), c.whole) << message;
}

const std::string B = kob::BANNER;

INSTANTIATE_TEST_SUITE_P(Rows, ErrorText, ::testing::Values(
    text_case{"banner_alone", B, true},
    text_case{"lock_time_out", B + kob::MSG_LOCK_TIMEOUT, true},
    text_case{"wait_message", B + kob::MSG_WAIT, true},
    text_case{"a_server_message", B + "unknown command code 99", true},
    text_case{"no_banner", kob::MSG_WAIT, false},
    text_case{"banner_of_another_version", "KOBDrv32.DLL version 4.00 \n" + kob::MSG_WAIT, false},
    text_case{"fixed_message_cut_short", B + kob::MSG_WAIT.substr(0, 30), false},
    text_case{"one_fixed_message_run_into_another", B + kob::MSG_LOCK_TIMEOUT.substr(0, 20) + kob::MSG_WAIT, false},
    text_case{"fixed_message_inside_another_text", B + "unknown command " + kob::MSG_WAIT, false},
    text_case{"fixed_message_twice", B + kob::MSG_WAIT + kob::MSG_WAIT, false},
    text_case{"no_end_within_the_512_bytes", B + std::string(KOB_ERROR_TEXT_SIZE, 'a'), false},
    text_case{"written_past_the_512_bytes", B + kob::MSG_WAIT, false, 3}),
    [](const ::testing::TestParamInfo<text_case> &i) { return std::string(i.param.name); });

// ---- A scenario's calls: check_calls ---------------------------------------

// Failure events carry their status; late events the late call's 258.
event ev(event_kind k, double start, double end)
{
    int32_t status = k == event_kind::lockfail || k == event_kind::abandoned ? 1000100 : 258;
    return event{k, start, end, status, "Q4GetPosition"};
}

// One client's report, its statuses worked out from its events.
struct client_case {
    std::vector<event> events;
    long mismatches = 0, unexpected = 0, slow = 0, dropped = 0;
    std::map<int32_t, stress::status_span> server_statuses;   // besides the events'
};

stress::client_result result_of(const client_case &c)
{
    stress::client_result r;
    r.finished = r.complete = true;
    for (const event &e : c.events) {
        r.report.events.push_back(e);
        if (e.kind == event_kind::timeout || e.kind == event_kind::lockfail || e.kind == event_kind::abandoned)
            r.report.statuses[e.status].add(e.start, e.end);
    }
    for (const auto &st : c.server_statuses)
        r.report.statuses[st.first].merge(st.second);
    r.report.mismatches = c.mismatches;
    r.report.unexpected = c.unexpected;
    r.report.slow = c.slow;
    r.report.events_dropped = c.dropped;
    return r;
}

// Calls of one status that began from first to last_start and ended from
// first_end to last.
stress::status_span spanning(double first, double last_start, double first_end, double last, long count = 2)
{
    stress::status_span s;
    s.count = count;
    s.first = first;
    s.last_start = last_start;
    s.first_end = first_end;
    s.last = last;
    return s;
}

struct calls_case {
    const char *name;
    stress::fault_reach reach;
    std::vector<client_case> clients;
    const char *problem;   // NULL: the scenario passes; else part of its one problem
};

class CheckCalls : public ::testing::TestWithParam<calls_case> {};

TEST_P(CheckCalls, HoldsEveryCallToItsFaultsReach)
{
    const calls_case &c = GetParam();
    stress::client_results clients;
    for (const client_case &cc : c.clients)
        clients.push_back(result_of(cc));
    stress::outcome o;
    stress::check_calls(o, clients, c.reach, 0);
    if (!c.problem) {
        EXPECT_TRUE(o.passed()) << o.problems.front();
    } else {
        ASSERT_EQ(o.problems.size(), 1u);
        EXPECT_NE(o.problems[0].find(c.problem), std::string::npos) << o.problems[0];
    }
}

stress::fault_reach waits(std::vector<stress::span> spans)
{
    stress::fault_reach r;
    r.waits = spans;
    return r;
}

stress::fault_reach kills(std::vector<double> at)
{
    stress::fault_reach r;
    r.kills = at;
    return r;
}

stress::fault_reach fresh_server(double from, double to)
{
    stress::fault_reach r;
    r.server_statuses[3001] = stress::span{from, to};
    return r;
}

const char *const OUTSIDE = "with no fault in reach";
const event_kind LATE = event_kind::late;

INSTANTIATE_TEST_SUITE_P(Rows, CheckCalls, ::testing::Values(
    calls_case{"clean_clients_without_a_fault", {}, {{}, {}}, nullptr},
    calls_case{"late_calls_alone_are_not_failures", {}, {{{ev(LATE, 0, 1000)}}}, nullptr},
    calls_case{"timeout_inside_the_faults_span", waits({{1000, 5000}}), {{{ev(T, 4000, 5000)}}}, nullptr},
    calls_case{"timeout_that_began_before_the_fault", waits({{1000, 5000}}), {{{ev(T, 500, 1500)}}}, nullptr},
    calls_case{"lock_wait_inside_the_second_span", waits({{0, 10}, {1000, 3000}}), {{{ev(LF, 2000, 3000)}}}, nullptr},
    calls_case{"timeout_after_the_faults_span", waits({{1000, 5000}}), {{{ev(T, 5001, 6001)}}}, OUTSIDE},
    calls_case{"timeout_with_no_fault_at_all", {}, {{{ev(T, 0, 1000)}}}, OUTSIDE},
    calls_case{"lock_wait_that_ran_out_with_no_fault", {}, {{{ev(LF, 0, 1000)}}}, OUTSIDE},
    calls_case{"one_timeout_outside_among_many_inside", waits({{0, 5000}}),
               {{{ev(T, 100, 1100), ev(T, 1200, 2200)}}, {{ev(T, 9000, 10000)}}}, OUTSIDE},
    calls_case{"one_abandoned_lock_after_each_kill", kills({1000, 2000}),
               {{{ev(AB, 1100, 1101)}}, {{ev(AB, 2100, 2101)}}}, nullptr},
    calls_case{"two_abandoned_locks_after_one_kill", kills({1000, 2000}),
               {{{ev(AB, 1100, 1101)}}, {{ev(AB, 1200, 1201)}}}, "2 calls found the lock abandoned after kill 1"},
    calls_case{"abandoned_lock_before_the_first_kill", kills({1000}), {{{ev(AB, 900, 901)}}},
               "before any holder was killed"},
    calls_case{"abandoned_lock_with_nobody_killed", {}, {{{ev(AB, 100, 101)}}}, "before any holder was killed"},
    calls_case{"fresh_servers_status_in_its_time", fresh_server(1000, 3000),
               {{{}, 0, 0, 0, 0, {{3001, spanning(1500, 2400, 1600, 2500, 7)}}}}, nullptr},
    // An Mcommand that began before the kill, its request served first by
    // the new server.
    calls_case{"fresh_servers_status_for_a_call_from_before_its_start", fresh_server(1000, 3000),
               {{{}, 0, 0, 0, 0, {{3001, spanning(500, 2400, 1200, 2500)}}}}, nullptr},
    calls_case{"fresh_servers_status_after_the_bus_was_set_up", fresh_server(1000, 3000),
               {{{}, 0, 0, 0, 0, {{3001, spanning(1500, 3100, 1600, 3200)}}}}, "status 3001 came outside"},
    calls_case{"fresh_servers_status_before_it_started", fresh_server(1000, 3000),
               {{{}, 0, 0, 0, 0, {{3001, spanning(500, 1500, 900, 1600)}}}}, "status 3001 came outside"},
    calls_case{"wrong_data_fails_whatever_the_fault", waits({{0, 1e300}}), {{{}, 1}},
               "returned 0 with data that was not their own"},
    calls_case{"status_no_fault_explains", waits({{0, 1e300}}), {{{}, 0, 2}}, "fault does not make correct"},
    calls_case{"call_slower_than_its_time_outs", waits({{0, 1e300}}), {{{}, 0, 0, 1}}, "took longer"},
    calls_case{"failures_beyond_the_store", waits({{0, 1e300}}), {{{}, 0, 0, 0, 5}}, "too many to check"}),
    [](const ::testing::TestParamInfo<calls_case> &i) { return std::string(i.param.name); });

TEST(CheckCalls, NotesTheFailureStatusesAndTheAbandonedLocks)
{
    stress::client_results clients = {result_of({{ev(T, 0, 1000), ev(AB, 1500, 1501), ev(LF, 2000, 3000)}})};
    stress::fault_reach reach = waits({{0, 5000}});
    reach.kills = {1400};
    stress::outcome o;
    stress::check_calls(o, clients, reach, 0);
    EXPECT_TRUE(o.passed());
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_EQ(o.notes[0], "failure statuses: 258 x 1 1000100 x 2 (1 of the 1000100 found the lock abandoned)");
}

// ---- Each fault's reach ----------------------------------------------------

TEST(FaultReach, HolderKilledHoldingTheLockKeepsOthersWaitingUntilItsKill)
{
    stress::fault_reach r = stress::holder_kill_reach({1000, 5000}, {1100, 5100}, false, 1500, 100);
    ASSERT_EQ(r.waits.size(), 2u);
    EXPECT_EQ(r.waits[0].from, 1000);
    EXPECT_EQ(r.waits[0].to, 1200);
    EXPECT_EQ(r.waits[1].to, 5200);
    EXPECT_EQ(r.kills, (std::vector<double>{1100, 5100}));
}

// The killed holder's request went out before its kill: its reply, owed
// to nobody, comes late_ms after that at the latest; a call that begins
// later finds nothing owed.
TEST(FaultReach, HolderKilledInsideACallOwesItsLateReplyUntilItComes)
{
    stress::fault_reach r = stress::holder_kill_reach({1000}, {1300}, true, 3500, 100);
    ASSERT_EQ(r.waits.size(), 1u);
    EXPECT_EQ(r.waits[0].from, 1000);
    EXPECT_EQ(r.waits[0].to, 1300 + 3500 + 100);
}

// A late call's request goes out before it returns; its reply comes late_ms
// after that. Calls that begin before then may wait for it and not be sent;
// once it has come nothing is owed, and a 258 is wrong again.
TEST(FaultReach, LateAnswersReachUntilTheLateReplyHasCome)
{
    std::vector<event> late = {ev(LATE, 1000, 2000), ev(LATE, 8000, 9000)};
    stress::fault_reach r = stress::late_reach(late, 3500, 100);
    ASSERT_EQ(r.waits.size(), 2u);
    EXPECT_EQ(r.waits[1].from, 8000);
    EXPECT_EQ(r.waits[1].to, 9000 + 3500 + 100);
    auto judged = [&](double start, double end) {
        stress::outcome o;
        stress::check_calls(o, {result_of({{ev(T, start, end)}})}, r, 0);
        return o.passed();
    };
    EXPECT_TRUE(judged(2000, 3000));     // right after the late call: the reply is owed
    EXPECT_TRUE(judged(5500, 6500));     // began just before the reply came
    EXPECT_FALSE(judged(5700, 6700));    // began after it had come
    EXPECT_FALSE(judged(500, 999));      // before the late call
}

struct recovery_case {
    const char *name;
    double announced_at;   // 0: the new server never announced itself
    double deadline;       // started at replaced_at = 10000
};

class Recovery : public ::testing::TestWithParam<recovery_case> {};

TEST_P(Recovery, CallsMustBeCleanFromTheTakeoverOn)
{
    const recovery_case &c = GetParam();
    stress::replacement t;
    t.killed_at = 7000;
    t.replaced_at = 10000;
    t.announced_at = c.announced_at;
    EXPECT_EQ(stress::recovery_deadline(t), c.deadline);
}

// The takeover no longer waits for the lock, so a call holding it (an
// Mcommand's 10 s acknowledge wait) does not move the deadline.
INSTANTIATE_TEST_SUITE_P(Rows, Recovery, ::testing::Values(
    recovery_case{"at_once_after_the_takeover", 10300, 10300},
    recovery_case{"after_a_late_takeover_as_well", 18100, 18100},
    // No takeover: the latest it could have come, a server's start.
    recovery_case{"no_takeover_a_servers_start", 0, 10000 + 5000}),
    [](const ::testing::TestParamInfo<recovery_case> &i) { return std::string(i.param.name); });

TEST(FaultReach, OnlyCallsThatBeganBeforeTheTakeoverMayFail)
{
    stress::replacement t;
    t.killed_at = 7000;
    t.replaced_at = 10000;
    t.announced_at = 18100;
    t.initialized_at = 18300;
    stress::fault_reach reach = stress::replace_reach(t, stress::recovery_deadline(t));
    auto judged = [&](double start, double end) {
        stress::outcome o;
        stress::check_calls(o, {result_of({{ev(T, start, end)}})}, reach, 0);
        return o.passed();
    };
    EXPECT_TRUE(judged(8000, 9000));     // after the kill
    EXPECT_TRUE(judged(18000, 28000));   // an Mcommand that began just before the takeover
    EXPECT_FALSE(judged(18200, 19200));  // began after it: nothing is owed any more
    EXPECT_FALSE(judged(5000, 6000));    // before the kill
}

// 3001 comes only from the new server (a call that ended after its start),
// and only for a request it answered before the bus was set up again (a
// call that began before that).
TEST(FaultReach, FreshServersStatusOnlyUntilTheBusIsSetUp)
{
    stress::replacement t;
    t.killed_at = 7000;
    t.replaced_at = 10000;
    t.initialized_at = 12000;
    stress::fault_reach r = stress::replace_reach(t, 20000);
    ASSERT_EQ(r.waits.size(), 1u);
    EXPECT_EQ(r.waits[0].from, 7000);
    EXPECT_EQ(r.waits[0].to, 20000);
    EXPECT_EQ(r.server_statuses.at(3001).from, 10000);
    EXPECT_EQ(r.server_statuses.at(3001).to, 12000);
    t.initialized_at = 0;   // never set up: the new server's answer stays right
    EXPECT_EQ(stress::replace_reach(t, 20000).server_statuses.at(3001).to, 1e300);
}

// The clients' view of the takeover: the first call answered after the new
// server's start, and the slowest call in progress until then.
TEST(FaultReach, TakeoverAsTheClientsSawIt)
{
    const event_kind ANSWERED = event_kind::answered;
    stress::client_results clients = {
        result_of({{ev(T, 7500, 8500), ev(ANSWERED, 9000, 9001)}}),   // answered before: the old server
        result_of({{ev(LF, 9800, 10800), ev(ANSWERED, 10900, 10905)}}),
        result_of({{ev(T, 9950, 10350), ev(ANSWERED, 10350, 10420)}}),
        result_of({{ev(T, 12000, 13000)}})};   // began after the first answer
    stress::takeover_seen seen = stress::takeover_of(clients, 10000);
    EXPECT_EQ(seen.first_answer_at, 10420);
    EXPECT_EQ(seen.slowest_ms, 1000);   // the lock wait from 9800 to 10800
    EXPECT_EQ(stress::takeover_of({result_of({{ev(T, 9000, 10000)}})}, 10000).first_answer_at, 0);
}

TEST(FaultReach, AKilledServerKeepsCallsFailingForGood)
{
    stress::fault_reach r = stress::server_kill_reach(5000);
    stress::client_results clients = {result_of({{ev(T, 1e9, 1e9 + 1000)}})};
    stress::outcome o;
    stress::check_calls(o, clients, r, 0);
    EXPECT_TRUE(o.passed());
    clients = {result_of({{ev(T, 3000, 4000)}})};   // before the kill
    stress::check_calls(o, clients, r, 0);
    EXPECT_FALSE(o.passed());
}

// ---- What else each scenario must show ------------------------------------

stress::client_result with(std::function<void(stress::client_report &)> set)
{
    stress::client_result r;
    r.finished = r.complete = true;
    set(r.report);
    return r;
}

TEST(ScenarioChecks, AddClientsSumsTheCallsAndFailsForHungOrMissingClients)
{
    stress::outcome o;
    stress::add_clients(o, {with([](stress::client_report &r) { r.calls = 10, r.failures = 2, r.slowest_ms = 5; }),
                            with([](stress::client_report &r) { r.calls = 5, r.mismatches = 1, r.slowest_ms = 9; })},
                        false);
    EXPECT_TRUE(o.passed());
    EXPECT_EQ(o.calls, 15);
    EXPECT_EQ(o.failures, 2);
    EXPECT_EQ(o.mismatches, 1);
    EXPECT_EQ(o.slowest_ms, 9);

    stress::outcome hung;
    stress::add_clients(hung, {with([](stress::client_report &r) { r.hung_threads = 1; })}, false);
    EXPECT_EQ(hung.problems, std::vector<std::string>{"1 thread(s) hung"});

    stress::client_result gone;   // killed at the deadline: no report
    stress::outcome missing;
    stress::add_clients(missing, {gone}, true);
    EXPECT_EQ(missing.problems, std::vector<std::string>{"a client did not finish or left no report"});
    EXPECT_EQ(missing.notes.size(), 1u);   // stopped at the deadline
    stress::outcome lenient;
    stress::add_clients(lenient, {gone}, false, false);
    EXPECT_TRUE(lenient.passed());

    stress::outcome unloaded;
    stress::add_clients(unloaded, {with([](stress::client_report &r) { r.load_failed = 1; }), gone}, false, false);
    EXPECT_EQ(unloaded.problems, std::vector<std::string>{"1 of 2 clients could not load the library"});
}

TEST(ScenarioChecks, AHandleMoreAfterTheUnloadIsALeak)
{
    stress::outcome o;
    stress::require_no_leak(o, {with([](stress::client_report &r) { r.handles_before = r.handles_after = 40; })});
    EXPECT_TRUE(o.passed());
    stress::require_no_leak(o, {with([](stress::client_report &r) { r.handles_before = 40, r.handles_after = 41; })});
    EXPECT_EQ(o.problems.size(), 1u);
}

TEST(ScenarioChecks, EveryKillGotTheLockAndSomeLeftItAbandoned)
{
    auto abandoned = [](long n) { return with([n](stress::client_report &r) { r.lock_abandoned = n; }); };
    stress::outcome o;
    stress::check_holder_kills(o, {abandoned(1), abandoned(0)}, 3, 3);
    EXPECT_TRUE(o.passed());
    stress::outcome fewer;
    stress::check_holder_kills(fewer, {abandoned(1)}, 2, 3);
    EXPECT_EQ(fewer.problems, std::vector<std::string>{"only 2 of 3 holders got the lock"});
    stress::outcome none;
    stress::check_holder_kills(none, {abandoned(0)}, 3, 3);
    EXPECT_EQ(none.problems, std::vector<std::string>{"no kill left the lock abandoned"});
}

struct cycles_case {
    const char *name;
    bool counted;
    long registers, unregisters;
    long handles_after;   // of the cycling client, 30 before
    const char *problem;
};

class Cycles : public ::testing::TestWithParam<cycles_case> {};

TEST_P(Cycles, EveryLoadRegistersAndUnregistersOnce)
{
    const cycles_case &c = GetParam();
    // Two loaders, one cycling client of 20 cycles, one bus initialisation.
    stress::client_results clients = {
        with([](stress::client_report &r) { r.handles_before = r.handles_after = 50; }),
        with([](stress::client_report &r) { r.handles_before = r.handles_after = 50; }),
        with([&](stress::client_report &r) { r.cycles = 20, r.handles_before = 30, r.handles_after = c.handles_after; })};
    stress::client_counts counts;
    counts.registers = c.registers;
    counts.unregisters = c.unregisters;
    stress::outcome o;
    stress::check_cycles(o, clients, c.counted, counts, 2);
    if (!c.problem) {
        EXPECT_TRUE(o.passed()) << o.problems.front();
    } else {
        ASSERT_FALSE(o.passed());
        EXPECT_NE(o.problems[0].find(c.problem), std::string::npos) << o.problems[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Cycles, ::testing::Values(
    cycles_case{"balanced", true, 23, 23, 30, nullptr},
    cycles_case{"an_unregister_missing", true, 23, 22, 30, "registers 23 != unregisters 22"},
    cycles_case{"a_load_not_registered", true, 22, 22, 30, "registers 22, expected 23"},
    cycles_case{"a_cycle_leaked_a_handle", true, 23, 23, 31, "handles 30 before, 31 after 20 cycles"},
    cycles_case{"the_server_could_not_tell", false, 0, 0, 30, "could not be read"}),
    [](const ::testing::TestParamInfo<cycles_case> &i) { return std::string(i.param.name); });

TEST(ScenarioChecks, ExactlyOneServerStartsForConcurrentFirstLoads)
{
    for (size_t servers : {0u, 2u}) {
        stress::outcome o;
        stress::check_first_loads(o, servers, true);
        EXPECT_EQ(o.problems.size(), 1u) << servers;
    }
    stress::outcome one;
    stress::check_first_loads(one, 1, true);
    EXPECT_TRUE(one.passed());
    stress::check_first_loads(one, 1, false);
    EXPECT_EQ(one.problems, std::vector<std::string>{"not every client came back from its load"});
}

TEST(ScenarioChecks, AfterAReplacementEveryThreadEndsClean)
{
    auto client = [](long tail, long timeouts) {
        return with([=](stress::client_report &r) { r.clean_tail = tail, r.ack_timeouts = timeouts; });
    };
    stress::outcome o;
    stress::check_recovered(o, {client(5, 1), client(1, 0)});
    EXPECT_TRUE(o.passed());
    stress::outcome stuck;
    stress::check_recovered(stuck, {client(5, 1), client(0, 0)});
    EXPECT_EQ(stuck.problems,
              std::vector<std::string>{"1 of 2 clients have a thread that made no clean call after its last failure"});
    stress::outcome unnoticed;
    stress::check_recovered(unnoticed, {client(5, 0)});
    EXPECT_EQ(unnoticed.problems, std::vector<std::string>{"no call noticed that the server was gone"});
}

TEST(ScenarioChecks, ProbesEachFollowedByFourRightChecks)
{
    auto probe = [](long probes, long checks, long settled) {
        return stress::client_results{with([=](stress::client_report &r) {
            r.cycles = probes, r.checks = checks, r.settled_checks = settled;
        })};
    };
    stress::outcome o;
    stress::check_probes(o, probe(8, 32, 16), 8, true);
    EXPECT_TRUE(o.passed());
    stress::outcome wrong;
    stress::check_probes(wrong, probe(8, 31, 16), 8, true);
    EXPECT_EQ(wrong.problems, std::vector<std::string>{"31 of 32 checks after the late answers came back right"});
    stress::outcome fewer;
    stress::check_probes(fewer, probe(6, 24, 12), 8, true);
    EXPECT_EQ(fewer.problems, std::vector<std::string>{"6 of 8 late answers provoked"});
    // A reply later than half the next call's wait: the checks made at once
    // may fail unsent, those made once it has come may not.
    stress::outcome later;
    stress::check_probes(later, probe(8, 22, 16), 8, false);
    EXPECT_TRUE(later.passed());
    stress::outcome settled_wrong;
    stress::check_probes(settled_wrong, probe(8, 22, 15), 8, false);
    EXPECT_EQ(settled_wrong.problems,
              std::vector<std::string>{"15 of 16 checks made after the late reply had come came back right"});
}

TEST(ScenarioChecks, SomeLateCallWentOutAndWasAnsweredLate)
{
    stress::outcome sent;
    stress::check_late_provoked(sent, {event{LATE, 0, 1000, 258, "Q4GetMode"}}, 1);
    EXPECT_TRUE(sent.passed());
    stress::outcome none;
    stress::check_late_provoked(none, {event{LATE, 0, 5, 0, "Q4GetMode"}}, 1);   // answered in time
    EXPECT_EQ(none.problems, std::vector<std::string>{"no late answer provoked"});
    stress::outcome unsent;   // 258, but never sent: the server's trace has none
    stress::check_late_provoked(unsent, {event{LATE, 0, 1000, 258, "Q4GetMode"}}, 0);
    EXPECT_EQ(unsent.problems, std::vector<std::string>{"no late answer provoked"});
}

// ---- The server's trace against what the clients sent ----------------------

struct trace_case {
    const char *name;
    std::map<std::string, long> traced;
    stress::sent_tally sent;
    long unsent, untraced;
};

class CheckTrace : public ::testing::TestWithParam<trace_case> {};

TEST_P(CheckTrace, TheTraceHoldsWhatClientsSentAndEveryAnsweredCall)
{
    const trace_case &c = GetParam();
    stress::outcome o;
    stress::check_trace(o, c.traced, c.sent);
    EXPECT_EQ(o.unsent, c.unsent);
    EXPECT_EQ(o.untraced, c.untraced);
    EXPECT_EQ(o.passed(), !c.unsent && !c.untraced);
    if (c.unsent) {
        EXPECT_NE(o.problems.front().find("in the server's trace that no client sent"), std::string::npos);
    }
}

stress::sent_count sent(long n, long ok) { return stress::sent_count{n, ok}; }

INSTANTIATE_TEST_SUITE_P(Rows, CheckTrace, ::testing::Values(
    trace_case{"each_request_sent_and_answered", {{"29:3,100", 1}, {"28:3", 5}},
               {{"29:3,100", sent(1, 1)}, {"28:3", sent(5, 5)}}, 0, 0},
    // A call that timed out may or may not have reached the server.
    trace_case{"timed_out_calls_may_be_missing", {{"28:3", 3}}, {{"28:3", sent(5, 3)}}, 0, 0},
    trace_case{"a_request_nobody_sent", {{"0:80,1", 1}, {"28:3", 1}}, {{"28:3", sent(1, 1)}}, 1, 0},
    // The server ran its own reply as a request: a code and words of a reply.
    trace_case{"a_reply_run_as_a_request", {{"81:80,7", 1}}, {{"6:", sent(1, 1)}}, 1, 1},
    trace_case{"a_set_run_twice", {{"29:3,100", 2}}, {{"29:3,100", sent(1, 1)}}, 1, 0},
    trace_case{"a_set_that_returned_0_was_never_run", {}, {{"29:3,100", sent(1, 1)}}, 0, 1},
    trace_case{"fewer_gets_run_than_returned_0", {{"28:3", 4}}, {{"28:3", sent(5, 5)}}, 0, 1},
    trace_case{"a_register_from_a_load", {{"50000:268435456", 1}}, {{"50000:268435456", sent(1, 0)}}, 0, 0}),
    [](const ::testing::TestParamInfo<trace_case> &i) { return std::string(i.param.name); });

// ---- The closing table -----------------------------------------------------

std::vector<stress::outcome> two_rows()
{
    stress::outcome ok, bad;
    ok.scenario = "load";
    ok.procs32 = 5;
    ok.procs64 = 4;
    ok.calls = 64008;
    ok.unsent = ok.untraced = 0;
    ok.slowest_ms = 22.71;
    ok.notes = {"no faults"};
    bad.scenario = "late-answers-under-load 3.5 s";
    bad.procs32 = 9;
    bad.calls = 7255;
    bad.failures = 89;
    bad.mismatches = 2;
    bad.slowest_ms = 11006;
    bad.measures["takeover_first_answer_ms"] = 412;
    bad.fail("2 calls returned 0 with data that was not their own");
    return {ok, bad};
}

TEST(ClosingTable, RowsThenNotesAndProblemsThenTheCount)
{
    EXPECT_EQ(stress::closing_table(two_rows()),
              "\n"
              "scenario                          32+64     calls  failures  mismatches  unsent  untraced  slowest (ms)  result\n"
              "load                                5+4     64008         0           0       0         0          22.7  ok\n"
              "late-answers-under-load 3.5 s       9+0      7255        89           2       -         -       11006.0  FAILED\n"
              "\n"
              "  load: no faults\n"
              "  late-answers-under-load 3.5 s: FAILED: 2 calls returned 0 with data that was not their own\n"
              "stress: 1 passed, 1 failed\n");
}

TEST(ClosingTable, SummaryAsJson)
{
    nlohmann::json j = nlohmann::json::parse(stress::summary_json(two_rows()));
    EXPECT_EQ(j["passed"], 1);
    EXPECT_EQ(j["failed"], 1);
    ASSERT_EQ(j["scenarios"].size(), 2u);
    EXPECT_EQ(j["scenarios"][0]["scenario"], "load");
    EXPECT_EQ(j["scenarios"][0]["result"], "ok");
    EXPECT_EQ(j["scenarios"][1]["result"], "failed");
    EXPECT_EQ(j["scenarios"][1]["mismatches"], 2);
    EXPECT_EQ(j["scenarios"][1]["problems"][0], "2 calls returned 0 with data that was not their own");
    EXPECT_EQ(j["scenarios"][0]["processes_64"], 4);
    EXPECT_EQ(j["scenarios"][0]["unsent"], 0);
    EXPECT_EQ(j["scenarios"][1]["untraced"], -1);   // not checked
    EXPECT_EQ(j["scenarios"][1]["measures"]["takeover_first_answer_ms"], 412);
}

} // namespace
