// The call log's reader: lines as the library writes them come back typed,
// texts and bytes byte for byte; a bad log is refused with the line number.
#include <gtest/gtest.h>

#include "call_log.h"

namespace {

const std::string CALL =
    R"({"kob_log":1,"ev":"call","session":"280-1797667014798737","seq":3,"time":"2026-12-19T07:56:54.997793Z",)"
    R"("mono_us":8266904188,"pid":280,"tid":284,"call":"Mcommand","code":13,"args":[3,5],"lock":"ok",)"
    R"("before":"late","before_seq":4,"request":"answered","sent_seq":5,"ack":0,"req":[3,5],"req_bytes":"00ff7f",)"
    R"("status":3004,"reply_bytes":"00ff7f0000","lock_us":266,"before_us":12,"reply_us":567,"total_us":1417,)"
    R"("text":"\u0000\u00ffA\n\"\\ \u00e9"})";

TEST(CallLogReader, ACallLineComesBackTyped)
{
    kob::log_line l;
    std::string error;
    ASSERT_TRUE(kob::parse_log_line(CALL, l, &error)) << error;
    EXPECT_EQ("call", l.ev);
    EXPECT_EQ("280-1797667014798737", l.session);
    EXPECT_EQ(8266904188u, l.mono_us);
    EXPECT_EQ("Mcommand", l.call);
    EXPECT_EQ(13, l.code);
    EXPECT_EQ(std::vector<int32_t>({3, 5}), l.args);
    EXPECT_EQ("late", l.before);
    EXPECT_EQ(4u, l.before_seq);
    EXPECT_EQ(5u, l.sent_seq);
    EXPECT_TRUE(l.reached_server());
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0xff, 0x7f}), l.req_bytes);
    EXPECT_TRUE(l.has_status);
    EXPECT_EQ(3004, l.status);
    EXPECT_TRUE(l.has_reply_bytes);
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0xff, 0x7f, 0, 0}), l.reply_bytes);
    ASSERT_TRUE(l.has_text);
    // The length 8 is needed because the text begins with a NUL, where a plain C string would end.
    // The literal is split after \xff so that the A is not read as a further hex digit.
    EXPECT_EQ(std::string("\0\xff" "A\n\"\\ \xe9", 8), l.text);
    EXPECT_EQ(12u, l.before_us);
}

// line is a std::string since most cases build theirs with the function below; what names the case
// in a failure's message.
struct refusal {
    const char *what;
    std::string line;
    const char *reason;
};

// Replaces the first place where from stands in CALL. The quotes in from matter: "00ff7f" with its
// closing quote matches the request's bytes and not the reply's, which go on with 0000. A from
// that is missing is reported before replace throws.
std::string with(const std::string &from, const std::string &to)
{
    std::string s = CALL;
    size_t at = s.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return s.replace(at, from.size(), to);
}

TEST(CallLogReader, BadLinesAreRefusedWithTheReason)
{
    // Each line is wrong in one respect, so the reason can be compared as a whole. 4294967296 is 2
    // to the 32nd, too large for a status; a request that was not sent must also say why.
    const refusal cases[] = {
        {"not JSON", "{\"kob_log\":1,", "not JSON"},
        {"not an object", "[1,2]", "not a JSON object"},
        {"a trace line", R"({"kob_trace":1,"ev":"exchange"})", "a line of a simulator's trace, not of a call log"},
        {"no format", R"({"ev":"call"})", "not a line of a call log (no \"kob_log\" field)"},
        {"newer format", with("\"kob_log\":1", "\"kob_log\":2"), "a log of format 2, newer than this program reads (1)"},
        {"no status", with("\"status\":3004,", ""), "no \"status\" field"},
        {"no sent sequence", with("\"sent_seq\":5,", ""), "no \"sent_seq\" field"},
        {"status not a number", with("\"status\":3004", "\"status\":\"x\""), "\"status\" is not a whole number in range"},
        {"status out of range", with("\"status\":3004", "\"status\":4294967296"), "\"status\" is not a whole number in range"},
        {"bad hex", with("\"00ff7f\"", "\"00fg7f\""), "\"req_bytes\" is not bytes in lower-case hex"},
        {"odd hex", with("\"00ff7f\"", "\"00ff7\""), "\"req_bytes\" is not bytes in lower-case hex"},
        {"wide text", with("\\u00e9", "\\u0100"), "\"text\" is not an 8-bit text (a character beyond \\u00ff)"},
        {"unknown word", with("\"answered\"", "\"maybe\""), "\"request\" is \"maybe\", not a word of the log"},
        {"unknown event", with("\"ev\":\"call\"", "\"ev\":\"boot\""), "\"ev\" is \"boot\", not a word of the log"},
        {"words not numbers", with("\"req\":[3,5]", "\"req\":[3,\"5\"]"),
         "\"req\" holds something else than 32-bit numbers"},
        {"not sent without why", with("\"request\":\"answered\"", "\"request\":\"not_sent\""), "no \"why\" field"},
    };
    for (const refusal &c : cases) {
        kob::log_line l;
        std::string error;
        EXPECT_FALSE(kob::parse_log_line(c.line, l, &error)) << c.what;
        EXPECT_EQ(c.reason, error) << c.what;
    }
}

