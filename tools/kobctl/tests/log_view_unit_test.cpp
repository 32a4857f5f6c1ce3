// kobctl log show and log stats without Wine: a small log of the shapes the
// library writes (a load, answers, a question, a reply that came too late,
// a lock that was not had, a refusal, raw bytes, GetLastErrorText, a day
// boundary, an unload, a load that failed) read, filtered, shown and counted.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "log_view.h"

namespace {

using kobctl::log_filter;
using kobctl::log_set;
using kobctl::log_source;

const char *const LINES[] = {
    // 0
    R"L({"kob_log":1,"ev":"load","session":"288-1","seq":0,"time":"2026-12-19T23:59:59.100000Z","mono_us":100,"pid":288,"tid":292,"ok":true,"library":"Z:\\bin\\KOBDrv32.dll","version":"5.08","bits":32,"program":"Z:\\bin\\app.exe","call":"Register","code":50000,"lock":"ok","before":"idle","request":"answered","sent_seq":1,"ack":0,"req":[1689255936],"caption":"app.exe","lock_us":15,"reply_us":113,"total_us":198})L",
    // 1
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":1,"time":"2026-12-19T23:59:59.200000Z","mono_us":200,"pid":288,"tid":292,"call":"Q4GetPosition","code":28,"args":[1],"lock":"ok","before":"idle","request":"answered","sent_seq":2,"ack":0,"req":[1],"status":0,"reply":[500],"lock_us":59,"reply_us":67,"total_us":183})L",
    // 2
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":2,"time":"2026-12-19T23:59:59.300000Z","mono_us":300,"pid":288,"tid":292,"call":"Q4GetPosition","code":28,"args":[9],"lock":"ok","before":"idle","request":"answered","sent_seq":3,"ack":0,"req":[9],"status":3002,"reply":[0],"lock_us":57,"reply_us":72,"total_us":177,"text":"no device at address 9 (Q4GetPosition)"})L",
    // 3: a question answered 0 (not a failure) and one whose exchange failed
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":3,"time":"2026-12-19T23:59:59.400000Z","mono_us":400,"pid":288,"tid":292,"call":"IsInitialized","code":3,"args":[],"lock":"ok","before":"idle","request":"answered","sent_seq":4,"ack":0,"req":[],"status":0,"lock_us":58,"reply_us":72,"total_us":186,"text":"bus not initialised"})L",
    // 4
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":4,"time":"2026-12-20T00:00:00.500000Z","mono_us":500,"pid":288,"tid":292,"call":"GetBusyStatus","code":11,"args":[],"lock":"ok","before":"idle","request":"owed","sent_seq":5,"ack":258,"req":[],"status":258,"lock_us":40,"reply_us":1000100,"total_us":1000200,"text":"Wait for acknowledge timed out"})L",
    // 5: the lock was not had
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":5,"time":"2026-12-20T00:00:01.600000Z","mono_us":600,"pid":288,"tid":300,"call":"NQ7GetCMR","code":96,"args":[5,2],"lock":"timeout","request":"not_sent","why":"lock","status":1000100,"lock_us":1000003,"total_us":1000010,"text":"Time-out waiting for the bus lock"})L",
    // 6: refused before the lock (not timed)
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":6,"time":"2026-12-20T00:00:01.700000Z","mono_us":700,"pid":288,"tid":292,"call":"NQ7GetPosition","code":84,"args":[5,7],"request":"not_sent","why":"refused","status":13002,"total_us":0,"text":"function NQ7GetPosition \nCommand aborted, channel out of range"})L",
    // 7: raw bytes, a late reply taken first
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":7,"time":"2026-12-20T00:00:01.800000Z","mono_us":800,"pid":288,"tid":292,"call":"Mcommand","code":13,"args":[2,4],"lock":"ok","before":"late","before_seq":5,"request":"answered","sent_seq":6,"ack":0,"req":[2,4],"req_bytes":"1001","status":0,"reply_bytes":"10010000","lock_us":56,"before_us":12,"reply_us":69,"total_us":179})L",
    // 8: 8-bit text with a comma, a quote and a line break
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":8,"time":"2026-12-20T00:00:01.900000Z","mono_us":900,"pid":288,"tid":292,"call":"GetLastErrorText","code":0,"args":[],"request":"none","status":0,"total_us":0,"text":"KOBDrv32.DLL version 5.08 \nd\u00e9j\u00e0 \"vu\", twice"})L",
    // 9
    R"L({"kob_log":1,"ev":"call","session":"288-1","seq":9,"time":"2026-12-20T00:00:02.000000Z","mono_us":1000,"pid":288,"tid":292,"call":"GetAllDeviceInfo","code":16,"args":[4],"lock":"ok","before":"idle","request":"answered","sent_seq":7,"ack":0,"req":[4],"status":0,"reply":[3,900,30001,768,5,6,7,8],"lock_us":50,"reply_us":70,"total_us":190})L",
    // 10
    R"L({"kob_log":1,"ev":"unload","session":"288-1","seq":10,"time":"2026-12-20T00:00:02.100000Z","mono_us":1100,"pid":288,"tid":292,"call":"Unregister","code":50001,"lock":"ok","before":"idle","request":"answered","sent_seq":8,"ack":0,"req":[1689255936],"lock_us":55,"reply_us":94,"total_us":204})L",
    // 11
    R"L({"kob_log":1,"ev":"load","session":"400-2","seq":0,"time":"2026-12-20T00:00:03.000000Z","mono_us":1200,"pid":400,"tid":404,"ok":false,"library":"K.dll","version":"5.08","bits":64,"program":"b.exe","why":"the server did not announce itself in time"})L",
};
const size_t LINE_COUNT = sizeof LINES / sizeof LINES[0];

