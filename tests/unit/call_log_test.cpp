// The call log against the OS double: every call returns what it returns
// without the log, and its line says what it saw; the load and unload
// lines; late replies; the file's name, kind and owner; the rotation; a
// write that fails; and lines of many threads.
#include "export_table.h"
#include "unit_fixture.h"
#include "channel/error_text.h"
#include "kob/call_log.h"
#include "log/log_file.h"
#include "call_log.h"

#include <nlohmann/json.hpp>

#include <thread>

using namespace unit;
using nlohmann::json;

namespace {

const char LOG_NAME[] = "C:\\logs\\app-%p.log";
const char LOG_FILE[] = "C:\\logs\\app-4321.log";   // the double's process id is 4321
const char ROTATED_FILE[] = "C:\\logs\\app-4321.log.1";

// The first bytes of the one long line a test fills a file with.
const std::string PADDING = std::string(KOB_LOG_HEAD) + "\"ev\":\"padding\"";

// A text as the log stores it, back to its bytes: every character is one.
std::string bytes_of(const json &text)
{
    std::string utf8 = text.get<std::string>(), out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            EXPECT_TRUE((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < utf8.size()) << "not one byte: " << (int)c;
            out.push_back((char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F)));
        }
    }
    return out;
}

// The lines of a log file, each checked to be whole: it begins as the log's
// lines do, ends in a newline and is one JSON object.
std::vector<json> lines_of(const std::string &bytes)
{
    std::vector<json> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its newline: " << bytes.substr(at);
            break;
        }
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(0u, line.rfind(KOB_LOG_HEAD, 0)) << line.substr(0, 200);
        if (line.rfind(PADDING, 0) == 0)
            continue;   // a test's filling, not a line of the log
        EXPECT_LE(line.size() + 1, (size_t)KOB_LOG_LINE_MAX);
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        // And the log's readers (the replay, the tools) take it (a test's
        // own lines have no session).
        kob::log_line typed;
        std::string why;
        if (j.contains("session")) {
            EXPECT_TRUE(kob::parse_log_line(line, typed, &why)) << why << ": " << line;
        }
        out.push_back(j);
    }
    return out;
}

std::vector<json> log_lines(const char *path = LOG_FILE)
{
    return lines_of(dbl::file_bytes(path));
}

// ---- The same call with and without the log -------------------------------

enum text_kind { NO_TEXT, WAIT_TEXT, LOCK_TEXT, SERVER_TEXT, ABORTED_TEXT };

struct log_case {
    const char *what;
    const char *call;
    uint32_t lock, ack;
    int32_t server;
    int32_t a, b, channel;
    // The call's line.
    const char *lock_word;   // nullptr: no "lock" (refused before the lock)
    const char *request, *why;
    text_kind text;
    const char *req_bytes;   // nullptr: none
};

const uint32_t F = OS_WAIT_FAILED;

const log_case log_cases[] = {
    {"success", "Q4GetPosition", 0, 0, 0, 1, 0, 0, "ok", "answered", nullptr, NO_TEXT, nullptr},
    {"server code 7", "Q4GetPosition", 0, 0, 7, 1, 0, 0, "ok", "answered", nullptr, SERVER_TEXT, nullptr},
    {"server answers 258", "Q4GetPosition", 0, 0, 258, 1, 0, 0, "ok", "answered", nullptr, WAIT_TEXT, nullptr},
    {"answer 3", "GetNumberOfDevices", 0, 0, 3, 0, 0, 0, "ok", "answered", nullptr, SERVER_TEXT, nullptr},
    {"all device info", "GetAllDeviceInfo", 0, 0, 0, 2, 0, 0, "ok", "answered", nullptr, NO_TEXT, nullptr},
    {"acknowledge timed out", "Q4SetPosition", 0, 258, 0, 1, 77, 0, "ok", "owed", nullptr, WAIT_TEXT, nullptr},
    {"acknowledge wait failed", "Q4GetPosition", 0, F, 0, 1, 0, 0, "ok", "owed", nullptr, SERVER_TEXT, nullptr},
    {"lock timed out", "Q4GetPosition", 258, 0, 0, 1, 0, 0, "timeout", "not_sent", "lock", LOCK_TEXT, nullptr},
    {"lock abandoned", "SetDeviceAddress", 128, 0, 0, 3, 7, 0, "abandoned", "not_sent", "lock", LOCK_TEXT, nullptr},
    {"lock wait failed", "Q4GetPosition", F, 0, 0, 1, 0, 0, "failed", "not_sent", "lock", LOCK_TEXT, nullptr},
    {"initialize not acknowledged", "InitializeKOB", 0, 258, 0, 1, 0, 0, "ok", "owed", nullptr, NO_TEXT, nullptr},
    {"channel call", "NQ7SetPosition", 0, 0, 0, 5, 99, 2, "ok", "answered", nullptr, NO_TEXT, nullptr},
    {"channel refused", "NQ7GetPosition", 0, 0, 0, 5, 0, 7, nullptr, "not_sent", "refused", ABORTED_TEXT, nullptr},
    {"raw bytes", "Mcommand", 0, 0, 0, 3, 5, 0, "ok", "answered", nullptr, NO_TEXT, "414243"},
    {"raw elements", "McommandLong", 0, 0, 9, 3, 2, 0, "ok", "answered", nullptr, SERVER_TEXT, "41ffff"},
    {"raw refused: sizeout", "Mcommand", 0, 0, 0, 121, 5, 0, nullptr, "not_sent", "refused", ABORTED_TEXT, nullptr},
    {"raw refused: sizein", "McommandLong", 0, 0, 0, 3, 141, 0, nullptr, "not_sent", "refused", ABORTED_TEXT,
     nullptr},
};

