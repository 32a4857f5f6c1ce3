// The 55 exports of the real DLL, loaded at run time, against the recording
// test server: what each call writes into the request block (and leaves
// alone), where its reply words land, what it returns and which message it
// leaves, plus the edge cases of the waits, the raw calls, the channel
// selector and the error text.
#include "harness.h"
#include "messages.h"
#include "recorder.h"
#include "exports_table.h"
#include "channel/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using exports::row;

const std::string &kBanner = kob::BANNER;
const std::string &kWaitMessage = kob::MSG_WAIT;
const std::string &kLockMessage = kob::MSG_LOCK_TIMEOUT;
const std::string &kTooLongMark = kob::MARK_TOO_LONG;

const int32_t kOutUntouched = 0x5EED0000;     // out-parameter k starts as this + k
const int32_t kGuard = 0x6A6A6A6A;             // words around out-parameters
const uint8_t kReplyGuard = 0xEE;              // bytes of a raw reply buffer
const int32_t kLongReplyGuard = 0x5EEDF00D;    // elements of a raw reply array

const row &find_row(const char *name)
{
    for (const row &r : exports::table)
        if (strcmp(r.name, name) == 0)
            return r;
    ADD_FAILURE() << "no row " << name;
    return exports::table[0];
}

bool has_channel(const row &r) { return strchr(r.args, 'c') != NULL; }

// ---- calling an export through a bare address -------------------------
// Every argument of every export is 32 bits or a pointer, so a call can be
// made from a list of pointer-sized values with the export's convention.
typedef intptr_t a_t;
int32_t invoke(FARPROC p, const std::vector<a_t> &a)
{
    void *f = (void *)p;
    switch (a.size()) {
    case 0: return ((int32_t (KOB_CALL *)())f)();
    case 1: return ((int32_t (KOB_CALL *)(a_t))f)(a[0]);
    case 2: return ((int32_t (KOB_CALL *)(a_t, a_t))f)(a[0], a[1]);
    case 3: return ((int32_t (KOB_CALL *)(a_t, a_t, a_t))f)(a[0], a[1], a[2]);
    case 4: return ((int32_t (KOB_CALL *)(a_t, a_t, a_t, a_t))f)(a[0], a[1], a[2], a[3]);
    case 5: return ((int32_t (KOB_CALL *)(a_t, a_t, a_t, a_t, a_t))f)(a[0], a[1], a[2], a[3], a[4]);
    case 9: return ((int32_t (KOB_CALL *)(a_t, a_t, a_t, a_t, a_t, a_t, a_t, a_t, a_t))f)(
                a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    }
    ADD_FAILURE() << "no call form for " << a.size() << " arguments";
    return 0;
}

// ---- the request block ---------------------------------------------------
std::vector<uint8_t> sentinel_block()
{
    std::vector<uint8_t> b(KOB_BLOCK_MIN_SIZE);
    for (unsigned i = 0; i < b.size(); i++)
        b[i] = rec::sentinel(i);
    return b;
}

void put_word(std::vector<uint8_t> &b, unsigned offset, int32_t v)
{
    memcpy(&b[offset], &v, sizeof v);
}

// Names the bytes that differ, "" when the blocks agree.
std::string block_diff(const uint8_t *got, const std::vector<uint8_t> &want)
{
    std::string out;
    int shown = 0, total = 0;
    for (unsigned i = 0; i < want.size(); i++) {
        if (got[i] == want[i])
            continue;
        if (shown++ < 12) {
            char line[64];
            snprintf(line, sizeof line, " [%u]=0x%02X want 0x%02X", i, got[i], want[i]);
            out += line;
        }
        total++;
    }
    if (total > shown)
        out += " ... " + std::to_string(total) + " bytes differ";
    return out;
}

// The reply text area holds text up to its first NUL; with only raw bytes
// written there, the text runs on into the sentinel.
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

// ---- other threads and processes -----------------------------------------
struct thread_call {
    std::function<int32_t()> fn;
    int32_t result;
};

DWORD WINAPI thread_call_main(LPVOID p)
{
    thread_call *c = (thread_call *)p;
    c->result = c->fn();
    return 0;
}

// Runs fn on a new thread: a lock left owned by this thread would make it
// fail there, where a recursive take on this thread would hide it.
int32_t on_other_thread(std::function<int32_t()> fn, uint32_t *elapsed_ms)
{
    thread_call c = {fn, INT_MIN};
    uint32_t t0 = harness::now_ms();
    HANDLE t = CreateThread(NULL, 0, thread_call_main, &c, 0, NULL);
    if (!t) {
        ADD_FAILURE() << "CreateThread failed";
        return INT_MIN;
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    if (elapsed_ms)
        *elapsed_ms = harness::now_ms() - t0;
    return c.result;
}

// lockholder.exe holds the bus lock from a process of its own for a while.
class lock_holder {
public:
    bool start(uint32_t hold_ms)
    {
        hold_ms_ = hold_ms;
        taken_ = CreateEventA(NULL, TRUE, FALSE, REC_LOCK_TAKEN);
        if (!taken_)
            return false;
        ResetEvent(taken_);
        proc_ = harness::spawn("\"" + harness::exe_dir() + "lockholder.exe\" hold " +
                               std::to_string(hold_ms));
        return proc_ && WaitForSingleObject(taken_, 10000) == WAIT_OBJECT_0;
    }
    // Waits for the holder to release the lock and exit.
    void finish()
    {
        if (proc_) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(proc_, hold_ms_ + 10000));
            DWORD code = 99;
            GetExitCodeProcess(proc_, &code);
            EXPECT_EQ(0u, code) << "lockholder exit code";
            CloseHandle(proc_);
            proc_ = NULL;
        }
        if (taken_) {
            CloseHandle(taken_);
            taken_ = NULL;
        }
    }
    ~lock_holder() { finish(); }

private:
    HANDLE taken_ = NULL, proc_ = NULL;
    uint32_t hold_ms_ = 0;
};

