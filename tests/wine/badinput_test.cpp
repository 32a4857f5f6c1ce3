// Bad and extreme input through the real DLL against the recording server,
// as tables: every class of result code the server can send, with a normal
// message and with one that has no NUL, across calls of every reply shape;
// and NULL raw buffers with sizes at and beyond their limits. Each row
// checks the status, the error text, the out-parameters and what reached
// the block.
#include "harness.h"
#include "messages.h"
#include "channel/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string &kBanner = kob::BANNER;
const std::string &kWaitMessage = kob::MSG_WAIT;
const std::string &kTooLongMark = kob::MARK_TOO_LONG;
const std::string kBefore = "message from before the call";
const int32_t kUntouched = 0x0BADF00D;

template <class F> F fn(const char *name)
{
    return harness::fn<F>(harness::suite_with_library::dll, name);
}

std::string error_text()
{
    char buf[KOB_ERROR_TEXT_SIZE];
    memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(0, fn<decltype(&GetLastErrorText)>("GetLastErrorText")(buf));
    return std::string(buf, strnlen(buf, sizeof buf));
}

void fresh()
{
    rec::script({});
    rec::set_default(rec::answer());
    rec::clear_records();
    rec::fill_sentinel();
}

// Leaves kBefore in the error text through a failing query.
void set_error_text_before()
{
    rec::answer a;
    a.result = 4242;
    a.set_text = true;
    a.text = kBefore;
    rec::script({a});
    ASSERT_EQ(4242, fn<decltype(&GetNumberOfDevices)>("GetNumberOfDevices")());
    ASSERT_EQ(kBanner + kBefore, error_text());
    fresh();
}

// A call of one reply shape: which block offset each out-parameter takes;
// raw calls take their reply from the bytes at 512 instead.
struct shape {
    const char *name;
    std::vector<unsigned> offsets;
    enum { WORDS, RAW_BYTES, RAW_ELEMENTS } form;
    std::function<int32_t(int32_t *outs)> call;   // outs: room for 8, or the raw reply
};

const int kRawIn = 6;