struct seen_by_caller {
    int32_t status;
    int32_t outs[8];
    int32_t raw_reply[8];
    std::string error_text;
    std::vector<unsigned char> block;
    std::vector<std::string> os_calls;
};

class LogFixture : public Attached {
protected:
    bool log_on = true;
    void before_attach() override
    {
        if (log_on)
            dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    }
};

class SameWithLog : public LogFixture, public ::testing::WithParamInterface<log_case> {
protected:
    seen_by_caller run_case(const log_case &c)
    {
        error_text_set("the message before");
        lock_result = c.lock;
        ack_result = c.ack;
        reply.result = c.server;
        for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
            reply.words[i] = 4000 + i;
        reply.text = std::string("ABC\xe9\x01 server says ") + c.what;
        dbl::s.calls.clear();
        seen_by_caller out = {};
        const kob::export_row &r = *kob::export_named(c.call);
        unsigned char cmd_bytes[3] = {'A', 'B', 'C'};
        int32_t cmd_elems[3] = {65, 511, -1};
        kob::call_args args;
        args.values[0] = c.a;
        args.values[1] = c.b;
        args.channel = c.channel;
        for (int i = 0; i < 8; i++) {
            out.outs[i] = UNTOUCHED;
            args.out[i] = &out.outs[i];
            out.raw_reply[i] = UNTOUCHED;
        }
        args.command = r.kind == kob::KIND_RAW_ELEMENTS ? (const void *)cmd_elems : cmd_bytes;
        args.reply = out.raw_reply;
        out.status = call_export(r, args);
        out.error_text = fetch_error();
        out.block.assign(dbl::block_as_left(), dbl::block_as_left() + sizeof dbl::s.block);
        for (const dbl::call &k : dbl::s.calls)
            out.os_calls.push_back(k.op + "/" + std::to_string(k.obj) + "/" + std::to_string(k.arg));
        return out;
    }
};

