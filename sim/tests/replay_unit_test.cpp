// Replay of a call log: what is expected at the server and in which order,
// the answers, replies held back past their time-outs, divergence, and
// logs refused with their line numbers.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kob/block.h"
#include "replay.h"

using namespace kobsim;
using nlohmann::json;

namespace {

// Lines of a log as the library writes them, made up by the test.
struct log_maker {
    std::string text;
    uint64_t mono = 1000000;
    uint32_t seq = 0;

    json base(const char *ev, const std::string &session = "9-1", uint32_t tid = 10)
    {
        return json{{"kob_log", 1}, {"ev", ev}, {"session", session}, {"seq", 0},
                    {"time", "2026-12-19T07:56:54.000000Z"}, {"mono_us", mono}, {"pid", 9}, {"tid", tid}};
    }
    void add(const json &j)
    {
        text += j.dump() + "\n";
        mono += 1000;
    }
    void load(const std::string &session = "9-1")
    {
        json j = base("load", session);
        j.update({{"ok", true}, {"library", "KOBDrv64.dll"}, {"version", "5.08"}, {"bits", 64},
                  {"program", "app.exe"}, {"call", "Register"}, {"code", 50000}, {"lock", "ok"},
                  {"before", "idle"}, {"request", "answered"}, {"sent_seq", ++seq}, {"ack", 0},
                  {"req", {-123456}}, {"caption", "app.exe"}, {"lock_us", 5}, {"reply_us", 100},
                  {"total_us", 200}});
        add(j);
    }
    // A call that reached the server.
    json call(const char *name, int32_t code, json req, const char *request, int32_t status,
              const std::string &session = "9-1", uint32_t tid = 10)
    {
        json j = base("call", session, tid);
        j.update({{"call", name}, {"code", code}, {"args", req}, {"lock", "ok"}, {"before", "idle"},
                  {"request", request}, {"sent_seq", ++seq}, {"ack", std::string(request) == "answered" ? 0 : 258},
                  {"req", req}, {"status", status}, {"lock_us", 10}, {"reply_us", 3000}, {"total_us", 3100}});
        return j;
    }
    void not_sent(const char *name, int32_t code, const char *why, int32_t status)
    {
        json j = base("call");
        j.update({{"call", name}, {"code", code}, {"args", {1}}, {"request", "not_sent"}, {"why", why},
                  {"status", status}, {"total_us", 0}});
        add(j);
    }
};

replay_key key(int32_t code, std::vector<int32_t> words, std::vector<uint8_t> bytes = {})
{
    replay_key k;
    k.code = code;
    k.words = words;
    k.bytes = bytes;
    return k;
}

replay_log read(const std::string &text)
{
    replay_log log;
    std::string error;
    EXPECT_TRUE(read_replay_log(text, log, &error)) << error;
    return log;
}

TEST(Replay, OnlyCallsThatReachedTheServerAreExpectedInTheOrderOfTheExchanges)
{
    log_maker m;
    m.load();
    json a = m.call("Q4GetPosition", 28, {1}, "answered", 0);
    a["reply"] = {1234};
    m.add(a);
    m.not_sent("Mcommand", 13, "refused", 13000);
    m.not_sent("Q4GetPosition", 28, "lock", 1000100);
    json b = m.call("GetNumberOfDevices", 6, json::array(), "answered", 5);
    b["text"] = "number of devices: 5";
    m.add(b);
    replay_log log = read(m.text);
    EXPECT_EQ(1, log.sessions);
    ASSERT_EQ(2u, log.calls.size());
    EXPECT_EQ(2, log.calls[0].line);
    EXPECT_EQ(5, log.calls[1].line);
    EXPECT_TRUE(log.one_at_a_time);

    replay_matcher r(log, REPLAY_STRICT, true);
    replay_answer reg = r.answer(key(KOB_CMD_REGISTER, {777}));
    EXPECT_TRUE(reg.matched) << "register is always answered, whatever its client";
    EXPECT_EQ(0, reg.r.result);
    replay_answer first = r.answer(key(28, {1}));
    ASSERT_TRUE(first.matched);
    EXPECT_EQ(0, first.r.result);
    EXPECT_EQ(1, first.r.nwords);
    EXPECT_EQ(1234, first.r.word[0]);
    EXPECT_EQ(0u, first.delay_ms) << "as fast as possible";
    EXPECT_FALSE(r.finished());
    replay_answer second = r.answer(key(6, {}));
    ASSERT_TRUE(second.matched);
    EXPECT_EQ(5, second.r.result);
    EXPECT_STREQ("number of devices: 5", second.r.message);
    EXPECT_TRUE(r.finished());
    EXPECT_TRUE(r.answer(key(KOB_CMD_UNREGISTER, {1})).matched);
    EXPECT_EQ(0, r.divergences());
}

// A reply that came in time comes in time again: the recorded wait holds
// the exchange's own cost already, so a wait close to the time-out is
// shortened to end REPLAY_IN_TIME_MARGIN_MS before it (a call answered in
// 999 ms in the field returned 258 at the desk).
TEST(Replay, AtTheRecordedSpeedAReplyTakesItsRecordedTime)
{
    struct row {
        const char *call;
        int32_t code;
        json req;
        uint64_t reply_us;
        uint32_t delay_ms;
    };
    const row rows[] = {
        {"Q4SetOrigin", 23, {1}, 250400, 250},
        {"Q4GetPosition", 28, {1}, 899999, 899},
        {"Q4GetPosition", 28, {1}, 999000, KOB_WAIT_ACK_MS - REPLAY_IN_TIME_MARGIN_MS},
        {"InitializeKOB", 2, {1, 0}, 4000000, 4000},
        {"InitializeKOB", 2, {1, 0}, KOB_WAIT_ACK_INIT_MS * 1000ull - 1,
         KOB_WAIT_ACK_INIT_MS - REPLAY_IN_TIME_MARGIN_MS},
    };
    for (const row &r : rows) {
        log_maker m;
        m.load();
        json a = m.call(r.call, r.code, r.req, "answered", 0);
        a["reply_us"] = r.reply_us;
        m.add(a);
        replay_log log = read(m.text);
        replay_matcher recorded(log, REPLAY_STRICT, false), fast(log, REPLAY_STRICT, true);
        replay_key k = key(r.code, r.req.get<std::vector<int32_t>>());
        EXPECT_EQ(r.delay_ms, recorded.answer(k).delay_ms) << r.call << " " << r.reply_us;
        EXPECT_EQ(0u, fast.answer(k).delay_ms) << r.call << " " << r.reply_us;
    }
}

// The reply of a call that timed out is held back past the call's
// time-out: until the log shows it taken, or just past the time-out.
TEST(Replay, AReplyThatCameLateIsHeldBackUntilTheLogShowsItTaken)
{
    log_maker m;
    m.load();
    json late = m.call("Q4GetPosition", 28, {1}, "owed", 258);
    late["mono_us"] = 5000000;
    late["lock_us"] = 100;
    m.add(late);
    uint32_t late_seq = late["sent_seq"];
    json next = m.call("Q4GetPosition", 28, {2}, "answered", 0);
    next["mono_us"] = 6050000;
    next["lock_us"] = 100;
    next["before"] = "late";
    next["before_seq"] = late_seq;
    next["before_us"] = 350000;   // taken 6.4001 s, sent at 5.0001 s: 1400 ms later
    m.add(next);
    m.mono = 7000000;
    json alone = m.call("SetBaudRate", 9, {9600}, "owed", 258);   // nobody took its reply
    m.add(alone);
    json init = m.call("InitializeKOB", 2, {1, 0}, "withdrawn", 1000101);
    m.add(init);
    replay_log log = read(m.text);
    ASSERT_EQ(4u, log.calls.size());
    EXPECT_FALSE(log.calls[0].answered);
    EXPECT_EQ(1400u, log.calls[0].hold_ms);
    EXPECT_EQ(5000u + REPLAY_LATE_MARGIN_MS, log.calls[2].hold_ms) << "SetBaudRate waits 5000 ms";
    EXPECT_EQ(25000u + REPLAY_LATE_MARGIN_MS, log.calls[3].hold_ms) << "InitializeKOB waits 25000 ms";
    for (bool fast : {true, false}) {
        replay_matcher r(log, REPLAY_STRICT, fast);
        EXPECT_EQ(1400u, r.answer(key(28, {1})).delay_ms) << "even as fast as possible";
        EXPECT_EQ(fast ? 0u : 3u, r.answer(key(28, {2})).delay_ms);
    }
}

TEST(Replay, ALateReplyTakenTooSoonStillComesPastTheTimeOut)
{
    log_maker m;
    m.load();
    json late = m.call("Q4GetPosition", 28, {1}, "owed", 258);
    m.add(late);
    json next = m.call("Q4GetPosition", 28, {2}, "answered", 0);
    next["before"] = "late";
    next["before_seq"] = late["sent_seq"];
    m.add(next);   // a millisecond later on the made-up clock
    replay_log log = read(m.text);
    EXPECT_EQ(1000u + REPLAY_LATE_MARGIN_MS, log.calls[0].hold_ms);
}

TEST(Replay, ARequestThatDivergesGetsTheDifferenceAndIsCounted)
{
    log_maker m;
    m.load();
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0));
    m.add(m.call("Q4SetPosition", 29, {1, 500}, "answered", 0));
    replay_log log = read(m.text);
    replay_matcher r(log, REPLAY_STRICT, true);
    replay_answer a = r.answer(key(28, {2}));
    EXPECT_FALSE(a.matched);
    EXPECT_EQ(RESULT_REPLAY_DIVERGED, a.r.result);
    EXPECT_EQ("expected Q4GetPosition(28) req=[1] (log line 2), received Q4GetPosition(28) req=[2]", a.difference);
    EXPECT_EQ(std::string("replay diverged: ") + a.difference, a.r.message);
    EXPECT_EQ(2, a.expected_line);
    EXPECT_EQ(1, r.divergences());
    // The expected call is still the next one: a call the application added
    // does not shift the rest.
    EXPECT_TRUE(r.answer(key(28, {1})).matched);
    EXPECT_EQ(std::vector<std::string>({"line 3: Q4SetPosition(29) req=[1,500]"}), r.unserved());
    EXPECT_TRUE(r.answer(key(29, {1, 500})).matched);
    replay_answer beyond = r.answer(key(20, {}));
    EXPECT_EQ("expected no more calls (the log has 2), received Q4SetStrobe(20) req=[]", beyond.difference);
    EXPECT_EQ(2, r.divergences());
}