// Takes the half-open range from..to, so log_text(0, 2) and log_text(2, 5) join without a gap or a
// repeat. Each line gets its newline here, since LINES holds none.
std::string log_text(size_t from = 0, size_t to = LINE_COUNT)
{
    std::string s;
    for (size_t i = from; i < to; i++)
        s += std::string(LINES[i]) + "\n";
    return s;
}

// Reads the whole log as one file, so that an index into set.lines is the same index into LINES.
// The checks are EXPECT, because gtest's ASSERT can't be used in a function that returns a value.
log_set fixture()
{
    log_set set;
    std::string error;
    EXPECT_TRUE(kobctl::read_logs({{"app.log", log_text()}}, set, &error)) << error;
    EXPECT_EQ(LINE_COUNT, set.lines.size());
    return set;
}

// The seq of the kept lines, with the session's pid for the second session.
std::vector<uint64_t> seqs(const log_set &set, const std::vector<size_t> &rows)
{
    std::vector<uint64_t> r;
    for (size_t i : rows)
        r.push_back(set.lines[i].pid == 400 ? 100 + set.lines[i].seq : set.lines[i].seq);
    return r;
}

// ---- The files ---------------------------------------------------------------

struct order_case {
    const char *name;
    std::vector<std::string> given;
    // Positions in given, in the order the files are to be read. For x.log, a.log, b.log, a.log.1
    // it is 0, 3, 1, 2: a.log.1 moves to just before a.log, and the others keep their order.
    std::vector<size_t> order;
};

class FileOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(FileOrder, RotatedFileGoesBeforeItsFile)
{
    EXPECT_EQ(kobctl::log_file_order(GetParam().given), GetParam().order);
}

// The last argument makes the row's name part of the test's name, so the names keep to letters,
// digits and underscores, and no two rows may share one.
INSTANTIATE_TEST_SUITE_P(Rows, FileOrder, ::testing::Values(
    order_case{"as_given", {"b.log", "a.log"}, {0, 1}},
    order_case{"rotated_first_already", {"a.log.1", "a.log"}, {0, 1}},
    order_case{"glob_order_turned", {"a.log", "a.log.1"}, {1, 0}},
    order_case{"turned_with_others_around", {"x.log", "a.log", "b.log", "a.log.1"}, {0, 3, 1, 2}},
    order_case{"rotated_alone", {"a.log.1", "b.log"}, {0, 1}},
    order_case{"two_pairs_by_glob", {"a.log", "a.log.1", "b.log", "b.log.1"}, {1, 0, 3, 2}},
    order_case{"standard_input", {"-", "a.log"}, {0, 1}}),
    [](const ::testing::TestParamInfo<order_case> &i) { return std::string(i.param.name); });