TEST_P(SameWithLog, EveryCallReturnsWhatItReturnsWithoutTheLog)
{
    const log_case &c = GetParam();
    // SetUp attached with the log on; first the same without it.
    TearDown();
    log_on = false;
    SetUp();
    seen_by_caller off = run_case(c);
    EXPECT_FALSE(dbl::file_exists(LOG_FILE));
    TearDown();
    log_on = true;
    SetUp();
    seen_by_caller on = run_case(c);

    EXPECT_EQ(off.status, on.status);
    EXPECT_EQ(0, memcmp(off.outs, on.outs, sizeof off.outs));
    EXPECT_EQ(0, memcmp(off.raw_reply, on.raw_reply, sizeof off.raw_reply));
    EXPECT_EQ(off.error_text, on.error_text);
    EXPECT_EQ(off.block, on.block);
    EXPECT_EQ(off.os_calls, on.os_calls) << "the exchange's system calls";

    std::vector<json> lines = log_lines();
    ASSERT_EQ(3u, lines.size()) << "the load line, the call's and the fetch's";
    const json &l = lines[1];
    // The fetch of the error text after the call: what it returned.
    EXPECT_EQ("GetLastErrorText", lines[2]["call"]);
    EXPECT_EQ("none", lines[2]["request"]);
    EXPECT_EQ(on.error_text, bytes_of(lines[2]["text"]));
    EXPECT_EQ("call", l["ev"]);
    EXPECT_EQ(c.call, l["call"]);
    EXPECT_EQ(on.status, l["status"]);
    EXPECT_EQ(lines[0]["session"], l["session"]);
    EXPECT_EQ(1, l["seq"]);
    EXPECT_EQ(c.request, l["request"]);
    if (c.why) {
        EXPECT_EQ(c.why, l["why"]);
    } else {
        EXPECT_FALSE(l.contains("why"));
    }
    if (c.lock_word) {
        EXPECT_EQ(c.lock_word, l["lock"]);
    } else {
        EXPECT_FALSE(l.contains("lock"));
    }
    // The text the call left, from inside the call; the error text after
    // it (banner first) ends with the same.
    std::string expected_text;
    switch (c.text) {
    case NO_TEXT: EXPECT_FALSE(l.contains("text")); break;
    case WAIT_TEXT: expected_text = MSG_WAIT; break;
    case LOCK_TEXT: expected_text = MSG_LOCK; break;
    case SERVER_TEXT: expected_text = reply.text; break;
    case ABORTED_TEXT: expected_text = on.error_text.substr(BANNER.size()); break;
    }
    if (c.text != NO_TEXT) {
        ASSERT_TRUE(l.contains("text"));
        EXPECT_EQ(expected_text, bytes_of(l["text"]));
        EXPECT_EQ(BANNER + expected_text, on.error_text);
    }
    const kob::export_row &r = *kob::export_named(c.call);
    bool sent = std::string(c.request) != "not_sent";
    EXPECT_EQ(sent, l.contains("req"));
    EXPECT_EQ(sent, l.contains("sent_seq"));
    if (sent) {
        std::vector<int32_t> req;
        if (sends_word4(r))
            req.push_back(c.a);
        if (sends_word8(r))
            req.push_back(c.b);
        EXPECT_EQ(json(req), l["req"]);
    }
    EXPECT_EQ(c.req_bytes != nullptr, l.contains("req_bytes"));
    if (c.req_bytes) {
        EXPECT_EQ(c.req_bytes, l["req_bytes"]);
    }
    bool answered = std::string(c.request) == "answered";
    EXPECT_EQ(answered && out_count(r) > 0, l.contains("reply"));
    if (answered && out_count(r) > 0) {
        std::vector<int32_t> words;
        for (int i = 0; i < out_count(r); i++)
            words.push_back(4000 + i);   // in the order of their offsets
        EXPECT_EQ(json(words), l["reply"]);
    }
    bool raw = is_raw(r);
    if (answered && raw) {
        EXPECT_EQ(c.b > 0 ? std::string("414243e90120").substr(0, 2 * c.b) : "", l["reply_bytes"]);
    }
    // Arguments: device, channel, value as given, also when refused.
    std::vector<int32_t> args;
    if (sends_word4(r))
        args.push_back(c.a);
    if (per_channel(r))
        args.push_back(c.channel);
    if (sends_word8(r))
        args.push_back(c.b);
    EXPECT_EQ(json(args), l["args"]);
    for (const char *t : {"lock_us", "total_us"})
        if (c.lock_word || std::string(t) == "total_us") {
            EXPECT_TRUE(l[t].is_number_unsigned()) << t;
        }
}

INSTANTIATE_TEST_SUITE_P(CallLog, SameWithLog, ::testing::ValuesIn(log_cases),
                         [](const ::testing::TestParamInfo<log_case> &i) {
                             return param_name(std::string(i.param.call) + " " + i.param.what);
                         });

// ---- Load and unload, times, late replies ----------------------------------

class CallLog : public LogFixture {};

TEST_F(CallLog, LoadAndUnloadLinesCarryTheSessionAndTheIdentity)
{
    EXPECT_EQ(0, Q4SetStrobe());
    TearDown();
    std::vector<json> lines = log_lines();
    ASSERT_EQ(3u, lines.size());
    const json &load = lines[0], &unload = lines[2];
    EXPECT_EQ("load", load["ev"]);
    EXPECT_EQ(true, load["ok"]);
    EXPECT_EQ("Register", load["call"]);
    EXPECT_EQ(KOB_CMD_REGISTER, load["code"]);
    EXPECT_EQ(dbl::fs.library, load["library"]);
    EXPECT_EQ(dbl::fs.program, load["program"]);
    EXPECT_EQ("5.08", load["version"]);
    EXPECT_EQ(sizeof(void *) * 8, load["bits"]);
    EXPECT_EQ(json({0x10000000}), load["req"]);
    EXPECT_EQ(dbl::s.host, load["caption"]);
    EXPECT_EQ("answered", load["request"]);
    EXPECT_EQ("unload", unload["ev"]);
    EXPECT_EQ("Unregister", unload["call"]);
    EXPECT_EQ(json({0x10000000}), unload["req"]);
    EXPECT_FALSE(unload.contains("caption"));
    // One session, numbered in order, process and thread on every line.
    std::string session = "4321-" + std::to_string(dbl::fs.utc_at_zero);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(session, lines[i]["session"]);
        EXPECT_EQ(i, lines[i]["seq"]);
        EXPECT_EQ(4321, lines[i]["pid"]);
        EXPECT_TRUE(lines[i]["tid"].is_number());
        EXPECT_EQ(lines[0]["sent_seq"].get<int>() + (int)i, lines[i]["sent_seq"]);
    }
    EXPECT_EQ("2025-01-02T03:04:05.123456Z", lines[0]["time"]);
    EXPECT_EQ(0, dbl::open_file_handles());
}