TEST(Replay, RawBytesArePartOfTheRequestAndTheReply)
{
    log_maker m;
    m.load();
    json a = m.call("Mcommand", 13, {3, 5}, "answered", 3004);
    a["req_bytes"] = "01ff00";
    a["reply_bytes"] = "01ff000000";
    a["text"] = "\x01\xc3\xbf";   // U+0001 U+00FF: the reply bytes up to their first zero
    m.add(a);
    replay_log log = read(m.text);
    replay_matcher r(log, REPLAY_STRICT, true);
    EXPECT_FALSE(r.answer(key(13, {3, 5}, {1, 0xfe, 0})).matched);
    replay_answer ok = r.answer(key(13, {3, 5}, {1, 0xff, 0}));
    ASSERT_TRUE(ok.matched);
    EXPECT_EQ(5, ok.r.nraw);
    EXPECT_EQ(0, memcmp(ok.r.raw, "\x01\xff\0\0\0", 5));
    EXPECT_STREQ("\x01\xff", ok.r.message);
    // Written as the simulator writes every reply: the message ends where
    // the bytes' first zero is, and the bytes are all there.
    uint8_t block[1024];
    memset(block, 0xAA, sizeof block);
    write_reply(block, ok.r);
    EXPECT_EQ(0, memcmp(block + 512, "\x01\xff\0\0\0", 5));
    EXPECT_EQ(3004, kob_block_word(block, 0));
}

