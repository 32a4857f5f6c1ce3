// The JSON form of the trace: the call log's words from the server's side,
// one whole object per line.
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call_log.h"
#include "commands.h"
#include "kob/block.h"
#include "trace_json.h"

using namespace kobsim;
using nlohmann::json;

namespace {

// The three clocks hold unrelated values, so a field filled from the wrong one fails. The elapsed
// time is in nanoseconds, the other two in microseconds.
const trace_clock CLOCK = {1735787045123456ULL, 777000111, 3500123456LL};

// Serves the request in `block`, formats the exchange and returns the parsed line, after checking
// its head and closing newline. json::parse throws on malformed text, which fails the calling
// test. The server is static but loaded again on each call, so every request meets a bus that is
// not initialised.
json exchange_line(uint8_t *block, const fault_rule *rules = nullptr, int nrules = 0, uint32_t seq = 41)
{
    static server s;
    server_load(s, default_bus_setup(), 0);
    exchange e;
    action a = serve_request(s, block, 0, rules, nrules, e);
    // The copy is taken after serving, so the expected bytes and caption also need the request
    // area to be unchanged by then.
    request_copy r;
    copy_request(block, r);
    char line[TRACE_JSON_LINE_MAX];
    size_t n = format_trace_json_exchange(line, sizeof line, 7, CLOCK, 320, seq, e, r, a, 12345);
    std::string text(line, n);
    EXPECT_EQ('\n', text.back());
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(0u, text.rfind(KOB_TRACE_HEAD, 0)) << text;
    return json::parse(text);
}

TEST(SimTraceJson, AnExchangeInTheCallLogsWords)
{
    uint8_t block[1024] = {};
    kob_block_set_word(block, 0, 29);   // Q4SetPosition, before InitializeKOB
    kob_block_set_word(block, 4, 1);
    kob_block_set_word(block, 8, -500);
    // The rule delays code 29 by 250 ms. It adds delay_ms to the line but leaves the status at
    // 3001.
    const fault_rule delay = {29, FAULT_DELAY, 250, 0, ""};
    json j = exchange_line(block, &delay, 1);
    EXPECT_EQ(1, j["kob_trace"]);
    EXPECT_EQ("exchange", j["ev"]);
    EXPECT_EQ(7, j["seq"]);
    EXPECT_EQ("2025-01-02T03:04:05.123456Z", j["time"]);
    EXPECT_EQ(777000111, j["mono_us"]);
    EXPECT_EQ(3500123, j["elapsed_us"]);
    EXPECT_EQ(320, j["pid"]);
    EXPECT_EQ("Q4SetPosition", j["call"]);
    EXPECT_EQ(29, j["code"]);
    EXPECT_EQ(41, j["sent_seq"]);
    EXPECT_EQ(json({1, -500}), j["req"]);
    EXPECT_EQ(3001, j["status"]);
    EXPECT_EQ("bus not initialised: call InitializeKOB first (Q4SetPosition)", j["text"]);
    EXPECT_EQ(250, j["delay_ms"]);
    // 12345 ns divided by 1000, with the rest dropped.
    EXPECT_EQ(12, j["handling_us"]);
    EXPECT_FALSE(j.contains("fail"));
    EXPECT_FALSE(j.contains("reply"));
}

// Only the words a command sends are its request; a code without a command
// shows both.
TEST(SimTraceJson, RequestWordsAndBytesAsTheCommandSendsThem)
{
    struct row {
        int32_t code;
        json req;
    };
    // Both words are filled in for every row, so a command that sends fewer must leave the rest
    // out: code 28 gives [1111].
    const row rows[] = {{3, json::array()}, {28, {1111}}, {86, {1111}}, {29, {1111, 2222}}, {59, {1111, 2222}}};
    for (const row &r : rows) {
        uint8_t block[1024] = {};
        kob_block_set_word(block, 0, r.code);
        kob_block_set_word(block, 4, 1111);
        kob_block_set_word(block, 8, 2222);
        EXPECT_EQ(r.req, exchange_line(block)["req"]) << r.code;
    }
    uint8_t raw[1024] = {};
    kob_block_set_word(raw, 0, 13);
    // Word 4 is the number of raw bytes sent, and they start at offset 12. With 3, offsets 12 to
    // 14 are shown; the zero in the middle does not end them.
    kob_block_set_word(raw, 4, 3);
    kob_block_set_word(raw, 8, 2);
    raw[12] = 0xAB;
    raw[13] = 0;
    raw[14] = 0x7F;
    raw[15] = 0x55;   // beyond sizeout: not sent
    json j = exchange_line(raw);
    EXPECT_EQ("ab007f", j["req_bytes"]);
    EXPECT_EQ(3001, j["status"]);
}

TEST(SimTraceJson, RegisterShowsItsClientAndCaption)
{
    uint8_t block[1024] = {};
    kob_block_set_word(block, 0, KOB_CMD_REGISTER);
    kob_block_set_word(block, 4, 0x10000000);
    // Ten characters and the terminator. The caption starts at offset 8, where other commands have
    // their second word, so req holds the client alone. The byte 0xE9 by itself is not valid
    // UTF-8, so the caption is turned back into bytes before it is compared.
    memcpy(block + 8, "my \"app\"\n\xe9", 11);
    json j = exchange_line(block);
    EXPECT_EQ("Register", j["call"]);
    EXPECT_EQ(0x10000000, j["client"]);
    EXPECT_EQ(json({0x10000000}), j["req"]);
    std::string caption;
    ASSERT_TRUE(kob::log_text_bytes(j["caption"], caption));
    EXPECT_EQ("my \"app\"\n\xe9", caption);
    EXPECT_EQ(0, j["status"]);
}

TEST(SimTraceJson, SequencesAndControlRequests)
{
    char line[TRACE_JSON_LINE_MAX];
    // The buffer is used again below, so each line is taken by its returned length.
    size_t n = format_trace_json_sequence(line, sizeof line, 3, CLOCK, 320, "skip", 99);
    json j = json::parse(std::string(line, n));
    EXPECT_EQ("skip", j["ev"]);
    EXPECT_EQ(99, j["sent_seq"]);
    n = format_trace_json_control(line, sizeof line, 4, CLOCK, 320, "move 9 1", false, "no device at address 9");
    j = json::parse(std::string(line, n));
    EXPECT_EQ("control", j["ev"]);
    EXPECT_EQ("move 9 1", j["request"]);
    EXPECT_EQ(false, j["ok"]);
    EXPECT_EQ("no device at address 9", j["error"]);
}

} // namespace