TEST_F(CallLog, AFetchOfTheErrorTextIsLoggedWithWhatItReturned)
{
    std::string message(600, 'm');   // cut by the first fetch
    reply.result = 9;
    reply.text = message.substr(0, 511);
    EXPECT_EQ(9, Q4SetStrobe());
    std::string first = fetch_error(), second = fetch_error();
    EXPECT_EQ(0, GetLastErrorText(nullptr));
    std::vector<json> lines = log_lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(first, bytes_of(lines[2]["text"]));
    EXPECT_NE(std::string::npos, first.find("ERR MSG TOO LONG!"));
    EXPECT_EQ(second, bytes_of(lines[3]["text"]));
    EXPECT_FALSE(lines[4].contains("text")) << "a NULL buffer got nothing";
    EXPECT_EQ(json::array(), lines[4]["args"]);
}

TEST_F(CallLog, TimesComeFromTheCallsOwnWaits)
{
    // The lock wait runs out at 1000 ms on the double's clock; then a call
    // whose acknowledgement never comes waits its 1000 ms.
    lock_result = OS_WAIT_TIMEOUT;
    EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, Q4GetPosition(1, nullptr));
    lock_result = 0;
    ack_result = OS_WAIT_TIMEOUT;
    EXPECT_EQ(KOB_WAIT_TIMEOUT, Q4SetOrigin(1));
    std::vector<json> lines = log_lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(1000000, lines[1]["lock_us"]);
    EXPECT_EQ(1000000, lines[1]["total_us"]);
    EXPECT_FALSE(lines[1].contains("reply_us"));
    EXPECT_EQ(0, lines[2]["lock_us"]);
    EXPECT_EQ(1000000, lines[2]["reply_us"]);
    EXPECT_EQ(258, lines[2]["ack"]);
    EXPECT_EQ(lines[1]["mono_us"].get<uint64_t>() + 1000000, lines[2]["mono_us"].get<uint64_t>());
}

TEST(CallLogLate, AReplyThatComesLateShowsInTheNextCallsLine)
{
    dbl::reset();
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    dbl::model &m = dbl::model_install();
    ASSERT_TRUE(link_attach(MODULE));
    // The first request is answered after 1300 ms, past its 1000 ms: the
    // next call waits the other 300 ms for it before it sends.
    m.delays = {1300, 0};
    int32_t first = 0, second = 0;
    EXPECT_EQ(KOB_WAIT_TIMEOUT, Q4GetPosition(7, &first));
    EXPECT_EQ(0, Q4GetPosition(8, &second));
    EXPECT_EQ(dbl::model::reply_for(8), second);
    link_detach(MODULE);
    dbl::model_remove();
    std::vector<json> lines = log_lines();
    ASSERT_EQ(4u, lines.size());
    const json &late = lines[1], &next = lines[2];
    EXPECT_EQ("owed", late["request"]);
    EXPECT_EQ(258, late["ack"]);
    EXPECT_EQ("late", next["before"]);
    EXPECT_EQ(late["sent_seq"], next["before_seq"]);
    EXPECT_EQ(300000, next["before_us"]);
    EXPECT_EQ("answered", next["request"]);
    EXPECT_EQ(late["sent_seq"].get<int>() + 1, next["sent_seq"]);
    EXPECT_EQ(json({dbl::model::reply_for(8)}), next["reply"]);
    EXPECT_EQ("idle", lines[3]["before"]);
}

TEST(CallLogLate, ACallNotSentBecauseAReplyIsStillOwedSaysSo)
{
    dbl::reset();
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    dbl::model &m = dbl::model_install();
    ASSERT_TRUE(link_attach(MODULE));
    m.delays = {2500, 0, 0};
    EXPECT_EQ(KOB_WAIT_TIMEOUT, Q4GetPosition(7, nullptr));
    EXPECT_EQ(KOB_WAIT_TIMEOUT, Q4GetPosition(8, nullptr));   // the reply comes 1500 ms later still
    EXPECT_EQ(0, Q4GetPosition(9, nullptr));
    link_detach(MODULE);
    dbl::model_remove();
    std::vector<json> lines = log_lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("owed", lines[2]["before"]);
    EXPECT_EQ("not_sent", lines[2]["request"]);
    EXPECT_EQ("owed", lines[2]["why"]);
    EXPECT_FALSE(lines[2].contains("req"));
    EXPECT_EQ(bytes_of(json(MSG_WAIT)), bytes_of(lines[2]["text"]));
    EXPECT_EQ("late", lines[3]["before"]);
    EXPECT_EQ(lines[1]["sent_seq"], lines[3]["before_seq"]);
}