// ---- fixture ---------------------------------------------------------------
class Exports : public harness::suite_with_library {
protected:
    void SetUp() override
    {
        suite_with_library::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(rec::block() != NULL);
        fresh_block();
    }

    // Empty script and records, sentinel in the block.
    static void fresh_block()
    {
        rec::script({});
        rec::set_default(rec::answer());
        rec::clear_records();
        rec::fill_sentinel();
    }

    static FARPROC proc(const char *name) { return GetProcAddress(dll, name); }

    static std::string error_text()
    {
        auto get = (decltype(&GetLastErrorText))(void *)proc("GetLastErrorText");
        char buf[KOB_ERROR_TEXT_SIZE + 64];
        memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(0, get(buf));
        for (size_t i = KOB_ERROR_TEXT_SIZE; i < sizeof buf; i++)
            if ((uint8_t)buf[i] != 0xCC) {
                ADD_FAILURE() << "GetLastErrorText wrote byte " << i;
                break;
            }
        buf[KOB_ERROR_TEXT_SIZE] = 0;  // a missing NUL shows as a 512-character text
        return std::string(buf);
    }

    // Leaves a known message in the error text through a failing query.
    static void set_error_text(const std::string &text)
    {
        rec::answer a;
        a.result = 4242;
        a.set_text = true;
        a.text = text;
        rec::script({a});
        auto count = (decltype(&GetNumberOfDevices))(void *)proc("GetNumberOfDevices");
        ASSERT_EQ(4242, count());
        ASSERT_EQ(kBanner + text, error_text());
        fresh_block();
    }

    static void expect_nothing_sent()
    {
        EXPECT_EQ(0u, rec::records().size()) << "a request reached the server";
        EXPECT_EQ("", block_diff(rec::block(), sentinel_block())) << "the block was written";
    }
};


#define KOB_FN(name) ((decltype(&name))(void *)proc(#name))

// ---- a word call built from its row ----------------------------------------
// Values sent, out-parameters (each between two guard words) and the reply
// words the server is told to answer with, all distinct per call.
struct word_call {
    const row *r;
    int channel;
    int32_t code;
    std::vector<a_t> args;
    std::vector<int32_t> sent;     // in order: offset 4, offset 8
    int n_out = 0;
    int32_t slots[17];             // out-parameter k at slots[2k + 1]
    int32_t reply[8];

    word_call(const row &rr, int ch, unsigned null_mask = 0) : r(&rr), channel(ch)
    {
        bool in_range = ch >= 0 && ch < KOB_NQ7_CHANNELS;
        code = rr.code + (has_channel(rr) && in_range ? ch : 0);
        for (int i = 0; i < 17; i++)
            slots[i] = kGuard;
        for (int i = 0; i < 8; i++) {
            uint32_t w = ((uint32_t)rr.ordinal << 20) | ((uint32_t)(ch & 0xF) << 16) | (0xA0u + i) << 4;
            reply[i] = (int32_t)(i % 2 ? w | 0x80000000u : w);  // odd words negative
        }
        for (const char *a = rr.args; *a; a++) {
            if (*a == 'v') {
                int32_t v = sent.empty() ? 0x10000000 + rr.ordinal * 256 + (ch & 0xFF)
                                         : -(rr.ordinal * 1000 + (ch & 0xFF) * 10 + 7);
                sent.push_back(v);
                args.push_back(v);
            } else if (*a == 'c') {
                args.push_back(ch);
            } else {
                int k = n_out++;
                slots[2 * k + 1] = kOutUntouched + k;
                args.push_back((null_mask >> k) & 1 ? 0 : (a_t)&slots[2 * k + 1]);
            }
        }
    }