TEST(ReadLogs, LinesOfEveryFileInOrderWithTheirOwnText)
{
    log_set set;
    std::string error;
    // A writer that ended between taking its place and writing leaves NUL
    // bytes: skipped, and the line after them is whole.
    std::string gap(40, '\0');
    ASSERT_TRUE(kobctl::read_logs({{"app.log", log_text(5, 7)}, {"app.log.1", log_text(0, 2) + gap + log_text(2, 5)}},
                                  set, &error))
        << error;
    EXPECT_EQ(set.files, (std::vector<std::string>{"app.log.1", "app.log"}));
    EXPECT_EQ(seqs(set, {0, 1, 2, 3, 4, 5, 6}), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // For each line the index of its file in set.files, after the reordering: five lines from
    // app.log.1, then two from app.log.
    EXPECT_EQ(set.file_of, (std::vector<size_t>{0, 0, 0, 0, 0, 1, 1}));
    ASSERT_EQ(set.texts.size(), set.lines.size());
    for (size_t i = 0; i < set.texts.size(); i++)
        EXPECT_EQ(set.texts[i], LINES[i]) << "line " << i << " as it stands in the file";
}

struct bad_log_case {
    const char *name;
    std::vector<log_source> sources;
    const char *error;
};

class BadLogs : public ::testing::TestWithParam<bad_log_case> {};

TEST_P(BadLogs, AreRefusedWithFileAndLine)
{
    log_set set;
    std::string error;
    EXPECT_FALSE(kobctl::read_logs(GetParam().sources, set, &error));
    // The whole message is compared, so a change of wording in read_logs has to be made in the
    // rows below as well.
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadLogs, ::testing::Values(
    bad_log_case{"not_json_in_the_second_file", {{"a.log", log_text(0, 2)}, {"b.log", log_text(0, 2) + "\n{oops\n"}},
                 "b.log: line 4: not JSON"},
    bad_log_case{"standard_input_by_name", {{"-", "{\"kob_log\":2,\"ev\":\"call\"}\n"}},
                 "standard input: line 1: a log of format 2, newer than this program reads (1)"},
    bad_log_case{"a_bus_file", {{"rig.bus", "# KOB bus\nQ4 1 400 10001 1.0\n"}}, "rig.bus: line 1: not JSON"},
    bad_log_case{"a_simulator_trace", {{"t.json", "{\"kob_trace\":1,\"ev\":\"exchange\"}\n"}},
                 "t.json: line 1: a line of a simulator's trace, not of a call log"}),
    [](const ::testing::TestParamInfo<bad_log_case> &i) { return std::string(i.param.name); });

// ---- Which lines ---------------------------------------------------------------

struct filter_case {
    const char *name;
    log_filter filter;
    // Written as seqs() gives them, so 100 stands for the failed load of the second session.
    std::vector<uint64_t> kept;
};

class Filter : public ::testing::TestWithParam<filter_case> {};

TEST_P(Filter, KeepsTheLinesAsked)
{
    log_set set = fixture();
    // log_select answers with indices into set.lines, which seqs() turns into the numbers of the
    // rows.
    EXPECT_EQ(seqs(set, kobctl::log_select(set, GetParam().filter)), GetParam().kept);
}

// This helper and the three after it set what they are named for and leave the rest of the filter
// at its defaults, which ask for nothing.
log_filter calls(std::vector<std::string> c)
{
    log_filter f;
    f.calls = c;
    return f;
}

log_filter devices(std::vector<int32_t> d, bool failed = false)
{
    log_filter f;
    f.devices = d;
    f.failed = failed;
    return f;
}

log_filter statuses(std::vector<int32_t> s)
{
    log_filter f;
    f.statuses = s;
    return f;
}

log_filter failed()
{
    log_filter f;
    f.failed = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Rows, Filter, ::testing::Values(
    filter_case{"nothing_keeps_everything", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}},
    filter_case{"one_export", calls({"Q4GetPosition"}), {1, 2}},
    filter_case{"two_exports", calls({"Mcommand", "IsInitialized"}), {3, 7}},
    filter_case{"load_and_unload_by_their_calls", calls({"Register", "Unregister"}), {0, 10}},
    // The first argument of device calls only: Mcommand's 2 is a size, not a device.
    filter_case{"a_device", devices({9}), {2}},
    filter_case{"device_of_an_nq7_channel_call", devices({5}), {5, 6}},
    filter_case{"a_size_is_no_device", devices({2}), {}},
    filter_case{"devices_or", devices({1, 4}), {1, 9}},
    filter_case{"device_and_failed", devices({1, 9}, true), {2}},
    filter_case{"a_status", statuses({258}), {4}},
    filter_case{"a_question_answer_is_a_status_too", statuses({0}), {1, 3, 7, 8, 9}},
    filter_case{"statuses_or", statuses({3002, 13002}), {2, 6}},
    // IsInitialized's 0 is its answer; GetBusyStatus's 258 is its exchange
    // failing; the load of session 400 failed.
    filter_case{"failed", failed(), {2, 4, 5, 6, 100}}),
    [](const ::testing::TestParamInfo<filter_case> &i) { return std::string(i.param.name); });

// The lookup gives back the name in the export list's spelling, which is how the log has it. An
// unknown name, here one with a letter missing, gives an empty string.
TEST(Filter, CallNamesInAnyCaseAndOnlyKnownOnes)
{
    EXPECT_EQ(kobctl::log_call_name("nq7getcmr"), "NQ7GetCMR");
    EXPECT_EQ(kobctl::log_call_name("UNREGISTER"), "Unregister");
    EXPECT_EQ(kobctl::log_call_name("Q4GetPositon"), "");
    EXPECT_EQ(kobctl::log_call_names().size(), 57u) << "the 55 exports, Register and Unregister";
}

// ---- log show ------------------------------------------------------------------------

struct result_case {
    // Index into LINES and equally into the lines of fixture().
    size_t line;
    const char *args, *result;
};