// ---- The file ----------------------------------------------------------------

struct name_case {
    const char *pattern;
    const char *name;   // nullptr: refused
};

TEST(CallLogFile, PercentPBecomesTheProcessId)
{
    const name_case cases[] = {
        {"log-%p.txt", "log-4321.txt"}, {"%p", "4321"}, {"a%pb%pc", "a4321b4321c"},
        {"100%", "100%"}, {"%x%", "%x%"}, {"", nullptr},
        // cmd.exe's set X="..." keeps the quotes: a pair around the name goes.
        {"\"C:\\logs\\app-%p.log\"", "C:\\logs\\app-4321.log"}, {"\"%p\"", "4321"}, {"\"\"", nullptr},
        {"\"open", "\"open"},
    };
    for (const name_case &c : cases) {
        char out[64];
        bool ok = log_file_name(c.pattern, 4321, out, sizeof out);
        EXPECT_EQ(c.name != nullptr, ok) << c.pattern;
        if (ok && c.name) {
            EXPECT_STREQ(c.name, out);
        }
    }
    char small[8];
    EXPECT_FALSE(log_file_name("abcd%p", 4321, small, sizeof small)) << "does not fit";
    EXPECT_TRUE(log_file_name("abc%p", 4321, small, sizeof small));
    EXPECT_STREQ("abc4321", small);
}

TEST(CallLogFile, DeviceNamesAreNeverFiles)
{
    const char *devices[] = {"NUL", "nul.txt", "C:\\x\\COM1.log", "con", "CONOUT$", "aux.log.txt", "lpt9",
                             "\\\\.\\pipe\\kob", "//./COM1", "\\\\?\\GLOBALROOT\\x", "COM1 .log", "C:NUL",
                             "com\xb9"};
    const char *files[] = {"console.log", "COM10", "C:\\nul\\x.log", "\\\\?\\C:\\x.log", "\\\\?\\UNC\\s\\x.log",
                           "lpt", "kob.log", "C:\\logs\\app-%p.log"};
    for (const char *d : devices) {
        EXPECT_TRUE(log_file_names_device(d)) << d;
    }
    for (const char *f : files) {
        EXPECT_FALSE(log_file_names_device(f)) << f;
    }
}

// What the log does with what the name leads to: only a regular file that
// is new, empty or the log's own is written; nothing else is even opened
// when the name alone tells it is no file.
struct target_case {
    const char *what;
    const char *name;
    const char *bytes;        // nullptr: no such file
    os_path_kind kind;
    bool read_only, disk;
    bool logged;
    bool opened;
};

const target_case target_cases[] = {
    {"a new file", "C:\\logs\\new.log", nullptr, OS_PATH_FILE, false, true, true, true},
    {"an empty file", "C:\\logs\\empty.log", "", OS_PATH_FILE, false, true, true, true},
    {"the log's own", "C:\\logs\\own.log", KOB_LOG_HEAD "\"ev\":\"load\"}\n", OS_PATH_FILE, false, true, true, true},
    {"someone's file", "C:\\important.txt", "my notes\n", OS_PATH_FILE, false, true, false, true},
    {"a read-only file", "C:\\logs\\ro.log", "", OS_PATH_FILE, true, true, false, true},
    {"a FIFO or folder", "C:\\logs\\fifo", "", OS_PATH_OTHER, false, true, false, false},
    {"a console", "C:\\logs\\console", "", OS_PATH_FILE, false, false, false, true},
    {"a device name", "C:\\logs\\NUL.log", nullptr, OS_PATH_MISSING, false, true, false, false},
};

class LogTarget : public ::testing::TestWithParam<target_case> {};