    int32_t run(FARPROC p) { return invoke(p, args); }

    rec::answer answer(int32_t result) const
    {
        rec::answer a;
        a.result = result;
        a.set_words = true;
        memcpy(a.words, reply, sizeof reply);
        return a;
    }

    std::vector<uint8_t> expected_request() const
    {
        std::vector<uint8_t> b = sentinel_block();
        put_word(b, KOB_OFF_CODE, code);
        if (sent.size() > 0)
            put_word(b, KOB_OFF_WORD4, sent[0]);
        if (sent.size() > 1)
            put_word(b, KOB_OFF_WORD8, sent[1]);
        return b;
    }

    // Out-parameters hold their reply words (or, filled == false, their
    // start values), NULL ones are skipped, and no guard word changed.
    void expect_outs(bool filled, unsigned null_mask = 0) const
    {
        for (int i = 0; i < 17; i++) {
            int k = (i - 1) / 2;
            if (i % 2 == 0 || k >= n_out) {
                EXPECT_EQ(kGuard, slots[i]) << "guard word " << i << " overwritten";
                continue;
            }
            int32_t want = kOutUntouched + k;
            if (filled && !((null_mask >> k) & 1))
                want = reply[(r->out_offsets[k] - KOB_OFF_REPLY_WORDS) / 4];
            EXPECT_EQ(want, slots[i]) << "out-parameter " << k + 1 << " (reply offset "
                                      << r->out_offsets[k] << ")";
        }
    }
};

// ---- raw calls ----------------------------------------------------------------
// One raw call: command and reply buffers larger than any count, so that a
// copy past the count shows in the guard bytes instead of corrupting memory.
struct raw_call {
    bool is_long;
    int32_t sizeout, sizein;
    uint8_t cmd[200];
    int32_t cmd_long[200];
    uint8_t reply[200];
    int32_t reply_long[200];

    raw_call(bool lng, int32_t out, int32_t in) : is_long(lng), sizeout(out), sizein(in)
    {
        for (int i = 0; i < 200; i++) {
            cmd[i] = (uint8_t)(i * 13 + 1);
            // high bits set on the elements: only the low 8 may be sent
            cmd_long[i] = (int32_t)((uint32_t)cmd[i] | (uint32_t)(i + 1) << 9 |
                                    (i % 3 == 0 ? 0x80000000u : 0));
            reply[i] = kReplyGuard;
            reply_long[i] = kLongReplyGuard;
        }
    }

    int32_t run(FARPROC p, bool null_reply = false)
    {
        if (is_long)
            return ((decltype(&McommandLong))(void *)p)(cmd_long, sizeout,
                                                        null_reply ? NULL : reply_long, sizein);
        return ((decltype(&Mcommand))(void *)p)(cmd, sizeout, null_reply ? NULL : reply, sizein);
    }

    std::vector<uint8_t> expected_request() const
    {
        std::vector<uint8_t> b = sentinel_block();
        put_word(b, KOB_OFF_CODE, is_long ? 14 : 13);
        put_word(b, KOB_OFF_WORD4, sizeout);
        put_word(b, KOB_OFF_WORD8, sizein);
        for (int i = 0; i < sizeout; i++)
            b[KOB_OFF_RAW_REQUEST + i] = cmd[i];
        return b;
    }

    // The first `copied` reply entries hold raw[i]; every other entry is as
    // it was.
    void expect_reply(const std::vector<uint8_t> &raw, int copied) const
    {
        for (int i = 0; i < 200; i++) {
            bool in = i < copied;
            int32_t want = is_long ? (in ? (int32_t)raw[i] : kLongReplyGuard)
                                   : (in ? raw[i] : kReplyGuard);
            int32_t got = is_long ? reply_long[i] : reply[i];
            if (got != want) {
                ADD_FAILURE() << "reply entry " << i << " is " << got << ", want " << want
                              << " (" << copied << " entries copied)";
                return;
            }
        }
    }
};

rec::answer raw_answer(int32_t result, const std::vector<uint8_t> &raw)
{
    rec::answer a;
    a.result = result;
    a.set_raw = true;
    a.raw = raw;
    return a;
}

// ============================================================================

TEST_F(Exports, ErrorTextIsTheBannerAloneAfterAFreshLoad)
{
    // A new load starts with an empty error text, whatever earlier tests left.
    harness::unload(dll);
    dll = harness::load();
    ASSERT_TRUE(dll != NULL);
    fresh_block();
    EXPECT_EQ(kBanner, error_text());
    expect_nothing_sent();
}