class Row : public ::testing::TestWithParam<result_case> {};

TEST_P(Row, ArgumentsAndResultInShort)
{
    log_set set = fixture();
    const kob::log_line &l = set.lines[GetParam().line];
    EXPECT_EQ(kobctl::log_args_text(l), GetParam().args) << LINES[GetParam().line];
    EXPECT_EQ(kobctl::log_result_text(l), GetParam().result) << LINES[GetParam().line];
}

INSTANTIATE_TEST_SUITE_P(Rows, Row, ::testing::Values(
    result_case{0, "", "app.exe with KOBDrv32.dll 5.08 (32-bit)"},
    result_case{1, "1", "position=500"},
    result_case{2, "9", "no device at address 9 (Q4GetPosition)"},
    result_case{3, "", "answer=0"},
    result_case{4, "", "owed: Wait for acknowledge timed out"},
    result_case{5, "5, 2", "not sent (lock): Time-out waiting for the bus lock"},
    result_case{6, "5, 7", "not sent (refused): function NQ7GetPosition; Command aborted, channel out of range"},
    result_case{7, "2, 4 [10 01]", "reply=[10 01 00 00]  [before: late 12us]"},
    result_case{8, "", "text: d\u00e9j\u00e0 \"vu\", twice"},
    // The reply words in the order of their offsets: info8 sits at 24.
    result_case{9, "4", "info1=3 info2=900 info3=30001 info4=768 info8=5 info5=6 info6=7 info7=8"},
    result_case{10, "", ""},
    result_case{11, "", "load failed: the server did not announce itself in time"}));

TEST(Row, ManyBytesAreCutShortWithTheirCount)
{
    // Built by hand, because no line of the fixture has that many bytes. Each has_ flag has to be
    // set along with its field, as it tells a field that is there from one that is absent.
    kob::log_line l;
    l.ev = "call";
    l.call = "Mcommand";
    l.args = {20, 0};
    l.has_req_bytes = true;
    for (int i = 0; i < 20; i++)
        l.req_bytes.push_back((uint8_t)i);
    EXPECT_EQ(kobctl::log_args_text(l), "20, 0 [00 01 02 03 04 05 06 07 ... (20 bytes)]");
    // A line too long for the log: what is left of it, and that it was cut.
    l.has_status = true;
    l.status = 3004;
    l.request = "answered";
    l.has_text = true;
    l.text = "a message cut sh";
    l.cut = true;
    // The cut text is shown as far as it goes, with the mark after it, so that nobody takes it for
    // the whole message.
    EXPECT_EQ(kobctl::log_result_text(l), "a message cut sh [line cut]");
}

TEST(Table, ColumnsLineUpAndTheDateIsSaidWhenItChanges)
{
    log_set set = fixture();
    std::vector<size_t> rows;
    for (size_t i = 0; i < set.lines.size(); i++)
        rows.push_back(i);
    std::vector<std::string> t = kobctl::log_table(set, rows);
    ASSERT_EQ(t.size(), 1 + 2 + LINE_COUNT) << "header, two dates, one line each";
    EXPECT_EQ(t[1], "-- 2026-12-19 --");
    EXPECT_EQ(t[6], "-- 2026-12-20 --");
    // Every row's status ends under the header's STATUS, its total under TOTAL.
    const std::string &head = t[0];
    // The columns are right-aligned, so what counts is where the header's word ends: its start
    // plus its length, 6 for STATUS and 5 for TOTAL.
    size_t status_end = head.find("STATUS") + 6, total_end = head.find("TOTAL") + 5;
    ASSERT_NE(head.find("TIME (UTC)"), std::string::npos);
    // time is the beginning of the row, up to and including the call. An empty status is not
    // checked. A total of "-" is expected both for a call written with 0 because it was not timed
    // (row 9) and for a line without a total (row 14).
    struct expected {
        size_t row;
        const char *time, *status, *total;
    } rows_seen[] = {
        {2, "23:59:59.100000  288/292  load", "", "198us"},
        {3, "23:59:59.200000  288/292  Q4GetPosition", "0", "183us"},
        {7, "00:00:00.500000  288/292  GetBusyStatus", "258", "1.00s"},
        {8, "00:00:01.600000  288/300  NQ7GetCMR", "1000100", "1.00s"},
        {9, "00:00:01.700000  288/292  NQ7GetPosition", "13002", "-"},
        {12, "00:00:02.000000  288/292  GetAllDeviceInfo", "0", "190us"},
        {14, "00:00:03.000000  400/404  load", "", "-"},
    };
    for (const expected &e : rows_seen) {
        const std::string &line = t[e.row];
        // rfind with position 0 looks at the start of the line alone, so this asks whether the row
        // begins with that text.
        EXPECT_EQ(line.rfind(e.time, 0), 0u) << line;
        if (*e.status) {
            // The row is cut at the column's end, and the last characters of what is left must be
            // the status. This also holds for 1000100, which with 7 digits starts one place to the
            // left of the header's word.
            std::string before_end = line.substr(0, status_end);
            EXPECT_EQ(before_end.substr(before_end.size() - strlen(e.status)), e.status) << line;
            // Without the blank behind it, a longer number that merely has these digits at the
            // column's end would pass too.
            EXPECT_EQ(line[status_end], ' ') << line;
        }
        // The result column may hold UTF-8; the columns before it are ASCII.
        std::string before_total = line.substr(0, total_end);
        // The same cut for the total. The offset comes from the header and counts bytes.
        EXPECT_EQ(before_total.substr(before_total.size() - strlen(e.total)), e.total) << line;
    }
    // The result starts under RESULT, 8-bit text as UTF-8.
    EXPECT_EQ(t[11].substr(head.find("RESULT")), "text: d\u00e9j\u00e0 \"vu\", twice");
    EXPECT_EQ(t[10].substr(head.find("RESULT")), "reply=[10 01 00 00]  [before: late 12us]");
}