TEST_P(LogTarget, OnlyARegularFileOfTheLogsOwnIsWritten)
{
    const target_case &c = GetParam();
    dbl::reset();
    if (c.bytes) {
        dbl::put_file(c.name, c.bytes, c.read_only, c.kind);
        if (!c.disk) {
            std::lock_guard<std::mutex> g(dbl::fs.m);
            dbl::fs.by_id[dbl::fs.names[c.name]].disk = false;
        }
    }
    dbl::fs.env[KOB_LOG_ENV] = c.name;
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, Mcommand(nullptr, 121, nullptr, 0));
    link_detach(MODULE);
    bool opened = false;
    for (const std::string &op : dbl::fs.ops)
        opened = opened || op.rfind("open ", 0) == 0;
    EXPECT_EQ(c.opened, opened);
    std::string now = dbl::file_bytes(c.name);
    if (c.logged) {
        std::string before = c.bytes ? c.bytes : "";
        ASSERT_EQ(0u, now.rfind(before, 0)) << "what was there stays, first";
        std::vector<json> lines = lines_of(now.substr(before.size()));
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ("refused", lines[1]["why"]);
    } else {
        EXPECT_EQ(c.bytes ? c.bytes : "", now);
        EXPECT_EQ(c.bytes != nullptr, dbl::file_exists(c.name));
    }
    for (const std::string &op : dbl::fs.ops) {
        EXPECT_NE(0u, op.rfind("rename", 0)) << op;
    }
    EXPECT_EQ(0, dbl::open_file_handles());
}

INSTANTIATE_TEST_SUITE_P(CallLog, LogTarget, ::testing::ValuesIn(target_cases),
                         [](const ::testing::TestParamInfo<target_case> &i) { return param_name(i.param.what); });

// A log file this far from its limit before the test's lines.
std::string log_of_size(size_t size)
{
    std::string head = PADDING + ",\"x\":\"";
    std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(CallLogFile, PastItsLimitTheFileIsRotatedOnceAndNoLineIsLost)
{
    dbl::reset();
    const size_t start = KOB_LOG_FILE_MAX - 2000;
    dbl::put_file(LOG_FILE, log_of_size(start));
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    ASSERT_TRUE(link_attach(MODULE));
    const int calls = 20;
    for (int i = 0; i < calls; i++) {
        EXPECT_EQ(KOB_ERR_SIZEIN_TOO_LARGE, Mcommand(nullptr, 1, nullptr, 1000 + i));
    }
    link_detach(MODULE);
    int renames = 0;
    for (const std::string &op : dbl::fs.ops)
        renames += op.rfind("rename ", 0) == 0;
    EXPECT_EQ(1, renames);
    std::string old = dbl::file_bytes(ROTATED_FILE), now = dbl::file_bytes(LOG_FILE);
    ASSERT_GT(old.size(), start);
    EXPECT_LE(old.size(), (size_t)KOB_LOG_FILE_MAX + KOB_LOG_LINE_MAX);
    std::vector<json> lines = lines_of(old), fresh = lines_of(now);
    EXPECT_EQ(0u, now.rfind(KOB_LOG_HEAD, 0)) << "the new file begins as a log";
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    ASSERT_EQ(1u + calls + 1, lines.size()) << "load, the calls, unload";
    for (int i = 0; i < calls; i++) {
        EXPECT_EQ(json({1, 1000 + i}), lines[1 + i]["args"]);
    }
    EXPECT_EQ(0, dbl::open_file_handles());
}

TEST(CallLogFile, AFileAlreadyPastItsLimitIsRotatedAtLoad)
{
    dbl::reset();
    dbl::put_file(LOG_FILE, log_of_size(KOB_LOG_FILE_MAX + 10));
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    ASSERT_TRUE(link_attach(MODULE));
    link_detach(MODULE);
    EXPECT_EQ(KOB_LOG_FILE_MAX + 10, dbl::file_bytes(ROTATED_FILE).size());
    EXPECT_EQ(2u, lines_of(dbl::file_bytes(LOG_FILE)).size());
}

TEST(CallLogFile, ARotationThatCannotRenameTurnsTheLogOffAndTheCallsGoOn)
{
    dbl::reset();
    dbl::put_file(LOG_FILE, log_of_size(KOB_LOG_FILE_MAX - 600));
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    dbl::fs.rename_fails = true;
    ASSERT_TRUE(link_attach(MODULE));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, Mcommand(nullptr, 200 + i, nullptr, 0));
    }
    link_detach(MODULE);
    std::string bytes = dbl::file_bytes(LOG_FILE);
    EXPECT_LE(bytes.size(), (size_t)KOB_LOG_FILE_MAX + KOB_LOG_LINE_MAX);
    EXPECT_FALSE(dbl::file_exists(ROTATED_FILE));
    lines_of(bytes);
    EXPECT_EQ(0, dbl::open_file_handles());
}