// Every export: found by name at its ordinal; for each channel and for a
// failing and a succeeding answer: the request shows the code and the
// written words and nothing else, every out-parameter gets its reply word
// (also with the failure code), the result comes back, and the message
// follows the result.
TEST_F(Exports, EveryExportSendsItsRequestAndTakesItsReply)
{
    ASSERT_EQ(55, exports::table_size);
    for (const row &r : exports::table) {
        SCOPED_TRACE(r.name);
        FARPROC by_name = proc(r.name);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(r.ordinal));
        ASSERT_TRUE(by_name != NULL) << "no export named " << r.name;
        EXPECT_EQ((void *)by_name, (void *)by_ordinal) << "ordinal " << r.ordinal;

        if (r.kind == exports::SHAPE_ERROR_TEXT) {
            fresh_block();
            std::string t = error_text();
            EXPECT_EQ(kBanner, t.substr(0, kBanner.size()));
            expect_nothing_sent();
            continue;
        }

        int channels = has_channel(r) ? KOB_NQ7_CHANNELS : 1;
        for (int ch = 0; ch < channels; ch++) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const int32_t failure = 20000 + r.ordinal * 10 + ch;
            const std::string message = std::string("message of ") + r.name + " " + std::to_string(ch);
            for (int32_t result : {failure, 0}) {
                SCOPED_TRACE("server result " + std::to_string(result));
                fresh_block();
                if (r.kind == exports::SHAPE_WORDS) {
                    word_call c(r, ch);
                    rec::answer a = c.answer(result);
                    a.set_text = true;
                    a.text = message;
                    rec::script({a});
                    EXPECT_EQ(result, c.run(by_name));
                    std::vector<rec::request> got = rec::records();
                    ASSERT_EQ(1u, got.size());
                    EXPECT_EQ(c.code, got[0].code());
                    EXPECT_EQ("", block_diff(got[0].block, c.expected_request()));
                    c.expect_outs(true);
                    // Afterwards the block holds the request under the
                    // server's reply; the library wrote nothing more but
                    // the NUL at 1023 that ends a server message it took.
                    std::vector<uint8_t> after = c.expected_request();
                    put_word(after, KOB_OFF_CODE, result);
                    for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
                        put_word(after, KOB_OFF_REPLY_WORDS + 4 * i, c.reply[i]);
                    memcpy(&after[KOB_OFF_REPLY_TEXT], message.c_str(), message.size() + 1);
                    if (result != 0)
                        after[KOB_OFF_REPLY_TEXT_LAST] = 0;
                    EXPECT_EQ("", block_diff(rec::block(), after)) << "block after the exchange";
                } else {
                    bool lng = r.kind == exports::SHAPE_RAW_LONG;
                    raw_call c(lng, 5, 7);
                    // reply bytes above 127 show a sign extension; the NUL
                    // after them ends the message
                    std::vector<uint8_t> raw = {0xC1, 0x02, 0x93, 0x44, 0xE5, 0x16, 0xF7, 0};
                    rec::script({raw_answer(result, raw)});
                    EXPECT_EQ(result, c.run(by_name));
                    std::vector<rec::request> got = rec::records();
                    ASSERT_EQ(1u, got.size());
                    EXPECT_EQ("", block_diff(got[0].block, c.expected_request()));
                    c.expect_reply(raw, 7);
                    std::vector<uint8_t> after = c.expected_request();
                    put_word(after, KOB_OFF_CODE, result);
                    memcpy(&after[KOB_OFF_RAW_REPLY], raw.data(), raw.size());
                    if (result != 0)
                        after[KOB_OFF_REPLY_TEXT_LAST] = 0;
                    EXPECT_EQ("", block_diff(rec::block(), after)) << "block after the exchange";
                }
                // The failing pass leaves the message; the succeeding pass
                // after it must not change it.
                std::string want = r.kind == exports::SHAPE_WORDS
                                       ? message
                                       : std::string("\xC1\x02\x93\x44\xE5\x16\xF7");
                EXPECT_EQ(kBanner + want, error_text());
            }
        }
    }
}

// A call that writes only some words leaves the others as the previous
// exchange left them, as the server sees them.
TEST_F(Exports, UnwrittenWordsKeepWhatThePreviousExchangeLeft)
{
    ASSERT_EQ(0, KOB_FN(Q4SetPosition)(5, 300));
    ASSERT_EQ(0, KOB_FN(Q4SetStrobe)());
    ASSERT_EQ(0, KOB_FN(Q4SetOrigin)(9));
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(20, got[1].word(0));
    EXPECT_EQ(5, got[1].word(4));
    EXPECT_EQ(300, got[1].word(8));
    EXPECT_EQ(23, got[2].word(0));
    EXPECT_EQ(9, got[2].word(4));
    EXPECT_EQ(300, got[2].word(8));
}

