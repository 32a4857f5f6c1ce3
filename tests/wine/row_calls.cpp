// Calls built from a row of the export list (row_calls.h).
#include "row_calls.h"

#include "kob/block.h"
#include "messages.h"
#include "suite.h"

#include <gtest/gtest.h>
#include <string.h>

namespace harness {

// Each call object holds the arguments of one library call and derives from them the request the
// server should record and the output the call should leave. Change values with send_values and
// script the answer before run, then check the outputs. Guard values in the output buffers make a
// stray write show. Expected requests build on the sentinel pattern, so the block must hold it
// before the call.
void put_word(std::vector<uint8_t> &block, unsigned offset, int32_t value)
{
    memcpy(&block[offset], &value, sizeof value);
}

word_call::word_call(const kob::export_row &row, int ch, unsigned mask) : r(&row), channel(ch), null_mask(mask)
{
    // The channel is added to the code just for rows with a c argument, and just when in range:
    // row code 40 with channel 3 sends 43, while an out-of-range channel leaves 40.
    bool in_range = ch >= 0 && ch < KOB_NQ7_CHANNELS;
    code = row.code + (strchr(row.args, 'c') && in_range ? ch : 0);
    for (int i = 0; i < 17; i++)
        slots[i] = GUARD_WORD;
    for (int i = 0; i < 8; i++) {
        // Ordinal, channel and word index get separate bits, so a misplaced word is recognisable:
        // ordinal 5, channel 3 gives 0x00530A00 for word 0 and 0x80530A10 for word 1.
        uint32_t w = ((uint32_t)row.ordinal << 20) | ((uint32_t)(ch & 0xF) << 16) | (0xA0u + i) << 4;
        reply[i] = (int32_t)(i % 2 ? w | 0x80000000u : w);  // odd words negative
    }
    for (const char *a = row.args; *a; a++) {
        if (*a == 'v') {
            sent.push_back(sent.empty() ? 0x10000000 + row.ordinal * 256 + (ch & 0xFF)
                                        : -(row.ordinal * 1000 + (ch & 0xFF) * 10 + 7));
        } else if (*a == 'o') {
            // Out-parameters take the odd slots and the even ones stay guards: k = 0 uses slot 1,
            // k = 1 slot 3.
            int k = n_out++;
            slots[2 * k + 1] = OUT_UNTOUCHED + k;
        }
    }
}

void word_call::send_values(int32_t first, int32_t second)
{
    if (sent.size() > 0)
        sent[0] = first;
    if (sent.size() > 1)
        sent[1] = second;
}

int32_t word_call::run(const kob::library &lib)
{
    kob::call_args a;
    for (size_t i = 0; i < sent.size(); i++)
        a.values[i] = sent[i];
    a.channel = channel;
    // Bit k of the mask passes out-parameter k as null: mask 5 drops the first and the third.
    for (int k = 0; k < n_out; k++)
        a.out[k] = (null_mask >> k) & 1 ? nullptr : &slots[2 * k + 1];
    return kob::call_export(lib, *r, a);
}

rec::answer word_call::answer(int32_t result) const
{
    rec::answer a;
    a.result = result;
    a.set_words = true;
    memcpy(a.words, reply, sizeof reply);
    return a;
}

std::vector<uint8_t> word_call::expected_request() const
{
    std::vector<uint8_t> b = rec::sentinel_block();
    put_word(b, KOB_OFF_CODE, code);
    if (sent.size() > 0)
        put_word(b, KOB_OFF_WORD4, sent[0]);
    if (sent.size() > 1)
        put_word(b, KOB_OFF_WORD8, sent[1]);
    return b;
}

void word_call::expect_outs(bool filled) const
{
    for (int i = 0; i < 17; i++) {
        int k = (i - 1) / 2;
        if (i % 2 == 0 || k >= n_out) {
            EXPECT_EQ(GUARD_WORD, slots[i]) << "guard word " << i << " overwritten";
            continue;
        }
        int32_t want = OUT_UNTOUCHED + k;
        // Reply words start at offset 8, so offset 24 is reply[4]. A null out-parameter keeps its
        // marker.
        if (filled && !((null_mask >> k) & 1))
            want = reply[(r->out_offsets[k] - KOB_OFF_REPLY_WORDS) / 4];
        EXPECT_EQ(want, slots[i]) << "out-parameter " << k + 1 << " (reply offset " << r->out_offsets[k] << ")";
    }
}

raw_call::raw_call(bool lng, int32_t out, int32_t in, bool no_command, bool no_reply)
    : is_long(lng), sizeout(out), sizein(in), null_command(no_command), null_reply(no_reply)
{
    for (int i = 0; i < 200; i++) {
        cmd[i] = (uint8_t)(i * 13 + 1);
        // high bits set on the elements: only the low 8 may be sent
        cmd_long[i] = (int32_t)((uint32_t)cmd[i] | (uint32_t)(i + 1) << 9 | (i % 3 == 0 ? 0x80000000u : 0));
        reply[i] = REPLY_GUARD;
        reply_long[i] = LONG_REPLY_GUARD;
    }
}

int32_t raw_call::run(const kob::library &lib)
{
    if (is_long)
        return lib.McommandLong(null_command ? NULL : cmd_long, sizeout, null_reply ? NULL : reply_long, sizein);
    return lib.Mcommand(null_command ? NULL : cmd, sizeout, null_reply ? NULL : reply, sizein);
}

std::vector<uint8_t> raw_call::expected_request() const
{
    std::vector<uint8_t> b = rec::sentinel_block();
    put_word(b, KOB_OFF_CODE, kob::export_named(is_long ? "McommandLong" : "Mcommand")->code);
    put_word(b, KOB_OFF_WORD4, sizeout);
    put_word(b, KOB_OFF_WORD8, sizein);
    // A negative sizeout still appears in its word but adds no bytes, and a large one stops at
    // KOB_RAW_REQUEST_BYTES. cmd also serves the long form, whose elements have the same low 8
    // bits.
    for (int i = 0; i < sizeout && i < KOB_RAW_REQUEST_BYTES; i++)
        b[KOB_OFF_RAW_REQUEST + i] = null_command ? 0 : cmd[i];
    return b;
}

void raw_call::expect_reply(const std::vector<uint8_t> &raw, int copied) const
{
    for (int i = 0; i < 200; i++) {
        bool in = i < copied;
        int32_t want = is_long ? (in ? (int32_t)raw[i] : LONG_REPLY_GUARD) : (in ? raw[i] : REPLY_GUARD);
        int32_t got = is_long ? reply_long[i] : reply[i];
        if (got != want) {
            ADD_FAILURE() << "reply entry " << i << " is " << got << ", want " << want << " (" << copied
                          << " entries copied)";
            return;
        }
    }
}

rec::answer raw_answer(int32_t result, const std::vector<uint8_t> &raw)
{
    rec::answer a;
    a.result = result;
    a.set_raw = true;
    a.raw = raw;
    return a;
}

// Past the written bytes the text runs on into the sentinel, up to its first zero or the last byte
// of the area. Six nonzero raw bytes give 170 characters, because the sentinel is 0 at offset 682.
std::string text_at_512(const std::vector<uint8_t> &raw_written)
{
    std::string s;
    for (unsigned i = KOB_OFF_REPLY_TEXT; i < KOB_OFF_REPLY_TEXT_LAST; i++) {
        unsigned k = i - KOB_OFF_REPLY_TEXT;
        uint8_t c = k < raw_written.size() ? raw_written[k] : rec::sentinel(i);
        if (c == 0)
            break;
        s += (char)c;
    }
    return s;
}

void leave_error_text(const kob::library &lib, const std::string &text)
{
    rec::answer a;
    // The result must be nonzero, and neither 128 nor 258, for the server's text to become the
    // error text.
    a.result = 4242;
    a.set_text = true;
    a.text = text;
    rec::script({a});
    ASSERT_EQ(4242, lib.GetNumberOfDevices());
    ASSERT_EQ(kob::BANNER + text, error_text(lib));
    // Removes this call's record and reply, so the caller starts from an untouched block with the
    // error text still in place.
    rec::fresh();
}

} // namespace harness