TEST(Table, NothingKeptIsTheHeaderAlone)
{
    log_set set = fixture();
    // No rows means no dates either: a date row comes with the first line of its day.
    std::vector<std::string> t = kobctl::log_table(set, {});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("TIME (UTC)", 0), 0u);
}

struct duration_case {
    uint64_t us;
    const char *text;
};

class Duration : public ::testing::TestWithParam<duration_case> {};

TEST_P(Duration, Short)
{
    EXPECT_EQ(kobctl::log_duration(GetParam().us), GetParam().text);
}

// The unit changes at 1000 us and at 1000000 us, and the rows stand on both sides of each limit:
// whole microseconds, then milliseconds with one decimal, then seconds with two. There is no
// larger unit, so a day is 86400.00s. The values with a remainder lie just below the next half
// step (3504999 is under 3.505 s), so rounding and cutting off give the same text.
INSTANTIATE_TEST_SUITE_P(Rows, Duration, ::testing::Values(
    duration_case{0, "0us"}, duration_case{999, "999us"}, duration_case{1000, "1.0ms"},
    duration_case{313449, "313.4ms"}, duration_case{999949, "999.9ms"}, duration_case{1000000, "1.00s"},
    duration_case{3504999, "3.50s"}, duration_case{86400000000ull, "86400.00s"}));