// The answer of a query call is its status, and goes through the same
// classes as any result code; so does the result of every other call,
// InitializeKOB included (only its own wait failure is different).
TEST_F(Exports, ResultCodesAreReturnedAndClassifiedByValue)
{
    struct { const char *call; std::vector<a_t> args; int32_t answer; bool server_text, wait_text; } cases[] = {
        {"GetNumberOfDevices", {}, 3, true, false},
        {"GetNumberOfDevices", {}, 0, false, false},
        {"GetNumberOfDevices", {}, -1, true, false},
        {"GetNumberOfDevices", {}, 258, false, true},
        {"GetCommPort", {}, 3, true, false},
        {"GetCommPort", {}, 258, false, true},
        {"GetCommPort", {}, 128, false, true},
        {"IsInitialized", {}, 1, true, false},
        {"IsAnalog", {}, -5, true, false},
        {"GetBusyStatus", {}, 258, false, true},
        {"InitializeKOB", {1, 2}, 258, false, true},
        {"InitializeKOB", {1, 2}, 128, false, true},
        {"InitializeKOB", {1, 2}, 1000101, true, false},
        {"SetBaudRate", {9600}, -1, true, false},
        {"Q4SetSleep", {}, 128, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " answered with " + std::to_string(c.answer));
        set_error_text("earlier failure");
        rec::answer a;
        a.result = c.answer;
        a.set_text = true;
        a.text = "text in the reply area";
        rec::script({a});
        uint32_t t0 = harness::now_ms();
        EXPECT_EQ(c.answer, invoke(proc(c.call), c.args));
        EXPECT_LT(harness::now_ms() - t0, 900u) << "answered, so no wait ran out";
        std::string want = c.server_text ? "text in the reply area"
                         : c.wait_text   ? kWaitMessage
                                         : "earlier failure";
        EXPECT_EQ(kBanner + want, error_text());
    }
}

// An answer that comes only after the call's wait ran out, but comes: the
// library then keeps the lock for no one and the next call takes the late
// answer as owed, not as its own reply.
const uint32_t kLateMs = 1300;

// No acknowledgement within 1000 ms (the server answers after 1300 ms): 258
// with the wait message, out-parameters as they were, and the lock is free
// for the next caller.
TEST_F(Exports, AcknowledgeTimeOutLeavesOutParametersAndFreesTheLock)
{
    struct { const char *call; int channel; } cases[] = {
        {"GetDeviceInfo", 0}, {"GetAllDeviceInfo", 0}, {"Q4GetMode", 0},
        {"NQ7GetCMR", 2}, {"NQ7GetAllPositions", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.call);
        fresh_block();
        word_call c(find_row(k.call), k.channel);
        rec::answer a = c.answer(0);
        a.delay_ms = kLateMs;
        rec::script({a});
        uint32_t t0 = harness::now_ms();
        EXPECT_EQ(KOB_WAIT_TIMEOUT, c.run(proc(k.call)));
        uint32_t took = harness::now_ms() - t0;
        EXPECT_GE(took, 900u);
        EXPECT_LT(took, 3000u);
        c.expect_outs(false);
        EXPECT_EQ(kBanner + kWaitMessage, error_text());
        std::vector<rec::request> got = rec::records();
        ASSERT_EQ(1u, got.size()) << "the request still went to the server";
        EXPECT_EQ("", block_diff(got[0].block, c.expected_request()));

        uint32_t other = 0;
        EXPECT_EQ(0, on_other_thread([] { return KOB_FN(GetBusyStatus)(); }, &other));
        EXPECT_LT(other, 900u) << "lock still held after the time-out";
        ASSERT_TRUE(rec::wait_idle(5000));
    }
    // McommandLong waits 1000 ms as well and leaves its reply alone.
    fresh_block();
    raw_call c(true, 3, 4);
    rec::answer a = raw_answer(0, {1, 2, 3, 4});
    a.delay_ms = kLateMs;
    rec::script({a});
    uint32_t t0 = harness::now_ms();
    EXPECT_EQ(KOB_WAIT_TIMEOUT, c.run(proc("McommandLong")));
    EXPECT_LT(harness::now_ms() - t0, 3000u);
    EXPECT_EQ(kBanner + kWaitMessage, error_text());
    ASSERT_TRUE(rec::wait_idle(5000));
    c.expect_reply({}, 0);
}