std::vector<shape> shapes()
{
    return {
        {"Q4GetPosition", {8}, shape::WORDS,
         [](int32_t *o) { return fn<decltype(&Q4GetPosition)>("Q4GetPosition")(7, o); }},
        {"NQ7GetCMR", {8}, shape::WORDS,
         [](int32_t *o) { return fn<decltype(&NQ7GetCMR)>("NQ7GetCMR")(7, 3, o); }},
        {"GetDeviceInfo", {8, 12, 16, 20}, shape::WORDS,
         [](int32_t *o) {
             return fn<decltype(&GetDeviceInfo)>("GetDeviceInfo")(7, o, o + 1, o + 2, o + 3);
         }},
        {"GetAllDeviceInfo", {8, 12, 16, 20, 28, 32, 36, 24}, shape::WORDS,
         [](int32_t *o) {
             return fn<decltype(&GetAllDeviceInfo)>("GetAllDeviceInfo")(7, o, o + 1, o + 2, o + 3,
                                                                        o + 4, o + 5, o + 6, o + 7);
         }},
        // info8 and info5 point at the same word: the words are stored in
        // ascending order of offset, so 28 (info5) comes after 24 (info8).
        {"GetAllDeviceInfo with info8 and info5 aliased", {8, 12, 16, 20, 28, 32, 36}, shape::WORDS,
         [](int32_t *o) {
             return fn<decltype(&GetAllDeviceInfo)>("GetAllDeviceInfo")(7, o, o + 1, o + 2, o + 3,
                                                                        o + 4, o + 5, o + 6, o + 4);
         }},
        {"NQ7GetAllPositionsOrdered", {8, 12, 16, 20}, shape::WORDS,
         [](int32_t *o) {
             return fn<decltype(&NQ7GetAllPositionsOrdered)>("NQ7GetAllPositionsOrdered")(
                 7, o, o + 1, o + 2, o + 3);
         }},
        {"GetNumberOfDevices", {}, shape::WORDS,
         [](int32_t *) { return fn<decltype(&GetNumberOfDevices)>("GetNumberOfDevices")(); }},
        {"Mcommand", {}, shape::RAW_BYTES,
         [](int32_t *o) {
             unsigned char cmd[2] = {1, 2};
             return fn<decltype(&Mcommand)>("Mcommand")(cmd, 2, (unsigned char *)o, kRawIn);
         }},
        {"McommandLong", {}, shape::RAW_ELEMENTS,
         [](int32_t *o) {
             int32_t cmd[2] = {1, 2};
             return fn<decltype(&McommandLong)>("McommandLong")(cmd, 2, o, kRawIn);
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

class BadInput : public harness::suite_with_library {
protected:
    void SetUp() override
    {
        suite_with_library::SetUp();
        if (HasFatalFailure())
            return;
        fresh();
    }
};

// Every class of result code, sent by the server to calls of every reply
// shape: the code comes back unchanged, the reply words or bytes are taken
// (the server did answer), and the error text is the wait message for 128
// and 258, unchanged for 0, and the server's message for all the others,
// a message without NUL cut to 511 characters and then, by the fetch, to
// 466 and the mark.
TEST_F(BadInput, EveryResultClassInEveryReplyShape)
{
    const int32_t results[] = {0,     1,     -1,    128,     258,     3005,    13000,
                               13001, 13002, 65535, 1000100, 1000101, INT_MIN, INT_MAX};
    const std::vector<uint8_t> no_nul = message_without_nul();
    for (const shape &s : shapes()) {
        for (int32_t result : results) {
            for (bool terminated : {true, false}) {
                SCOPED_TRACE(std::string(s.name) + " answered " + std::to_string(result) +
                             (terminated ? "" : ", message without NUL"));
                set_error_text_before();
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
                    o = kUntouched;
                EXPECT_EQ(result, s.call(outs));

                if (s.form == shape::WORDS) {
                    for (size_t i = 0; i < s.offsets.size(); i++)
                        EXPECT_EQ(a.words[(s.offsets[i] - 8) / 4], outs[i]) << "out-parameter " << i;
                    for (size_t i = s.offsets.size(); i < 10; i++)
                        EXPECT_EQ(kUntouched, outs[i]) << "beyond the out-parameters";
                } else {
                    const uint8_t *area = rec::block() + KOB_OFF_RAW_REPLY;
                    for (int i = 0; i < kRawIn; i++) {
                        if (s.form == shape::RAW_ELEMENTS)
                            EXPECT_EQ((int32_t)area[i], outs[i]) << "reply element " << i;
                        else
                            EXPECT_EQ(area[i], ((const uint8_t *)outs)[i]) << "reply byte " << i;
                    }
                }

                std::string want;
                if (result == 0)
                    want = kBanner + kBefore;
                else if (result == 128 || result == 258)
                    want = kBanner + kWaitMessage;
                else if (terminated)
                    want = kBanner + message;
                else
                    want = kBanner + std::string(no_nul.begin(), no_nul.begin() + 466) + "\n" +
                           kTooLongMark;
                EXPECT_EQ(want, error_text());
                EXPECT_LE(error_text().size(), 511u);
            }
        }
    }
}

// NULL raw buffers with sizes at, below and beyond the limits: a NULL
// command sends zero bytes in its range (never what an earlier request left
// in the block), nothing is written to a NULL reply, the sizes still go to
// offsets 4 and 8 as given, and an over-long size is refused before the
// exchange whatever the buffers are.
TEST_F(BadInput, NullRawBuffersWithEdgeSizes)
{
    enum { SENT, REFUSED_OUT, REFUSED_IN };
    struct row {
        bool null_command, null_reply;
        int32_t sizeout, sizein;
        int outcome;
    } rows[] = {
        {true, false, 5, 4, SENT},
        {true, false, 120, 4, SENT},
        {false, true, 5, 4, SENT},
        {true, true, 120, 140, SENT},
        {true, true, 0, 0, SENT},
        {true, true, -1, -1, SENT},
        {true, true, INT_MIN, INT_MIN, SENT},
        {true, false, 121, 4, REFUSED_OUT},
        {false, true, 5, 141, REFUSED_IN},
        {true, true, INT_MAX, INT_MAX, REFUSED_OUT},
        {true, true, INT_MIN, INT_MAX, REFUSED_IN},
    };
    for (bool elements : {false, true}) {
        const char *name = elements ? "McommandLong" : "Mcommand";
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(name) + (r.null_command ? " NULL command" : "") +
                         (r.null_reply ? " NULL reply" : "") + " sizeout " +
                         std::to_string(r.sizeout) + " sizein " + std::to_string(r.sizein));
            fresh();
            rec::answer a;
            a.set_raw = true;
            a.raw = {9, 8, 7, 6, 5, 4, 3, 2};
            rec::script({a});
            unsigned char cmd_bytes[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0, 0, 0};
            int32_t cmd_elems[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0, 0, 0};
            int32_t reply[8];
            for (int32_t &v : reply)
                v = kUntouched;
            int32_t st;
            if (elements)
                st = fn<decltype(&McommandLong)>(name)(r.null_command ? NULL : cmd_elems, r.sizeout,
                                                       r.null_reply ? NULL : reply, r.sizein);
            else
                st = fn<decltype(&Mcommand)>(name)(r.null_command ? NULL : cmd_bytes, r.sizeout,
                                                   r.null_reply ? NULL : (unsigned char *)reply,
                                                   r.sizein);
            std::vector<rec::request> sent = rec::records();
            if (r.outcome != SENT) {
                bool out = r.outcome == REFUSED_OUT;
                EXPECT_EQ(out ? KOB_ERR_SIZEOUT_TOO_LARGE : KOB_ERR_SIZEIN_TOO_LARGE, st);
                EXPECT_EQ(kBanner + "function " + name + " \nCommand aborted, " +
                              (out ? "sizeout" : "sizein") + " too large",
                          error_text());
                EXPECT_EQ(0u, sent.size()) << "a refused call reached the server";
                for (unsigned i = 0; i < KOB_BLOCK_MIN_SIZE; i++)
                    ASSERT_EQ(rec::sentinel(i), rec::block()[i]) << "block byte " << i;
                for (int32_t v : reply)
                    EXPECT_EQ(kUntouched, v);
                continue;
            }
            EXPECT_EQ(0, st);
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(r.sizeout, sent[0].word(KOB_OFF_WORD4));
            EXPECT_EQ(r.sizein, sent[0].word(KOB_OFF_WORD8));
            int sent_out = r.sizeout < 0 ? 0 : r.sizeout;   // at most 120 here
            for (int i = 0; i < KOB_RAW_REQUEST_BYTES; i++) {
                uint8_t want = i >= sent_out    ? rec::sentinel(KOB_OFF_RAW_REQUEST + i)
                               : r.null_command ? 0
                                                : cmd_bytes[i];
                ASSERT_EQ(want, sent[0].block[KOB_OFF_RAW_REQUEST + i]) << "request byte " << i;
            }
            int copied_in = r.null_reply || r.sizein < 0 ? 0 : r.sizein;
            uint8_t untouched[4];
            memcpy(untouched, &kUntouched, sizeof untouched);
            const uint8_t *reply_bytes = (const uint8_t *)reply;
            for (int i = 0; i < (elements ? 8 : 32); i++) {
                bool copied = i < copied_in;
                if (elements)
                    EXPECT_EQ(copied ? (int32_t)a.raw[i] : kUntouched, reply[i]) << "element " << i;
                else
                    EXPECT_EQ(copied ? a.raw[i] : untouched[i % 4], reply_bytes[i]) << "byte " << i;
            }
        }
    }
}

// Channels outside 0..3 with NULL out-parameters: refused before any
// exchange with the call's own message, and the NULL is never touched; the
// edges 0 and 3 with a NULL out-parameter go out with the block's first and
// last code.
TEST_F(BadInput, ChannelEdgesWithNullOutParameters)
{
    typedef int32_t(KOB_CALL *get_fn)(int32_t, int32_t, int32_t *);
    typedef int32_t(KOB_CALL *set_fn)(int32_t, int32_t, int32_t);
    struct call {
        const char *name;
        int32_t first_code;
        bool get;
    } calls[] = {
        {"NQ7Reset", 72, false},         {"NQ7GetResolution", 76, true},
        {"NQ7SetResolution", 80, false}, {"NQ7GetPosition", 84, true},
        {"NQ7SetPosition", 88, false},   {"NQ7SetCMR", 92, false},
        {"NQ7GetCMR", 96, true},
    };
    const int32_t channels[] = {-1, 4, INT_MIN, INT_MAX, 0, 3};
    for (const call &c : calls) {
        for (int32_t ch : channels) {
            SCOPED_TRACE(std::string(c.name) + " channel " + std::to_string(ch));
            fresh();
            int32_t st;
            if (!strcmp(c.name, "NQ7Reset"))
                st = fn<decltype(&NQ7Reset)>(c.name)(2, ch);
            else if (c.get)
                st = fn<get_fn>(c.name)(2, ch, NULL);
            else
                st = fn<set_fn>(c.name)(2, ch, INT_MIN);
            std::vector<rec::request> sent = rec::records();
            if (ch == 0 || ch == 3) {
                EXPECT_EQ(0, st);
                ASSERT_EQ(1u, sent.size());
                EXPECT_EQ(c.first_code + ch, sent[0].code());
                EXPECT_EQ(2, sent[0].word(KOB_OFF_WORD4));
                if (!c.get && strcmp(c.name, "NQ7Reset")) {
                    EXPECT_EQ(INT_MIN, sent[0].word(KOB_OFF_WORD8));
                }
                continue;
            }
            EXPECT_EQ(KOB_ERR_CHANNEL_RANGE, st);
            EXPECT_EQ(kBanner + "function " + c.name + " \nCommand aborted, channel out of range",
                      error_text());
            EXPECT_EQ(0u, sent.size()) << "a refused call reached the server";
            for (unsigned i = 0; i < KOB_BLOCK_MIN_SIZE; i++)
                ASSERT_EQ(rec::sentinel(i), rec::block()[i]) << "block byte " << i;
        }
    }
}

} // namespace
