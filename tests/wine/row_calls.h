// Calls built from a row of the export list (support/exports.h), for the
// tests that go through many exports: values that are distinct per call,
// out-parameters and raw buffers between guards, the request the server
// must see and the reply the call must take.
#ifndef KOB_TEST_ROW_CALLS_H
#define KOB_TEST_ROW_CALLS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "exports.h"
#include "recorder_client.h"
#include "win32/library.h"

namespace harness {

const int32_t OUT_UNTOUCHED = 0x5EED0000;     // out-parameter k starts as this + k
const int32_t GUARD_WORD = 0x6A6A6A6A;        // words around out-parameters
const uint8_t REPLY_GUARD = 0xEE;             // bytes of a raw reply buffer
const int32_t LONG_REPLY_GUARD = 0x5EEDF00D;  // elements of a raw reply array

void put_word(std::vector<uint8_t> &block, unsigned offset, int32_t value);

// A word call (kind WORDS) built from its row: the values sent, the
// out-parameters (each between two guard words, NULL where null_mask has
// its bit) and the reply words the server is told to answer with, all
// distinct per export and channel.
struct word_call {
    const kob::export_row *r;
    int channel;
    unsigned null_mask;
    int32_t code;                  // as sent: per-channel calls add an in-range channel
    std::vector<int32_t> sent;     // in order: offset 4, offset 8
    int n_out = 0;
    int32_t slots[17];             // out-parameter k at slots[2k + 1]
    int32_t reply[8];

    word_call(const kob::export_row &row, int channel, unsigned null_mask = 0);
    // The values sent instead of the call's own (as many as it sends).
    void send_values(int32_t first, int32_t second);
    int32_t run(const kob::library &lib);
    // The server's answer: the result and the reply words.
    rec::answer answer(int32_t result) const;
    // The request block: the sentinel with the code and the values sent.
    std::vector<uint8_t> expected_request() const;
    // Out-parameters hold their reply words (or, filled false, their start
    // values), NULL ones are skipped, and no guard word changed.
    void expect_outs(bool filled) const;
};

// One raw call (Mcommand, or McommandLong with is_long): command and reply
// buffers larger than any count, so that a copy past the count shows in the
// guard entries instead of corrupting memory. A NULL command or reply is
// passed in place of the buffer where asked.
struct raw_call {
    bool is_long;
    int32_t sizeout, sizein;
    bool null_command, null_reply;
    uint8_t cmd[200];
    int32_t cmd_long[200];
    uint8_t reply[200];
    int32_t reply_long[200];

    raw_call(bool is_long, int32_t sizeout, int32_t sizein, bool null_command = false, bool null_reply = false);
    int32_t run(const kob::library &lib);
    // The request block: the sentinel with code, counts and the command
    // bytes (zeros for a NULL command) in the range the count gives.
    std::vector<uint8_t> expected_request() const;
    // The first `copied` reply entries hold raw[i]; every other entry is as
    // it was.
    void expect_reply(const std::vector<uint8_t> &raw, int copied) const;
};

rec::answer raw_answer(int32_t result, const std::vector<uint8_t> &raw);

// The text the library reads from offset 512 when only raw bytes were
// written there: up to the first NUL, running on into the sentinel.
std::string text_at_512(const std::vector<uint8_t> &raw_written);

// Leaves a known message in the error text through a failing query, then
// starts afresh (rec::fresh).
void leave_error_text(const kob::library &lib, const std::string &text);

} // namespace harness

#endif