// An acknowledgement already pending when a call starts (a late one from
// an earlier exchange) is not taken for the call's reply: the call sends
// its own request and reads the reply to that.
TEST_F(Exports, PendingAcknowledgementIsNotTakenForTheReply)
{
    word_call late(find_row("Q4GetMode"), 0);
    rec::answer la = late.answer(0);
    la.delay_ms = kLateMs;
    word_call c(find_row("Q4GetPosition"), 0);
    rec::script({la, c.answer(0)});
    EXPECT_EQ(KOB_WAIT_TIMEOUT, late.run(proc("Q4GetMode")));
    late.expect_outs(false);
    // The late acknowledgement is pending now, with its words in the block.
    ASSERT_TRUE(rec::wait_idle(5000));
    EXPECT_EQ(0, c.run(proc("Q4GetPosition")));
    c.expect_outs(true);
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(2u, got.size()) << "the call's own request did not reach the server";
    EXPECT_EQ(c.code, got[1].code());
    EXPECT_EQ(c.sent[0], got[1].word(KOB_OFF_WORD4));
}

// Calls whose acknowledge wait is longer than 1000 ms take an answer that
// comes after 1500 ms.
TEST_F(Exports, LongAcknowledgeWaitsTakeALateAnswer)
{
    for (const row &r : exports::table) {
        if (r.ack_ms <= 1000)
            continue;
        SCOPED_TRACE(r.name);
        fresh_block();
        uint32_t t0 = harness::now_ms();
        int32_t status;
        if (r.kind == exports::SHAPE_WORDS) {
            word_call c(r, 0);
            rec::answer a = c.answer(0);
            a.delay_ms = 1500;
            rec::script({a});
            status = c.run(proc(r.name));
        } else {
            raw_call c(r.kind == exports::SHAPE_RAW_LONG, 2, 3);
            rec::answer a = raw_answer(0, {7, 8, 9});
            a.delay_ms = 1500;
            rec::script({a});
            status = c.run(proc(r.name));
            if (status == 0)
                c.expect_reply({7, 8, 9}, 3);
        }
        EXPECT_EQ(0, status);
        EXPECT_GE(harness::now_ms() - t0, 1400u);
        if (status != 0)
            Sleep(2000);  // let the late answer pass before the next request
    }
}

// InitializeKOB not acknowledged within its 25 s (the server answers after
// 25.3 s): 1000101, the error text as before, and the lock free at once for
// another thread.
TEST_F(Exports, InitializeNotAcknowledged)
{
    set_error_text("before initialisation");
    rec::answer a;
    a.delay_ms = 25300;
    rec::script({a});
    uint32_t t0 = harness::now_ms();
    EXPECT_EQ(KOB_ERR_INIT_NO_ACK, KOB_FN(InitializeKOB)(1, 2));
    uint32_t took = harness::now_ms() - t0;
    EXPECT_GE(took, 24000u);
    EXPECT_LT(took, 40000u);
    EXPECT_EQ(kBanner + "before initialisation", error_text());
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2, got[0].word(0));
    EXPECT_EQ(1, got[0].word(4));
    EXPECT_EQ(2, got[0].word(8));

    uint32_t other = 0;
    EXPECT_EQ(0, on_other_thread([] { return KOB_FN(GetBusyStatus)(); }, &other));
    EXPECT_LT(other, 900u) << "InitializeKOB left the lock held";
    ASSERT_TRUE(rec::wait_idle(5000));
}

// Size checks of the raw calls: the bounds, the order of the two checks,
// and negative counts that are sent as they are and copy nothing.
TEST_F(Exports, RawCallSizeBounds)
{
    enum { SENT, REFUSED_OUT, REFUSED_IN };
    struct { int32_t out, in; int outcome; } cases[] = {
        {120, 140, SENT},
        {121, 0, REFUSED_OUT},
        {0, 141, REFUSED_IN},
        {121, 141, REFUSED_OUT},
        {INT_MAX, 0, REFUSED_OUT},
        {0, INT_MAX, REFUSED_IN},
        {0, 0, SENT},
        {-1, 3, SENT},
        {3, -1, SENT},
        {INT_MIN, INT_MIN, SENT},
    };
    std::vector<uint8_t> raw(KOB_RAW_REPLY_BYTES);
    for (unsigned i = 0; i < raw.size(); i++)
        raw[i] = (uint8_t)(0x80 + i * 3);
    for (bool lng : {false, true}) {
        const char *name = lng ? "McommandLong" : "Mcommand";
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(name) + " sizeout " + std::to_string(k.out) + " sizein " +
                         std::to_string(k.in));
            fresh_block();
            raw_call c(lng, k.out, k.in);
            rec::script({raw_answer(0, raw)});
            int32_t st = c.run(proc(name));
            if (k.outcome == SENT) {
                EXPECT_EQ(0, st);
                std::vector<rec::request> got = rec::records();
                ASSERT_EQ(1u, got.size());
                EXPECT_EQ("", block_diff(got[0].block, c.expected_request()));
                c.expect_reply(raw, k.in > 0 ? k.in : 0);
            } else {
                bool out = k.outcome == REFUSED_OUT;
                EXPECT_EQ(out ? KOB_ERR_SIZEOUT_TOO_LARGE : KOB_ERR_SIZEIN_TOO_LARGE, st);
                EXPECT_EQ(kBanner + "function " + name + " \nCommand aborted, " +
                              (out ? "sizeout" : "sizein") + " too large",
                          error_text());
                expect_nothing_sent();
                c.expect_reply({}, 0);
                rec::script({});
            }
        }
    }
}