TEST(Replay, TheWaitMessageIsTheLibrarysNotTheServers)
{
    log_maker m;
    m.load();
    json a = m.call("GetCommPort", 4, json::array(), "answered", 258);
    a["text"] = "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT";
    m.add(a);
    replay_log log = read(m.text);
    replay_matcher r(log, REPLAY_STRICT, true);
    replay_answer x = r.answer(key(4, {}));
    EXPECT_EQ(258, x.r.result);
    EXPECT_STREQ("", x.r.message);
}

// Two threads called at the same time: each request takes the next recorded
// call of its own key, whichever thread's came first now.
TEST(Replay, CallsOfThreadsAtTheSameTimeAreMatchedByKeyInTheirOrder)
{
    log_maker m;
    m.load();
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0, "9-1", 10));
    m.add(m.call("Q4GetPosition", 28, {2}, "answered", 0, "9-1", 11));
    json a2 = m.call("Q4GetPosition", 28, {1}, "answered", 7, "9-1", 10);
    m.add(a2);
    replay_log log = read(m.text);
    EXPECT_FALSE(log.one_at_a_time);
    replay_matcher r(log, REPLAY_BY_KEY, true);
    EXPECT_EQ(0, r.answer(key(28, {2})).r.result);
    EXPECT_EQ(0, r.answer(key(28, {1})).r.result);
    EXPECT_EQ(7, r.answer(key(28, {1})).r.result) << "the second call of its key";
    replay_answer more = r.answer(key(28, {1}));
    EXPECT_EQ("expected no more calls of it (all of them were served), received Q4GetPosition(28) req=[1]",
              more.difference);
    EXPECT_EQ("expected no call of it in the log, received Q4GetPosition(28) req=[3]", r.answer(key(28, {3})).difference);
    // --replay-any: the last one of its key again once all are used.
    replay_matcher any(log, REPLAY_ANY, true);
    for (int i = 0; i < 2; i++) any.answer(key(28, {1}));
    EXPECT_EQ(7, any.answer(key(28, {1})).r.result);
    EXPECT_EQ(0, any.divergences());
}