// Another process sharing the file (no %p) rotated it first: this one moves
// on to the new file and renames nothing.
TEST(CallLogFile, AFileRotatedByAnotherProcessIsFollowedNotRotatedAgain)
{
    dbl::reset();
    const char *shared = "C:\\logs\\shared.log";
    dbl::put_file(shared, log_of_size(KOB_LOG_FILE_MAX - 1500));
    dbl::fs.env[KOB_LOG_ENV] = shared;
    ASSERT_TRUE(link_attach(MODULE));
    // The other process: renames the file and starts a new one.
    {
        std::lock_guard<std::mutex> g(dbl::fs.m);
        int id = dbl::fs.names[shared];
        dbl::fs.names.erase(shared);
        dbl::fs.names[std::string(shared) + ".1"] = id;
    }
    const std::string other = std::string(KOB_LOG_HEAD) + "\"ev\":\"call\",\"other\":1}\n";
    dbl::put_file(shared, other);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, Mcommand(nullptr, 200 + i, nullptr, 0));
    }
    link_detach(MODULE);
    for (const std::string &op : dbl::fs.ops) {
        EXPECT_NE(0u, op.rfind("rename", 0)) << op;
    }
    std::string now = dbl::file_bytes(shared);
    EXPECT_EQ(0u, now.rfind(other, 0));
    std::vector<json> lines = lines_of(now);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("unload", lines.back()["ev"]);
    lines_of(dbl::file_bytes(std::string(shared) + ".1"));
}

// Processes sharing one file (no %p): another one writes its last line and
// ends between this one's open of the file and its taking of the file's
// shared end, so that the shared memory ends with it. The end begun anew
// must be the file's end then, not its size at the open: this process's
// lines go after the other's, which stays whole.
TEST(CallLogFile, ALineWrittenByAProcessThatEndedMeanwhileIsNotOverwritten)
{
    dbl::reset();
    const char *shared = "C:\\logs\\shared.log";
    const std::string first = std::string(KOB_LOG_HEAD) + "\"ev\":\"call\",\"other\":1}\n";
    const std::string last = std::string(KOB_LOG_HEAD) + "\"ev\":\"unload\",\"other\":2}\n";
    dbl::put_file(shared, first);
    dbl::fs.env[KOB_LOG_ENV] = shared;
    bool once = false;
    dbl::fs.on_shared = [&](const std::string &) {
        if (once)
            return;
        once = true;
        std::lock_guard<std::mutex> g(dbl::fs.m);
        dbl::fs.by_id[dbl::fs.names[shared]].bytes += last;
    };
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(KOB_ERR_SIZEIN_TOO_LARGE, Mcommand(nullptr, 1, nullptr, 1000));
    link_detach(MODULE);
    ASSERT_TRUE(once);
    std::string bytes = dbl::file_bytes(shared);
    EXPECT_EQ(0u, bytes.rfind(first + last, 0)) << bytes.substr(0, 300);
    std::vector<json> lines = lines_of(bytes);
    ASSERT_EQ(2u + 3u, lines.size()) << "the other's two, then load, the call, unload";
    EXPECT_EQ("load", lines[2]["ev"]);
    EXPECT_EQ("unload", lines.back()["ev"]);
}

// Processes sharing one new file: the first line's place was taken but
// its write has not landed while a later line has, so the file begins with
// NUL bytes. A process loading then writes the log too, after the others'
// lines, since the file's shared memory says a log is being written; a
// file that begins with NUL bytes and that no log writes is someone
// else's, left untouched.
TEST(CallLogFile, AFileWhoseFirstLineHasNotLandedYetIsStillTheLogs)
{
    for (bool written_now : {true, false}) {
        SCOPED_TRACE(written_now ? "another process writes it" : "nobody writes it");
        dbl::reset();
        const char *shared = "C:\\logs\\shared.log";
        const std::string other = std::string(KOB_LOG_HEAD) + "\"ev\":\"call\",\"other\":2}\n";
        const std::string before = std::string(300, '\0') + other;
        dbl::put_file(shared, before);
        if (written_now) {
            std::lock_guard<std::mutex> g(dbl::fs.m);
            char name[64];
            snprintf(name, sizeof name, "%s%08x.%08x.%08x", KOB_LOG_SHARED_PREFIX, 7u, 0u,
                     (unsigned)dbl::fs.names[shared]);
            log_shared end{};
            end.end = before.size() + 1;
            dbl::shared_memory &m = dbl::fs.shared[name];
            m.bytes.assign((const unsigned char *)&end, (const unsigned char *)&end + sizeof end);
            m.opens = 1;   // the other process's
        }
        dbl::fs.env[KOB_LOG_ENV] = shared;
        ASSERT_TRUE(link_attach(MODULE));
        EXPECT_EQ(KOB_ERR_SIZEIN_TOO_LARGE, Mcommand(nullptr, 1, nullptr, 1000));
        link_detach(MODULE);
        std::string now = dbl::file_bytes(shared);
        ASSERT_EQ(0u, now.rfind(before, 0)) << "the others' bytes stay, first";
        if (written_now) {
            std::vector<json> lines = lines_of(now.substr(before.size()));
            ASSERT_EQ(3u, lines.size()) << "load, the call, unload";
            EXPECT_EQ("load", lines[0]["ev"]);
        } else {
            EXPECT_EQ(before, now);
        }
        for (const std::string &op : dbl::fs.ops) {
            EXPECT_NE(0u, op.rfind("rename", 0)) << op;
        }
    }
}