// McommandLong sends the low 8 bits of each element and returns each reply
// byte as 0 to 255.
TEST_F(Exports, McommandLongElementsAreBytes)
{
    int32_t cmd[3] = {65, 511, -1};
    int32_t reply[5] = {-7, -7, -7, -7, -7};
    rec::script({raw_answer(0, {240, 0x80, 0xFF, 0x01})});
    EXPECT_EQ(0, KOB_FN(McommandLong)(cmd, 3, reply, 4));
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(65, got[0].block[12]);
    EXPECT_EQ(255, got[0].block[13]);
    EXPECT_EQ(255, got[0].block[14]);
    EXPECT_EQ(rec::sentinel(15), got[0].block[15]);
    EXPECT_EQ(240, reply[0]);
    EXPECT_EQ(128, reply[1]);
    EXPECT_EQ(255, reply[2]);
    EXPECT_EQ(1, reply[3]);
    EXPECT_EQ(-7, reply[4]);
}

// A raw reply with a failure code: the reply holds the bytes, and the error
// text is the text that starts with them at offset 512.
TEST_F(Exports, RawReplyWithFailureFillsReplyAndMessage)
{
    for (bool lng : {false, true}) {
        const char *name = lng ? "McommandLong" : "Mcommand";
        SCOPED_TRACE(name);
        fresh_block();
        std::vector<uint8_t> raw = {'R', 'A', 'W', 0xB0, '1', '2'};  // no NUL
        raw_call c(lng, 2, 6);
        rec::script({raw_answer(31, raw)});
        EXPECT_EQ(31, c.run(proc(name)));
        c.expect_reply(raw, 6);
        std::string want = text_at_512(raw);
        ASSERT_GT(want.size(), raw.size());
        EXPECT_EQ(kBanner + want, error_text());
    }
}

// Calls refused by their own checks return at once, even while another
// process holds the lock; an ordinary call meanwhile gives up after 1000 ms.
TEST_F(Exports, RefusedCallsReturnAtOnceWhileTheLockIsHeld)
{
    lock_holder holder;
    ASSERT_TRUE(holder.start(4000)) << "lockholder did not take the lock";
    fresh_block();
    struct { const char *call; int32_t out, in; int channel; int32_t status; } cases[] = {
        {"Mcommand", 121, 0, 0, KOB_ERR_SIZEOUT_TOO_LARGE},
        {"Mcommand", 0, 141, 0, KOB_ERR_SIZEIN_TOO_LARGE},
        {"McommandLong", 121, 141, 0, KOB_ERR_SIZEOUT_TOO_LARGE},
        {"McommandLong", 5, 141, 0, KOB_ERR_SIZEIN_TOO_LARGE},
        {"NQ7GetPosition", 0, 0, 4, KOB_ERR_CHANNEL_RANGE},
        {"NQ7Reset", 0, 0, -1, KOB_ERR_CHANNEL_RANGE},
        {"NQ7SetCMR", 0, 0, INT_MAX, KOB_ERR_CHANNEL_RANGE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.call);
        const row &r = find_row(k.call);
        uint32_t t0 = harness::now_ms();
        int32_t st;
        if (r.kind == exports::SHAPE_WORDS) {
            word_call c(r, k.channel);
            st = c.run(proc(k.call));
            c.expect_outs(false);
        } else {
            raw_call c(r.kind == exports::SHAPE_RAW_LONG, k.out, k.in);
            st = c.run(proc(k.call));
            c.expect_reply({}, 0);
        }
        EXPECT_LT(harness::now_ms() - t0, 500u) << "waited for the lock";
        EXPECT_EQ(k.status, st);
        expect_nothing_sent();
    }

    word_call c(find_row("Q4GetPosition"), 0);
    uint32_t t0 = harness::now_ms();
    EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, c.run(proc("Q4GetPosition")));
    uint32_t took = harness::now_ms() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 3000u);
    c.expect_outs(false);
    EXPECT_EQ(kBanner + kLockMessage, error_text());
    expect_nothing_sent();
    holder.finish();
}

