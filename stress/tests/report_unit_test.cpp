// Client reports (report.h): what a client writes is what the orchestrator
// reads back, a report cut short is no report, and a process's threads add
// up to one report. No library, no Wine.
#include <gtest/gtest.h>

#include <string>

#include "report.h"

namespace {

using stress::client_report;
using stress::event;
using stress::event_kind;

client_report sample()
{
    client_report r;
    r.calls = 1234;
    r.failures = 3;
    r.mismatches = 1;
    r.lock_abandoned = 1;
    r.ack_timeouts = 2;
    r.handles_before = 41;
    r.handles_after = 42;
    r.clean_tail = 17;
    r.slowest_ms = 1001.25;
    r.load_ms = 59.5;
    r.statuses[258].add(1e9 + 0.125, 1e9 + 1000.5);
    r.statuses[258].add(1e9 + 2000, 1e9 + 3000);
    r.statuses[1000100].add(5, 6);
    r.events.push_back(event{event_kind::timeout, 1e9 + 0.125, 1e9 + 1000.5, 258, "Q4GetPosition"});
    r.events.push_back(event{event_kind::mismatch, 7, 8, 0, "Q4Position want=1 got=2 \"quoted\""});
    r.events.push_back(event{event_kind::abandoned, 5, 6, 1000100, "NQ7SetPosition"});
    return r;
}

void expect_same(const client_report &a, const client_report &b)
{
    EXPECT_EQ(a.calls, b.calls);
    EXPECT_EQ(a.failures, b.failures);
    EXPECT_EQ(a.mismatches, b.mismatches);
    EXPECT_EQ(a.lock_abandoned, b.lock_abandoned);
    EXPECT_EQ(a.ack_timeouts, b.ack_timeouts);
    EXPECT_EQ(a.handles_before, b.handles_before);
    EXPECT_EQ(a.handles_after, b.handles_after);
    EXPECT_EQ(a.clean_tail, b.clean_tail);
    EXPECT_EQ(a.slowest_ms, b.slowest_ms);
    EXPECT_EQ(a.load_ms, b.load_ms);
    ASSERT_EQ(a.statuses.size(), b.statuses.size());
    for (const auto &st : a.statuses) {
        const stress::status_span &o = b.statuses.at(st.first);
        EXPECT_EQ(st.second.count, o.count);
        EXPECT_EQ(st.second.first, o.first);
        EXPECT_EQ(st.second.last, o.last);
    }
    ASSERT_EQ(a.events.size(), b.events.size());
    for (size_t i = 0; i < a.events.size(); i++) {
        EXPECT_EQ(a.events[i].kind, b.events[i].kind);
        EXPECT_EQ(a.events[i].start, b.events[i].start);
        EXPECT_EQ(a.events[i].end, b.events[i].end);
        EXPECT_EQ(a.events[i].status, b.events[i].status);
        EXPECT_EQ(a.events[i].detail, b.events[i].detail);
    }
}

TEST(Report, ReadsBackWhatWasWritten)
{
    client_report back;
    ASSERT_TRUE(stress::parse_report(stress::report_json(sample()), &back));
    expect_same(sample(), back);
}

TEST(Report, ACutShortReportIsNoReport)
{
    const std::string text = stress::report_json(sample());
    client_report back;
    back.calls = 99;
    for (size_t cut : {size_t(0), size_t(1), text.size() / 2, text.size() - 2}) {
        EXPECT_FALSE(stress::parse_report(text.substr(0, cut), &back)) << cut;
        EXPECT_EQ(back.calls, 99);   // left as it was
    }
}

TEST(Report, AReportWithoutEveryFieldOrWithAnUnknownKindIsRefused)
{
    std::string text = stress::report_json(sample());
    client_report back;
    std::string no_calls = text;
    no_calls.replace(no_calls.find("\"calls\""), 7, "\"kalls\"");
    EXPECT_FALSE(stress::parse_report(no_calls, &back));
    std::string odd_kind = text;
    odd_kind.replace(odd_kind.find("\"timeout\""), 9, "\"tmeout\"");
    EXPECT_FALSE(stress::parse_report(odd_kind, &back));
}

TEST(Report, ThreadsAddUpToTheProcess)
{
    client_report process;
    process.handles_before = 40;
    process.hung_threads = 1;
    client_report a, b;
    a.calls = 10, a.failures = 1, a.clean_tail = 7, a.slowest_ms = 3;
    a.statuses[258].add(100, 1100);
    a.events.push_back(event{event_kind::timeout, 100, 1100, 258, "x"});
    b.calls = 5, b.checks = 2, b.clean_tail = 2, b.slowest_ms = 9, b.handles_before = 99;
    b.statuses[258].add(50, 1050);
    stress::merge_report(process, a);
    stress::merge_report(process, b);
    EXPECT_EQ(process.calls, 15);
    EXPECT_EQ(process.failures, 1);
    EXPECT_EQ(process.checks, 2);
    EXPECT_EQ(process.clean_tail, 2);     // the thread with the shortest clean tail
    EXPECT_EQ(process.slowest_ms, 9);
    EXPECT_EQ(process.handles_before, 40);   // the process's own
    EXPECT_EQ(process.hung_threads, 1);
    EXPECT_EQ(process.statuses[258].count, 2);
    EXPECT_EQ(process.statuses[258].first, 50);
    EXPECT_EQ(process.statuses[258].last, 1100);
    EXPECT_EQ(process.events.size(), 1u);
}

} // namespace