TEST(Replay, SessionsOneAfterAnotherAreStillOneAtATime)
{
    log_maker m;
    m.load("9-1");
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0, "9-1"));
    m.load("12-2");
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0, "12-2"));
    replay_log log = read(m.text);
    EXPECT_EQ(2, log.sessions);
    EXPECT_TRUE(log.one_at_a_time);
}

// The replay ends once as many sessions as the log has have come and gone.
// A session counts by its requests, not by its load line: a log rotated
// while a program ran begins inside its session, and counting load lines
// ended the replay before the last session came. A load that failed sent
// nothing, so no session of it comes.
TEST(Replay, ASessionCountsAlsoWhenItsLoadLineIsInTheRotatedFile)
{
    log_maker m;
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0, "9-1"));
    json unload = m.base("unload", "9-1");
    unload.update({{"call", "Unregister"}, {"code", 50001}, {"lock", "ok"}, {"before", "idle"},
                   {"request", "answered"}, {"sent_seq", ++m.seq}, {"ack", 0}, {"req", {-123456}},
                   {"lock_us", 5}, {"reply_us", 100}, {"total_us", 200}});
    m.add(unload);
    json failed = m.base("load", "11-3");
    failed.update({{"ok", false}, {"library", "KOBDrv32.dll"}, {"version", "5.08"}, {"bits", 32},
                   {"program", "app.exe"}, {"why", "the server was not found or did not start"}});
    m.add(failed);
    m.load("12-2");
    m.add(m.call("Q4GetPosition", 28, {1}, "answered", 0, "12-2"));
    EXPECT_EQ(2, read(m.text).sessions);
}

TEST(Replay, ARequestIsKeyedByWhatItsCommandSends)
{
    uint8_t block[1024];
    memset(block, 0x11, sizeof block);
    kob_block_set_word(block, 0, 20);   // Q4SetStrobe sends no word
    EXPECT_EQ(key(20, {}), key_of_request(block));
    kob_block_set_word(block, 0, 85);
    kob_block_set_word(block, 4, 5);
    EXPECT_EQ(key(85, {5}), key_of_request(block));
    kob_block_set_word(block, 0, 14);
    kob_block_set_word(block, 4, 2);
    kob_block_set_word(block, 8, -1);
    EXPECT_EQ(key(14, {2, -1}, {0x11, 0x11}), key_of_request(block));
    kob_block_set_word(block, 4, -3);
    EXPECT_EQ(key(14, {-3, -1}), key_of_request(block)) << "a negative count sends no byte";
}

struct bad_log {
    const char *what;
    std::string text;
    const char *error;
};

TEST(Replay, BadLogsAreRefusedWithTheLineNumber)
{
    log_maker m;
    m.load();
    std::string good = m.text;
    json wrong_words = m.call("Q4GetPosition", 28, {1, 2}, "answered", 0);
    json wrong_code = m.call("Q4GetPosition", 29, {1}, "answered", 0);
    json wrong_bytes = m.call("Mcommand", 13, {2, 0}, "answered", 0);
    wrong_bytes["req_bytes"] = "01";
    json newer = m.call("Q4GetPosition", 28, {1}, "answered", 0);
    newer["kob_log"] = 2;
    json no_req = m.call("Q4GetPosition", 28, {1}, "answered", 0);
    no_req.erase("req");
    const bad_log cases[] = {
        {"not JSON", good + "{\"kob_log\":1,\"ev\":\n", "line 2: not JSON"},
        {"a newer format", good + newer.dump() + "\n", "line 2: a log of format 2, newer than this program reads (1)"},
        {"a missing field", good + no_req.dump() + "\n", "line 2: no \"req\" field"},
        {"words its command does not send", good + wrong_words.dump() + "\n",
         "line 2: Q4GetPosition sends 1 request word(s), the line has 2"},
        {"a code of another call", good + wrong_code.dump() + "\n", "line 2: code 29 is Q4SetPosition's, not Q4GetPosition's"},
        {"bytes its words do not send", good + "\n" + wrong_bytes.dump() + "\n",
         "line 3: Mcommand with these words sends 2 raw byte(s), the line has 1"},
        {"a trace", "{\"kob_trace\":1,\"ev\":\"exchange\"}\n", "line 1: a line of a simulator's trace, not of a call log"},
        {"an empty file", "", "it has no line of a call log (the file is empty): nothing to replay"},
        {"only places never written", std::string(64, '\0') + "\r\n\n",
         "it has no line of a call log (the file is empty): nothing to replay"},
        {"a copy cut short", good + wrong_code.dump().substr(0, 50),
         "line 2: not JSON: the file ends inside this line (cut short)"},
    };
    for (const bad_log &c : cases) {
        replay_log log;
        std::string error;
        EXPECT_FALSE(read_replay_log(c.text, log, &error)) << c.what;
        EXPECT_EQ(c.error, error) << c.what;
    }
}

} // namespace
