// Client reports (report.h): what a client writes is what the orchestrator
// reads back, a report cut short is no report, and a process's threads add
// up to one report. No library, no Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "report.h"

namespace {

using stress::client_report;
using stress::event;
using stress::event_kind;

// The times need full double precision: 1e9 + 0.125 has thirteen significant digits, so a writer
// that printed six would lose the fraction and expect_same would notice. The fractions are sums of
// powers of two, which a double holds exactly, so exact comparison after a round trip is fair.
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
    // Two calls under one status, the second starting and ending later, so that first, last,
    // first_end and last_start are four different numbers and none can be swapped for another
    // unnoticed.
    r.statuses[258].add(1e9 + 0.125, 1e9 + 1000.5);
    r.statuses[258].add(1e9 + 2000, 1e9 + 3000);
    r.statuses[1000100].add(5, 6);
    r.events.push_back(event{event_kind::timeout, 1e9 + 0.125, 1e9 + 1000.5, 258, "Q4GetPosition"});
    // The quotes, blanks and equals signs in the detail check that the writer escapes text and the
    // parser undoes it.
    r.events.push_back(event{event_kind::mismatch, 7, 8, 0, "Q4Position want=1 got=2 \"quoted\""});
    r.events.push_back(event{event_kind::abandoned, 5, 6, 1000100, "NQ7SetPosition"});
    return r;
}

// EXPECT lets the comparison go on, so one run lists every field that differs. A failed ASSERT
// leaves only this helper, not the test that called it.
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
    // Must hold before the loop: with equal sizes a missing status still makes at() throw, but an
    // extra one in `b` would go unseen.
    ASSERT_EQ(a.statuses.size(), b.statuses.size());
    for (const auto &st : a.statuses) {
        const stress::status_span &o = b.statuses.at(st.first);
        EXPECT_EQ(st.second.count, o.count);
        EXPECT_EQ(st.second.first, o.first);
        EXPECT_EQ(st.second.last, o.last);
        EXPECT_EQ(st.second.first_end, o.first_end);
        EXPECT_EQ(st.second.last_start, o.last_start);
    }
    // Guards the indexing below, which would run past the end of a shorter `b.events`.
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
    // A marker that differs from the sample's 1234: a parser that stored fields before it noticed
    // the cut would overwrite it.
    back.calls = 99;
    // The cuts leave nothing, one character, half the text, and all but the last two characters;
    // the last one shows that nearly complete is still refused.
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
    // Both names are seven characters with their quotes, so the text stays well formed and only
    // the field name is wrong. If the writer stopped using this name, find would give npos and
    // replace would throw, so the test cannot pass by accident.
    no_calls.replace(no_calls.find("\"calls\""), 7, "\"kalls\"");
    EXPECT_FALSE(stress::parse_report(no_calls, &back));
    std::string odd_kind = text;
    // Only the first event's kind is spoilt; one unknown kind is enough to refuse the whole
    // report.
    odd_kind.replace(odd_kind.find("\"timeout\""), 9, "\"tmeout\"");
    EXPECT_FALSE(stress::parse_report(odd_kind, &back));
}

TEST(Report, ThreadsAddUpToTheProcess)
{
    // `process` holds what is known per process, and each thread's report is merged into it in
    // turn. Its clean_tail is left unset here, and that starting value must not count as the
    // shortest tail.
    client_report process;
    process.handles_before = 40;
    process.hung_threads = 1;
    client_report a, b;
    a.calls = 10, a.failures = 1, a.clean_tail = 7, a.slowest_ms = 3;
    a.statuses[258].add(100, 1100);
    a.events.push_back(event{event_kind::timeout, 100, 1100, 258, "x"});
    // handles_before is set to 99 only to show that the merge ignores a thread's value.
    b.calls = 5, b.checks = 2, b.clean_tail = 2, b.slowest_ms = 9, b.handles_before = 99;
    // This call starts and ends before the one in `a`: 50 to 1050 against 100 to 1100. The merged
    // span must therefore take first and first_end from `b` but last and last_start from `a`,
    // which copying either span whole would get wrong.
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
    EXPECT_EQ(process.statuses[258].first_end, 1050);   // the call that ended first
    EXPECT_EQ(process.statuses[258].last_start, 100);   // the call that began last
    EXPECT_EQ(process.events.size(), 1u);
}

// ---- Requests: what a client notes it sent, what the server's trace shows ---

struct trace_line_case {
    const char *name;
    const char *line;
    const char *key;   // NULL: not a request line
};

class TraceLine : public ::testing::TestWithParam<trace_line_case> {};

TEST_P(TraceLine, IsReadAsTheRequestAClientNotes)
{
    const trace_line_case &c = GetParam();
    // If trace_request returned true without storing a key, this text would remain and the
    // comparison below would fail.
    std::string key = "untouched";
    EXPECT_EQ(stress::trace_request(c.line, &key), c.key != nullptr);
    if (c.key) {
        EXPECT_EQ(key, c.key);
    }
}

