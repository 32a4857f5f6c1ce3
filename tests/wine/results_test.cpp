// What a call does with the server's answer, through the real DLL against
// the recording server: every class of result code across calls of every
// reply shape, with a normal message and with one that has no NUL; raw
// replies with a failure code; and server messages of the boundary lengths
// through the error text.
#include "harness.h"
#include "row_calls.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using harness::error_text;
using harness::raw_call;

class Results : public harness::suite_with_fresh_block {};

const int32_t UNTOUCHED = 0x0BADF00D;
const int RAW_IN = 6;

typedef const kob::library &lib_ref;

// A call of one reply shape: which block offset each out-parameter takes;
// raw calls take their reply from the bytes at 512 instead.
struct shape {
    const char *name;
    std::vector<unsigned> offsets;
    enum { WORDS, RAW_BYTES, RAW_ELEMENTS } form;
    std::function<int32_t(lib_ref, int32_t *outs)> call;   // outs: room for 8, or the raw reply
};

std::vector<shape> shapes()
{
    return {
        {"Q4GetPosition", {8}, shape::WORDS, [](lib_ref l, int32_t *o) { return l.Q4GetPosition(7, o); }},
        {"NQ7GetCMR", {8}, shape::WORDS, [](lib_ref l, int32_t *o) { return l.NQ7GetCMR(7, 3, o); }},
        {"GetDeviceInfo", {8, 12, 16, 20}, shape::WORDS,
         [](lib_ref l, int32_t *o) { return l.GetDeviceInfo(7, o, o + 1, o + 2, o + 3); }},
        {"GetAllDeviceInfo", {8, 12, 16, 20, 28, 32, 36, 24}, shape::WORDS,
         [](lib_ref l, int32_t *o) {
             return l.GetAllDeviceInfo(7, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7);
         }},
        // info8 and info5 point at the same word: the words are stored in
        // ascending order of offset, so 28 (info5) comes after 24 (info8).
        {"GetAllDeviceInfo with info8 and info5 aliased", {8, 12, 16, 20, 28, 32, 36}, shape::WORDS,
         [](lib_ref l, int32_t *o) {
             return l.GetAllDeviceInfo(7, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 4);
         }},
        {"NQ7GetAllPositionsOrdered", {8, 12, 16, 20}, shape::WORDS,
         [](lib_ref l, int32_t *o) { return l.NQ7GetAllPositionsOrdered(7, o, o + 1, o + 2, o + 3); }},
        // Queries whose answer is their status, and calls that send values
        // (InitializeKOB included: only its own wait failure is different).
        {"GetNumberOfDevices", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.GetNumberOfDevices(); }},
        {"GetCommPort", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.GetCommPort(); }},
        {"IsInitialized", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.IsInitialized(); }},
        {"IsAnalog", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.IsAnalog(); }},
        {"GetBusyStatus", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.GetBusyStatus(); }},
        {"InitializeKOB", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.InitializeKOB(1, 2); }},
        {"SetBaudRate", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.SetBaudRate(9600); }},
        {"Q4SetSleep", {}, shape::WORDS, [](lib_ref l, int32_t *) { return l.Q4SetSleep(); }},
        {"Mcommand", {}, shape::RAW_BYTES,
         [](lib_ref l, int32_t *o) {
             unsigned char cmd[2] = {1, 2};
             return l.Mcommand(cmd, 2, (unsigned char *)o, RAW_IN);
         }},
        {"McommandLong", {}, shape::RAW_ELEMENTS,
         [](lib_ref l, int32_t *o) {
             int32_t cmd[2] = {1, 2};
             return l.McommandLong(cmd, 2, o, RAW_IN);
         }},
    };
}

// A 512-byte message with no NUL anywhere in the reply text area; its
// bytes above 127 also show that raw elements are zero-extended.
std::vector<uint8_t> message_without_nul()
{
    std::vector<uint8_t> m(KOB_REPLY_TEXT_SIZE);
    for (unsigned i = 0; i < m.size(); i++)
        m[i] = (uint8_t)(i % 2 ? 'a' + i % 26 : 0xC0 + i % 32);
    return m;
}