// A CSV line split into its cells (RFC 4180 quoting).
std::vector<std::string> csv_cells(const std::string &line)
{
    // Starts with one empty cell, to which the characters are added. A comma opens the next, so a
    // line has one cell more than it has separating commas, and empty cells at the end are
    // counted.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // A doubled quote inside a quoted cell stands for one quote, and i steps over the second.
        // This has to be tested before the plain quote below, which would otherwise take the pair
        // for the end of the cell and a new start.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            i++;
        } else if (c == '"') {
            // The quote itself isn't kept. While quoted is set, commas and line breaks go into the
            // cell like other characters.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

struct csv_case {
    size_t line;
    std::vector<std::pair<std::string, std::string>> cells;   // column, its value ("" empty)
};

class Csv : public ::testing::TestWithParam<csv_case> {};

TEST_P(Csv, OneColumnPerField)
{
    log_set set = fixture();
    std::vector<std::string> header = csv_cells(kobctl::log_csv_header());
    std::vector<std::string> row = csv_cells(kobctl::log_csv_row(set.lines[GetParam().line]));
    // Has to hold before the cells are looked up, because a column's position in the header is
    // used as the index into the row.
    ASSERT_EQ(row.size(), header.size()) << kobctl::log_csv_row(set.lines[GetParam().line]);
    for (const auto &[column, value] : GetParam().cells) {
        // Columns are found by name, so these rows don't depend on the order of the columns.
        auto at = std::find(header.begin(), header.end(), column);
        ASSERT_NE(at, header.end()) << column;
        EXPECT_EQ(row[(size_t)(at - header.begin())], value) << column << " of line " << GetParam().line;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Csv, ::testing::Values(
    csv_case{0, {{"time", "2026-12-19T23:59:59.100000Z"}, {"ev", "load"}, {"call", "Register"}, {"code", "50000"},
                 {"args", ""}, {"status", ""}, {"ok", "true"}, {"library", "Z:\\bin\\KOBDrv32.dll"}, {"bits", "32"},
                 {"caption", "app.exe"}, {"req", "1689255936"}, {"before_seq", ""}, {"cut", ""}}},
    csv_case{1, {{"args", "1"}, {"status", "0"}, {"reply", "500"}, {"sent_seq", "2"}, {"ack", "0"},
                 {"lock_us", "59"}, {"reply_us", "67"}, {"total_us", "183"}, {"text", ""}, {"ok", ""}}},
    csv_case{5, {{"args", "5 2"}, {"lock", "timeout"}, {"request", "not_sent"}, {"why", "lock"}, {"before", ""},
                 {"sent_seq", ""}, {"ack", ""}, {"reply_us", ""}, {"lock_us", "1000003"}, {"status", "1000100"}}},
    csv_case{7, {{"before", "late"}, {"before_seq", "5"}, {"before_us", "12"}, {"req_bytes", "1001"},
                 {"reply_bytes", "10010000"}, {"reply", ""}}},
    // Quotes, commas and a line break inside one quoted cell; 8-bit bytes as UTF-8.
    csv_case{8, {{"text", "KOBDrv32.DLL version 5.08 \nd\u00e9j\u00e0 \"vu\", twice"}, {"request", "none"}}},
    csv_case{11, {{"ev", "load"}, {"ok", "false"}, {"why", "the server did not announce itself in time"},
                  {"call", ""}, {"total_us", ""}, {"program", "b.exe"}, {"bits", "64"}}}));

TEST(Csv, HeaderNamesEveryFieldOnce)
{
    std::vector<std::string> header = csv_cells(kobctl::log_csv_header());
    // Sorting brings equal names next to each other for adjacent_find, and binary_search below
    // needs the order as well.
    std::sort(header.begin(), header.end());
    EXPECT_EQ(std::adjacent_find(header.begin(), header.end()), header.end());
    for (const char *field : {"time", "pid", "tid", "call", "args", "status", "reply", "text", "lock_us", "reply_us",
                              "total_us", "session", "seq", "mono_us"})
        EXPECT_TRUE(std::binary_search(header.begin(), header.end(), field)) << field;
}

// ---- log stats -----------------------------------------------------------------------

struct percentile_case {
    const char *name;
    std::vector<uint64_t> values;
    // The value expected at each rank. Nearest rank takes the value at place p/100 * n, rounded up
    // and counted from 1, in the sorted list, so each result is a value that occurs and not one
    // between two.
    uint64_t p50, p90, p99, max;
};

class Percentiles : public ::testing::TestWithParam<percentile_case> {};

TEST_P(Percentiles, ByNearestRank)
{
    const percentile_case &c = GetParam();
    kobctl::log_latency l = kobctl::log_percentiles(c.values);
    EXPECT_EQ(l.count, c.values.size());
    EXPECT_EQ((std::vector<uint64_t>{l.p50, l.p90, l.p99, l.max}), (std::vector<uint64_t>{c.p50, c.p90, c.p99, c.max}));
}

// With the values 1 to n, the value at a rank is the rank itself, so the expected numbers can be
// read as ranks. The reversed list shows that log_percentiles doesn't count on sorted input.
std::vector<uint64_t> one_to(uint64_t n, bool reversed)
{
    std::vector<uint64_t> v;
    for (uint64_t i = 1; i <= n; i++)
        v.push_back(reversed ? n + 1 - i : i);
    return v;
}

// With two values p50 is rank 1 and p90 is rank 1.8, rounded up to 2. With 1001 the ranks 500.5,
// 900.9 and 990.99 become 501, 901 and 991. With 19 fast calls and a slow one, p90 is rank 18 and
// still 100, but p99 is rank 19.8, so 20, the slow call.
INSTANTIATE_TEST_SUITE_P(Rows, Percentiles, ::testing::Values(
    percentile_case{"one", {7}, 7, 7, 7, 7},
    percentile_case{"two", {10, 1}, 1, 10, 10, 10},
    percentile_case{"ten_unsorted", {9, 2, 10, 1, 8, 3, 7, 4, 6, 5}, 5, 9, 10, 10},
    percentile_case{"hundred", one_to(100, true), 50, 90, 99, 100},
    percentile_case{"thousand_and_one", one_to(1001, false), 501, 901, 991, 1001},
    percentile_case{"one_slow_call_in_many", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
                                              100, 100, 100, 100, 100, 5000000},
                    100, 100, 5000000, 5000000}),
    [](const ::testing::TestParamInfo<percentile_case> &i) { return std::string(i.param.name); });

TEST(Percentiles, NoneIsNoneNotZero)
{
    kobctl::log_latency l = kobctl::log_percentiles({});
    EXPECT_EQ(l.count, 0u);
    // Row 8 is GetLastErrorText, written with a total of 0 but not timed. Its export is listed,
    // but its times are null in the JSON, so that a reader can't take them for calls of 0 us.
    EXPECT_TRUE(kobctl::log_stats_json(kobctl::log_statistics(fixture(), {8}))["exports"][0]["total_us"].is_null());
}

// The result points into s.exports, so s has to outlive it. An export without a line in the
// selection has no entry and gives nullptr.
const kobctl::log_export_stats *row_of(const kobctl::log_stats &s, const std::string &call)
{
    for (const kobctl::log_export_stats &e : s.exports)
        if (e.call == call)
            return &e;
    return nullptr;
}

TEST(Stats, CallsFailuresAndWaitsPerExport)
{
    log_set set = fixture();
    kobctl::log_stats s = kobctl::log_statistics(set, kobctl::log_select(set, {}));
    EXPECT_EQ(s.lines, LINE_COUNT);
    EXPECT_EQ(s.calls, 9u);
    EXPECT_EQ((std::vector<size_t>{s.loads, s.failed_loads, s.unloads}), (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(s.sessions, (std::vector<std::string>{"288-1", "400-2"}));
    EXPECT_EQ(s.first_time, "2026-12-19T23:59:59.100000Z");
    EXPECT_EQ(s.last_time, "2026-12-20T00:00:03.000000Z");

    // The export list's order, Register and Unregister first.
    std::vector<std::string> order;
    for (const kobctl::log_export_stats &e : s.exports)
        order.push_back(e.call);
    // Exports that don't occur in the log are left out, and the failed load adds no entry, as it
    // names no call.
    EXPECT_EQ(order, (std::vector<std::string>{"Register", "Unregister", "GetLastErrorText", "IsInitialized",
                                               "GetBusyStatus", "Mcommand", "GetAllDeviceInfo", "Q4GetPosition",
                                               "NQ7GetPosition", "NQ7GetCMR"}));
    const kobctl::log_export_stats *q4 = row_of(s, "Q4GetPosition");
    ASSERT_TRUE(q4);
    EXPECT_EQ((std::vector<size_t>{q4->calls, q4->failed, q4->total.count}), (std::vector<size_t>{2, 1, 2}));
    // Two values, 177 and 183: the median by nearest rank is rank 1, the smaller, and not their
    // mean.
    EXPECT_EQ((std::vector<uint64_t>{q4->total.p50, q4->total.max}), (std::vector<uint64_t>{177, 183}));
    // The lock wait of a call that never had the lock counts; its reply wait does not.
    const kobctl::log_export_stats *cmr = row_of(s, "NQ7GetCMR");
    ASSERT_TRUE(cmr);
    EXPECT_EQ((std::vector<size_t>{cmr->lock.count, cmr->reply.count}), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(cmr->lock.max, 1000003u);
    // Written with a total of 0 without being timed: not among the times.
    EXPECT_EQ(row_of(s, "GetLastErrorText")->total.count, 0u);
    EXPECT_EQ(row_of(s, "NQ7GetPosition")->total.count, 0u);
    EXPECT_EQ(s.untimed, 2u);
    // All: every line but the failed load; 9 of them timed, 8 sent.
    EXPECT_EQ((std::vector<size_t>{s.all.calls, s.all.failed, s.all.total.count, s.all.lock.count, s.all.reply.count}),
              (std::vector<size_t>{11, 4, 9, 9, 8}));
    EXPECT_EQ(s.all.total.max, 1000200u);
    // The nine times sorted are 177, 179, 183, 186, 190, 198, 204, 1000010 and 1000200; rank 4.5
    // is rounded up to 5, which is 190. The two calls that ran into a time-out don't move it.
    EXPECT_EQ(s.all.total.p50, 190u);
}

TEST(Stats, FailuresByStatusMostFirstWithTheirMostFrequentMessage)
{
    // The same log twice over, and two more 3002 from another export with
    // another message: 3002 comes first, with the message most of its
    // calls left.
    std::string more = log_text();
    std::string other = LINES[2];
    // 13 and 15 are the lengths of the texts replaced. The first find hits the call field, which
    // stands before the message; the parentheses make the second find hit the message.
    other.replace(other.find("Q4GetPosition"), 13, "Q4GetMode");
    other.replace(other.find("(Q4GetPosition)"), 15, "(Q4GetMode)");
    log_set set;
    std::string error;
    // The log twice gives each of the four failing statuses 2 calls. The changed line is added
    // three times, so 3002 has 5 calls, 3 of them with the Q4GetMode message, which is therefore
    // the one shown.
    ASSERT_TRUE(kobctl::read_logs({{"a.log", more + more + other + "\n" + other + "\n" + other + "\n"}}, set, &error))
        << error;
    kobctl::log_stats s = kobctl::log_statistics(set, kobctl::log_select(set, {}));
    ASSERT_EQ(s.failures.size(), 4u);
    EXPECT_EQ(s.failures[0].status, 3002);
    EXPECT_EQ(s.failures[0].calls, 5u);
    EXPECT_EQ(s.failures[0].message, "no device at address 9 (Q4GetMode)");
    EXPECT_EQ(s.failures[0].calls_by_export,
              (std::vector<std::pair<std::string, size_t>>{{"Q4GetMode", 3}, {"Q4GetPosition", 2}}));
    // Ties in the order they first came.
    EXPECT_EQ((std::vector<int32_t>{s.failures[1].status, s.failures[2].status, s.failures[3].status}),
              (std::vector<int32_t>{258, 1000100, 13002}));

    std::string text = kobctl::log_stats_text(s);
    // The symbol stands next to the number for the statuses the library itself defines, in the
    // text as in the JSON below.
    for (const char *piece : {"258 KOB_WAIT_TIMEOUT", "1000100 KOB_ERR_LOCK_TIMEOUT", "13002 KOB_ERR_CHANNEL_RANGE",
                              "in Q4GetMode 3, Q4GetPosition 2", "Time-out waiting for the bus lock"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << " in\n" << text;
    kobctl::json j = kobctl::log_stats_json(s);
    EXPECT_EQ(j["failures"][1]["status_name"], "KOB_WAIT_TIMEOUT");
    EXPECT_TRUE(j["failures"][0]["status_name"].is_null()) << "a server's status has no symbol";
    EXPECT_EQ(j["failures"][0]["exports"]["Q4GetMode"], 3);
}

TEST(Stats, TheFilterChoosesWhatIsCounted)
{
    log_set set = fixture();
    log_filter f;
    f.devices = {5};
    kobctl::log_stats s = kobctl::log_statistics(set, kobctl::log_select(set, f));
    EXPECT_EQ(s.lines, 2u);
    EXPECT_EQ(s.exports.size(), 2u);
    EXPECT_EQ(s.all.failed, 2u);
    EXPECT_EQ(s.sessions.size(), 1u);
    // The empty braces are an empty list of rows here, not an empty filter: nothing is counted,
    // whereas an empty filter given to log_select keeps the whole log.
    kobctl::log_stats none = kobctl::log_statistics(set, {});
    EXPECT_EQ(none.all.calls, 0u);
    std::string text = kobctl::log_stats_text(none);
    EXPECT_NE(text.find("failures by status:\n  none"), std::string::npos);
    // The "all" row stays under its header when no export's name widens the column.
    size_t head = text.find("  EXPORT"), all = text.find("  all", head);
    // Covers a missing header too: find from npos gives npos again.
    ASSERT_NE(all, std::string::npos) << text;
    std::string head_line = text.substr(head, text.find('\n', head) - head);
    std::string all_line = text.substr(all, text.find('\n', all) - all);
    // CALLS is right-aligned, so the place just after its last letter must be the place just after
    // the row's first 0, its count of calls.
    EXPECT_EQ(head_line.find("CALLS") + 5, all_line.find("0") + 1) << text;
    // With no lines there is no first time, which is null and not an empty string.
    EXPECT_TRUE(kobctl::log_stats_json(none)["first_time"].is_null());
}

TEST(Stats, TextTablesForPeople)
{
    log_set set = fixture();
    std::string text = kobctl::log_stats_text(kobctl::log_statistics(set, kobctl::log_select(set, {})));
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "log: app.log");
    // The 9 calls, 2 loads and 1 unload add up to the 12 lines, and a failed load is counted among
    // the loads.
    EXPECT_EQ(lines[1], "lines: 12 (9 calls, 2 loads of which 1 failed, 1 unload) in 2 sessions");
    // Gives the index of the first line from from on that begins with start, or lines.size() if
    // there is none. That is why finding is checked with less than lines.size() and absence with
    // equal to it.
    auto line_with = [&](const std::string &start, size_t from) {
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].rfind(start, 0) == 0)
                return i;
        return lines.size();
    };
    size_t calls = line_with("calls per export", 0), lock = line_with("waiting for the bus lock", 0);
    ASSERT_LT(calls, lines.size());
    ASSERT_LT(lock, lines.size());
    // Name, calls, failed, then p50 p90 p99 max.
    size_t q4 = line_with("  Q4GetPosition ", calls);
    // The blank at the end of the searched text keeps a longer name with the same beginning from
    // matching. The row must come before the lock table, which has rows with the same names.
    ASSERT_LT(q4, lock);
    std::istringstream cells(lines[q4]);
    std::vector<std::string> c;
    for (std::string w; cells >> w;)
        c.push_back(w);
    // Splitting at blanks makes the check independent of the column widths. Of the two times, p50
    // is the smaller, and p90, p99 and max are the larger.
    EXPECT_EQ(c, (std::vector<std::string>{"Q4GetPosition", "2", "1", "177us", "183us", "183us", "183us"}));
    // An export without a lock wait has no row in the lock table.
    EXPECT_EQ(line_with("  GetLastErrorText", lock), lines.size());
    EXPECT_LT(line_with("  all ", lock), lines.size());
}

} // namespace