TEST(CallLogReader, ALogIsRefusedAtItsFirstBadLineByNumber)
{
    std::vector<kob::log_line> lines;
    std::string error;
    std::string log = CALL + "\r\n\n" + CALL + "\n" + with("\"seq\":3", "\"seq\":-3") + "\n" + CALL + "\n";
    EXPECT_FALSE(kob::read_log(log, lines, &error));
    EXPECT_EQ("line 4: \"seq\" is not a whole number in range", error);
    // The second line is broken and also lacks its line end, which is why the reason adds that the
    // file ends inside it.
    EXPECT_FALSE(kob::read_log(CALL + "\n" + CALL.substr(0, 40), lines, &error));
    EXPECT_EQ("line 2: not JSON: the file ends inside this line (cut short)", error);
    // A last line that is whole is accepted without a line end.
    ASSERT_TRUE(kob::read_log(CALL + "\r\n\n  \n" + CALL, lines, &error)) << error;
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(1, lines[0].number);
    EXPECT_EQ(4, lines[1].number) << "blank lines are skipped but counted";
    // A place a writer took and never wrote: NUL bytes before the next line,
    // or at the end.
    std::string gap(37, '\0');
    // The first gap stands on the same line as the record after it, so NUL bytes have to be
    // skipped at the start of a line and not just as lines of their own.
    ASSERT_TRUE(kob::read_log(CALL + "\n" + gap + CALL + "\n" + gap, lines, &error)) << error;
    EXPECT_EQ(2u, lines.size());
}

TEST(CallLogReader, EachLinesTextComesBackAsItStandsWithoutItsEnding)
{
    std::vector<kob::log_line> lines;
    // The entry put in beforehand must be gone afterwards: read_log replaces the contents and does
    // not append, which keeps texts and lines in step by index.
    std::vector<std::string> texts = {"left over"};
    std::string error;
    std::string gap(9, '\0');
    std::string second = with("\"seq\":3", "\"seq\":4");
    ASSERT_TRUE(kob::read_log(CALL + "\r\n\n" + gap + second + "\n" + gap, lines, &error, &texts)) << error;
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(texts, (std::vector<std::string>{CALL, second}));
    EXPECT_EQ(4u, lines[1].seq);
    EXPECT_FALSE(kob::read_log("{oops", lines, &error, &texts));
}

TEST(CallLogReader, AFailedLoadNeedsOnlyItsReason)
{
    // No call, status or request fields are given. Which fields a line must have depends on its ev
    // and, for a load, on ok: with false the why is there.
    const std::string line =
        R"({"kob_log":1,"ev":"load","session":"9-1","seq":0,"time":"2026-12-19T07:56:54.997793Z","mono_us":1,)"
        R"("pid":9,"tid":10,"ok":false,"library":"K.dll","version":"5.08","bits":32,"program":"a.exe",)"
        R"("why":"the server did not announce itself in time"})";
    kob::log_line l;
    std::string error;
    ASSERT_TRUE(kob::parse_log_line(line, l, &error)) << error;
    EXPECT_FALSE(l.ok);
    EXPECT_EQ("the server did not announce itself in time", l.why);
    EXPECT_FALSE(l.reached_server());
}

} // namespace