// Every class of result code, sent by the server to calls of every reply
// shape: the code comes back unchanged and at once (the server did answer,
// so no wait ran out), the reply words or bytes are taken, and the error
// text is the wait message for 128 and 258, unchanged for 0, and the
// server's message for all the others, a message without NUL cut to 511
// characters and then, by the fetch, to 466 and the mark.
TEST_F(Results, EveryResultClassInEveryReplyShape)
{
    const std::string before = "message from before the call";
    const int32_t results[] = {0,     1,     -1,    3,     -5,      128,     258,     3005,
                               13000, 13001, 13002, 65535, 1000100, 1000101, INT_MIN, INT_MAX};
    const std::vector<uint8_t> no_nul = message_without_nul();
    for (const shape &s : shapes()) {
        for (int32_t result : results) {
            for (bool terminated : {true, false}) {
                SCOPED_TRACE(std::string(s.name) + " answered " + std::to_string(result) +
                             (terminated ? "" : ", message without NUL"));
                harness::leave_error_text(lib, before);
                rec::answer a;
                a.result = result;
                a.set_words = true;
                for (int i = 0; i < 8; i++)
                    a.words[i] = 0x11110000 + i;
                std::string message = "server says " + std::to_string(result);
                if (terminated) {
                    a.set_text = true;
                    a.text = message;
                } else {
                    a.set_raw = true;
                    a.raw = no_nul;
                }
                rec::script({a});
                int32_t outs[8 + 2];
                for (int32_t &o : outs)
                    o = UNTOUCHED;
                EXPECT_EQ(result, s.call(lib, outs));

                if (s.form == shape::WORDS) {
                    for (size_t i = 0; i < s.offsets.size(); i++)
                        EXPECT_EQ(a.words[(s.offsets[i] - 8) / 4], outs[i]) << "out-parameter " << i;
                    for (size_t i = s.offsets.size(); i < 10; i++)
                        EXPECT_EQ(UNTOUCHED, outs[i]) << "beyond the out-parameters";
                } else {
                    const uint8_t *area = rec::block() + KOB_OFF_RAW_REPLY;
                    for (int i = 0; i < RAW_IN; i++) {
                        if (s.form == shape::RAW_ELEMENTS)
                            EXPECT_EQ((int32_t)area[i], outs[i]) << "reply element " << i;
                        else
                            EXPECT_EQ(area[i], ((const uint8_t *)outs)[i]) << "reply byte " << i;
                    }
                }

                std::string want;
                if (result == 0)
                    want = kob::BANNER + before;
                else if (result == 128 || result == 258)
                    want = kob::BANNER + kob::MSG_WAIT;
                else if (terminated)
                    want = kob::BANNER + message;
                else
                    want = kob::BANNER + std::string(no_nul.begin(), no_nul.begin() + 466) + "\n" +
                           kob::MARK_TOO_LONG;
                EXPECT_EQ(want, error_text(lib));
                EXPECT_LE(error_text(lib).size(), 511u);
            }
        }
    }
}

// A raw reply with a failure code: the reply holds the bytes, and the error
// text is the text that starts with them at offset 512.
TEST_F(Results, RawReplyWithFailureFillsReplyAndMessage)
{
    for (bool lng : {false, true}) {
        SCOPED_TRACE(lng ? "McommandLong" : "Mcommand");
        rec::fresh();
        std::vector<uint8_t> raw = {'R', 'A', 'W', 0xB0, '1', '2'};  // no NUL
        raw_call c(lng, 2, 6);
        rec::script({harness::raw_answer(31, raw)});
        EXPECT_EQ(31, c.run(lib));
        c.expect_reply(raw, 6);
        std::string want = harness::text_at_512(raw);
        ASSERT_GT(want.size(), raw.size());
        EXPECT_EQ(kob::BANNER + want, error_text(lib));
    }
}

// The error text through server messages of the boundary lengths: whole up
// to 483 characters; from 484 on, cut for good to 466 characters and a
// newline, with the mark on the first fetch only.
TEST_F(Results, ErrorTextLengthBoundaries)
{
    auto pattern = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += (char)('A' + i % 26);
        return s;
    };
    const std::string &banner = kob::BANNER;
    const std::string cut = pattern(466) + "\n";
    struct { size_t len; bool no_nul; std::string first, second; } cases[] = {
        {482, false, banner + pattern(482), banner + pattern(482)},
        {483, false, banner + pattern(483), banner + pattern(483)},
        {484, false, banner + cut + kob::MARK_TOO_LONG, banner + cut},
        {511, false, banner + cut + kob::MARK_TOO_LONG, banner + cut},
        // 512 characters and no NUL anywhere in 512..1023: the first 511 are taken
        {512, true, banner + cut + kob::MARK_TOO_LONG, banner + cut},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("message of " + std::to_string(k.len));
        rec::fresh();
        rec::answer a;
        a.result = 5;
        std::string msg = pattern(k.len);
        if (k.no_nul) {
            a.set_raw = true;
            a.raw.assign(msg.begin(), msg.end());
        } else {
            a.set_text = true;
            a.text = msg;
        }
        rec::script({a});
        EXPECT_EQ(5, lib.GetNumberOfDevices());
        EXPECT_EQ(0, rec::block()[KOB_OFF_REPLY_TEXT_LAST]) << "no NUL put at byte 1023";
        std::string first = error_text(lib);
        EXPECT_EQ(k.first, first);
        EXPECT_LE(first.size(), 511u);
        EXPECT_EQ(k.second, error_text(lib));
        // a success between two fetches changes nothing
        ASSERT_EQ(0, lib.ResetKOB());
        EXPECT_EQ(k.second, error_text(lib));
    }
    EXPECT_EQ(510u, (banner + pattern(483)).size());
    EXPECT_EQ(511u, (banner + cut + kob::MARK_TOO_LONG).size());
    EXPECT_EQ(494u, (banner + cut).size());
}

} // namespace