// "Fail the n-th write", n = 1, 2, ...: the calls return what they return
// without the log, the lines before the failure are whole, and none is
// written after it (the log is off).
TEST(CallLogFile, AWriteThatFailsTurnsTheLogOffAndNothingElseChanges)
{
    auto session = [](int fail_at, std::vector<int32_t> &statuses) {
        dbl::reset();
        dbl::model_install();
        if (fail_at >= 0)
            dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
        dbl::fs.fail_write_at = fail_at;
        EXPECT_TRUE(link_attach(MODULE));
        int32_t out = 0;
        statuses.push_back(Q4GetPosition(3, &out));
        statuses.push_back(out);
        statuses.push_back(Mcommand(nullptr, 121, nullptr, 0));
        statuses.push_back(NQ7GetCMR(5, 9, &out));
        statuses.push_back(GetNumberOfDevices());
        link_detach(MODULE);
        dbl::model_remove();
    };
    std::vector<int32_t> without;
    session(-1, without);
    for (int n = 1; n <= 7; n++) {
        SCOPED_TRACE("failing write " + std::to_string(n));
        std::vector<int32_t> with;
        session(n, with);
        EXPECT_EQ(without, with);
        std::vector<json> lines = log_lines();
        EXPECT_EQ((size_t)(n <= 6 ? n - 1 : 6), lines.size());
        int writes = 0;
        for (const std::string &op : dbl::fs.ops)
            writes += op.rfind("write", 0) == 0;
        EXPECT_EQ(n <= 6 ? n : 6, writes) << "nothing written after the failure";
        EXPECT_EQ(0, dbl::open_file_handles());
    }
}

TEST(CallLogFile, AFileThatCannotBeOpenedLeavesTheLogOff)
{
    dbl::reset();
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    dbl::fs.fail_open_at = 1;
    ASSERT_TRUE(link_attach(MODULE));
    EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, Mcommand(nullptr, 121, nullptr, 0));
    link_detach(MODULE);
    EXPECT_FALSE(dbl::file_exists(LOG_FILE));
}

TEST(CallLogFile, AFailedLoadIsLoggedWithItsReason)
{
    dbl::reset();
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    dbl::s.exists[dbl::STARTED] = false;
    dbl::s.server_found = false;
    EXPECT_FALSE(link_attach(MODULE));
    link_detach(MODULE);
    std::vector<json> lines = log_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ("load", lines[0]["ev"]);
    EXPECT_EQ(false, lines[0]["ok"]);
    EXPECT_EQ("the server was not found or did not start", lines[0]["why"]);
    EXPECT_EQ(1u, dbl::s.boxes.size());
}

// Threads writing at once across the limit: every line is whole, none is
// lost, and the file is rotated exactly once.
TEST(CallLogFile, LinesOfManyThreadsStayWholeAcrossTheRotation)
{
    dbl::reset();
    dbl::put_file(LOG_FILE, log_of_size(KOB_LOG_FILE_MAX - 20000));
    dbl::fs.env[KOB_LOG_ENV] = LOG_NAME;
    ASSERT_TRUE(log_file_open());
    const int threads = 8, lines_each = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < lines_each; i++) {
                std::string line = std::string(KOB_LOG_HEAD) + "\"t\":" + std::to_string(t) + ",\"i\":" +
                                   std::to_string(i) + ",\"pad\":\"" + std::string(40 + i % 50, 'p') + "\"}\n";
                log_file_write(line.data(), line.size());
            }
        });
    for (std::thread &t : pool)
        t.join();
    log_file_close();
    int renames = 0;
    for (const std::string &op : dbl::fs.ops)
        renames += op.rfind("rename ", 0) == 0;
    EXPECT_EQ(1, renames);
    std::vector<json> lines = lines_of(dbl::file_bytes(ROTATED_FILE)), fresh = lines_of(dbl::file_bytes(LOG_FILE));
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    std::vector<int> next(threads, 0);
    for (const json &l : lines) {
        if (!l.contains("t"))
            continue;
        int t = l["t"];
        EXPECT_EQ(next[t], l["i"]) << "thread " << t << "'s lines in its order";
        next[t] = l["i"].get<int>() + 1;
    }
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(lines_each, next[t]) << "thread " << t;
    }
    EXPECT_EQ(0, dbl::open_file_handles());
}

} // namespace