// The raw calls wait up to 5000 ms for the lock: one held for 2500 ms is
// waited out.
TEST_F(Exports, RawCallsWaitOutALockHeldPastOneSecond)
{
    for (const row &r : exports::table) {
        if (r.lock_ms <= 1000)
            continue;
        SCOPED_TRACE(r.name);
        lock_holder holder;
        ASSERT_TRUE(holder.start(2500));
        fresh_block();
        raw_call c(r.kind == exports::SHAPE_RAW_LONG, 1, 2);
        rec::script({raw_answer(0, {0x21, 0x22})});
        uint32_t t0 = harness::now_ms();
        EXPECT_EQ(0, c.run(proc(r.name)));
        EXPECT_GE(harness::now_ms() - t0, 1200u);
        c.expect_reply({0x21, 0x22}, 2);
        holder.finish();
    }
}

// A channel outside 0..3 is refused before any exchange, with the export's
// own name in the message, and the out-parameter stays as it was.
TEST_F(Exports, NQ7ChannelOutOfRangeIsRefused)
{
    for (const row &r : exports::table) {
        if (!has_channel(r))
            continue;
        for (int ch : {-1, 4, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(std::string(r.name) + " channel " + std::to_string(ch));
            fresh_block();
            word_call c(r, ch);
            rec::script({c.answer(0)});
            EXPECT_EQ(KOB_ERR_CHANNEL_RANGE, c.run(proc(r.name)));
            EXPECT_EQ(kBanner + "function " + r.name + " \nCommand aborted, channel out of range",
                      error_text());
            c.expect_outs(false);
            expect_nothing_sent();
            rec::script({});
        }
    }
}

// A NULL out-parameter is skipped; the others are filled as usual.
TEST_F(Exports, NullOutParametersAreSkipped)
{
    for (const row &r : exports::table) {
        if (r.kind != exports::SHAPE_WORDS || !strchr(r.args, 'o'))
            continue;
        int outs = (int)std::count(r.args, r.args + strlen(r.args), 'o');
        std::vector<unsigned> masks;
        for (int k = 0; k < outs; k++)
            masks.push_back(1u << k);
        masks.push_back((1u << outs) - 1);
        for (unsigned mask : masks) {
            SCOPED_TRACE(std::string(r.name) + " NULL mask " + std::to_string(mask));
            fresh_block();
            word_call c(r, 1, mask);
            rec::script({c.answer(17)});
            EXPECT_EQ(17, c.run(proc(r.name)));
            c.expect_outs(true, mask);
        }
    }
    for (bool lng : {false, true}) {
        SCOPED_TRACE(lng ? "McommandLong" : "Mcommand");
        fresh_block();
        raw_call c(lng, 1, 4);
        rec::script({raw_answer(0, {1, 2, 3, 4})});
        EXPECT_EQ(0, c.run(proc(lng ? "McommandLong" : "Mcommand"), true));
        EXPECT_EQ(1u, rec::records().size());
    }
    EXPECT_EQ(0, KOB_FN(GetLastErrorText)(NULL));
}

// The error text through server messages of the boundary lengths: whole up
// to 483 characters; from 484 on, cut for good to 466 characters and a
// newline, with the mark on the first fetch only.
TEST_F(Exports, ErrorTextLengthBoundaries)
{
    auto pattern = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += (char)('A' + i % 26);
        return s;
    };
    const std::string cut = pattern(466) + "\n";
    struct { size_t len; bool no_nul; std::string first, second; } cases[] = {
        {482, false, kBanner + pattern(482), kBanner + pattern(482)},
        {483, false, kBanner + pattern(483), kBanner + pattern(483)},
        {484, false, kBanner + cut + kTooLongMark, kBanner + cut},
        {511, false, kBanner + cut + kTooLongMark, kBanner + cut},
        // 512 characters and no NUL anywhere in 512..1023: the first 511 are taken
        {512, true, kBanner + cut + kTooLongMark, kBanner + cut},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("message of " + std::to_string(k.len));
        fresh_block();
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
        EXPECT_EQ(5, KOB_FN(GetNumberOfDevices)());
        EXPECT_EQ(0, rec::block()[KOB_OFF_REPLY_TEXT_LAST]) << "no NUL put at byte 1023";
        std::string first = error_text();
        EXPECT_EQ(k.first, first);
        EXPECT_LE(first.size(), 511u);
        EXPECT_EQ(k.second, error_text());
        // a success between two fetches changes nothing
        ASSERT_EQ(0, KOB_FN(ResetKOB)());
        EXPECT_EQ(k.second, error_text());
    }
    EXPECT_EQ(510u, (kBanner + pattern(483)).size());
    EXPECT_EQ(511u, (kBanner + cut + kTooLongMark).size());
    EXPECT_EQ(494u, (kBanner + cut).size());
}

} // namespace