// A key is the number in parentheses, a colon, the req= words, and, where bytes= is present,
// another colon and the hex. The two registration rows use client= instead, read as a signed
// 32-bit number: 0x10000000 is 268435456, and 0xfff00000 is 4293918720 - 4294967296 = -1048576.
// The lambda names each test after its row, so row names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Rows, TraceLine, ::testing::Values(
    trace_line_case{"a_set", "3.250117 client=- Q4SetPosition(29) req=3,-8388607 result=0 reply= msg=\"\"\r\n",
                    "29:3,-8388607"},
    trace_line_case{"a_get", "3.250200 client=- Q4GetPosition(28) req=3 result=0 reply=12 msg=\"\"", "28:3"},
    trace_line_case{"a_call_that_sends_no_word", "0.1 client=- GetNumberOfDevices(6) req= result=80 reply= msg=\"n\"",
                    "6:"},
    trace_line_case{"a_raw_call_with_its_bytes",
                    "1.000001 client=- Mcommand(13) req=3,3 bytes=0a1bff result=0 reply= raw=0a1bff msg=\"\"",
                    "13:3,3:0a1bff"},
    trace_line_case{"a_late_answer", "9.5 client=- Q4GetMode(24) req=7 result=0 reply=0 msg=\"\" fault=delay:3500",
                    "24:7"},
    trace_line_case{"a_code_no_call_sends", "2.0 client=- unknown(0) req=80,1 result=3000 reply= msg=\"x\"", "0:80,1"},
    // The client identifier, whatever the caption says.
    trace_line_case{"a_register", "0.5 client=0x10000000 Register(50000) caption=\" req=1,2 bytes=ff\" result=0",
                    "50000:268435456"},
    trace_line_case{"an_unregister_of_a_high_address", "0.9 client=0xfff00000 Unregister(50001) result=0",
                    "50001:-1048576"},
    trace_line_case{"a_skipped_setting", "4.1 skip seq=17", nullptr},
    trace_line_case{"a_voided_request", "4.1 void seq=18", nullptr},
    trace_line_case{"the_adoption", "0.0 adopt objects=KOB32FileMap created=- marker=abandoned owner=0 epoch=2",
                    nullptr},
    trace_line_case{"a_control_request", "0.3 control fault delay Q4GetMode:3500 ok", nullptr},
    trace_line_case{"a_line_cut_short", "7.2 client=- Q4SetPos", nullptr},
    trace_line_case{"words_that_are_not_numbers", "7.2 client=- Q4SetPosition(29) req=3,x result=0", nullptr}),
    [](const ::testing::TestParamInfo<trace_line_case> &i) { return std::string(i.param.name); });

TEST(Requests, AClientsKeysAreTheTracesKeys)
{
    // 0x0a checks that a leading zero is kept; without it the hex would read a1bff and match no
    // trace line.
    const uint8_t bytes[] = {0x0a, 0x1b, 0xff};
    // These three strings also stand in the rows above. Both sides are matched as text, so a
    // change of format has to be made in request_key and trace_request together.
    EXPECT_EQ(stress::request_key(29, {3, -8388607}), "29:3,-8388607");
    EXPECT_EQ(stress::request_key(6, {}), "6:");
    EXPECT_EQ(stress::request_key(13, {3, 3}, bytes, 3), "13:3,3:0a1bff");
}

TEST(Requests, WhatWasSentReadsBackAndACutShortRecordIsNone)
{
    stress::sent_tally t;
    t["29:3,100"] = {1, 1};
    t["28:3"] = {5, 4};
    t["50000:268435456"] = {1, 0};
    std::string path = ::testing::TempDir() + "sent_record.txt";
    ASSERT_TRUE(stress::write_sent(path, t));
    stress::sent_tally back;
    // The file adds 5 sent and 4 ok to these, giving the 7 and 6 expected below, and the shared
    // key keeps the size at three.
    back["28:3"] = {2, 2};   // another client's, added to
    ASSERT_TRUE(stress::read_sent(path, &back));
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back["28:3"].sent, 7);
    EXPECT_EQ(back["28:3"].ok, 6);
    EXPECT_EQ(back["29:3,100"].ok, 1);

    std::string text;
    {
        // The inner blocks close each stream before the next step: the reader before the file is
        // truncated, and the writer, which flushes on closing, before read_sent opens it.
        std::ifstream f(path);
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    {
        std::ofstream f(path, std::ios::trunc);
        f << text.substr(0, text.size() - 4);   // its writer killed before the end
    }
    stress::sent_tally cut;
    EXPECT_FALSE(stress::read_sent(path, &cut));
    // A refused record must add nothing, not even the entries that stood whole before the cut.
    EXPECT_TRUE(cut.empty());
    EXPECT_FALSE(stress::read_sent(path + ".missing", &cut));
    std::remove(path.c_str());
}

} // namespace
