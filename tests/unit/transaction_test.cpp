// The locked exchange behind every export, driven through the real exports
// against the OS double: status codes and their messages, out-parameters,
// the words each call writes, its waits and the order of its OS calls, the
// raw copies and refusals, and failures of every OS call in turn.
#include "export_table.h"
#include "unit_fixture.h"

#include <limits.h>

using namespace unit;

namespace {

// Finds the table row by export name. An unknown name records a failure without stopping the test,
// and the first row is returned so that the reference stays valid.
const kob::export_row &row(const char *name)
{
    const kob::export_row *r = kob::export_named(name);
    if (!r)
        ADD_FAILURE() << "no row " << name;
    return r ? *r : export_rows[0];
}

// The values index the array of expected messages in AndItsMessage, so the order here and the
// order there must stay the same.
enum text_kind { TEXT_UNCHANGED, TEXT_WAIT, TEXT_LOCK, TEXT_SERVER };

// One scripted exchange: lock and ack are the results of the two waits, server is the code in the
// reply, and status and text are what the caller must see.
struct status_case {
    const char *what;
    const char *call;
    uint32_t lock, ack;
    int32_t server;
    int32_t status;
    text_kind text;
};

// The first wait that goes wrong decides the status: a lock result of 258 gives 1000100 although
// the scripted server code is 7. The message goes by the final status and not by its source, so a
// server answer of 258 brings the same wait message as a timed-out acknowledge. InitializeKOB
// turns a failed acknowledge wait into 1000101 but passes a server answer of 258 through. Counts
// and flags follow the same rule: an answer of 3 devices replaces the message with the server's
// text.
const status_case status_cases[] = {
    {"success", "Q4GetPosition", 0, 0, 0, 0, TEXT_UNCHANGED},
    {"server answers 128", "Q4GetPosition", 0, 0, 128, 128, TEXT_WAIT},
    {"server answers 258", "Q4GetPosition", 0, 0, 258, 258, TEXT_WAIT},
    {"server answers -1", "Q4GetPosition", 0, 0, -1, -1, TEXT_SERVER},
    {"server code 7", "Q4GetPosition", 0, 0, 7, 7, TEXT_SERVER},
    {"server code 1000100", "Q4GetPosition", 0, 0, 1000100, 1000100, TEXT_SERVER},
    {"acknowledge timed out", "Q4GetPosition", 0, 258, 7, 258, TEXT_WAIT},
    {"acknowledge wait failed", "Q4GetPosition", 0, WAIT_FAILED, 7, -1, TEXT_SERVER},
    {"lock timed out", "Q4GetPosition", 258, 0, 7, 1000100, TEXT_LOCK},
    {"lock abandoned", "Q4GetPosition", 128, 0, 7, 1000100, TEXT_LOCK},
    {"lock wait failed", "Q4GetPosition", WAIT_FAILED, 0, 7, 1000100, TEXT_LOCK},
    {"initialize: acknowledge timed out", "InitializeKOB", 0, 258, 7, 1000101, TEXT_UNCHANGED},
    {"initialize: acknowledge failed", "InitializeKOB", 0, WAIT_FAILED, 7, 1000101, TEXT_UNCHANGED},
    {"initialize: server answers 258", "InitializeKOB", 0, 0, 258, 258, TEXT_WAIT},
    {"initialize: server code 9", "InitializeKOB", 0, 0, 9, 9, TEXT_SERVER},
    {"initialize: success", "InitializeKOB", 0, 0, 0, 0, TEXT_UNCHANGED},
    {"initialize: lock timed out", "InitializeKOB", 258, 0, 0, 1000100, TEXT_LOCK},
    {"initialize: lock abandoned", "InitializeKOB", 128, 0, 0, 1000100, TEXT_LOCK},
    {"answer 3", "GetNumberOfDevices", 0, 0, 3, 3, TEXT_SERVER},
    {"answer 0", "GetNumberOfDevices", 0, 0, 0, 0, TEXT_UNCHANGED},
    {"answer 258", "GetCommPort", 0, 0, 258, 258, TEXT_WAIT},
    {"answer 1", "IsInitialized", 0, 0, 1, 1, TEXT_SERVER},
    {"answer 2", "IsAnalog", 0, 0, 2, 2, TEXT_SERVER},
    {"answer 128", "GetBusyStatus", 0, 0, 128, 128, TEXT_WAIT},
};

class Transaction : public Attached {};

class StatusCode : public Attached, public ::testing::WithParamInterface<status_case> {};

TEST_P(StatusCode, AndItsMessage)
{
    const status_case &c = GetParam();
    // A known message has to be in place beforehand, or the TEXT_UNCHANGED cases could not tell an
    // untouched text from a freshly written one.
    seed_error_text();
    lock_result = c.lock;
    ack_result = c.ack;
    reply.result = c.server;
    // The first reply word is filled in every case, even when the acknowledge wait fails, so an
    // out-parameter stored without an acknowledgement would show as 4242.
    reply.words[0] = 4242;
    reply.text = std::string("server says ") + c.what;

    int32_t out = UNTOUCHED;
    kob::call_args args;
    args.values[0] = 5;
    args.out[0] = &out;
    EXPECT_EQ(c.status, call_export(row(c.call), args));

    // Indexed by text_kind: TEXT_UNCHANGED expects the seeded message and TEXT_SERVER the text the
    // double put into the block.
    const std::string expected[] = {MSG_SEED, MSG_WAIT, MSG_LOCK, reply.text};
    EXPECT_EQ(BANNER + expected[c.text], fetch_error());
    // Only a copy of the server's message ends the reply text area with a NUL.
    EXPECT_EQ(c.text == TEXT_SERVER ? 0 : sentinel_byte(KOB_OFF_REPLY_TEXT_LAST),
              dbl::block_as_left()[KOB_OFF_REPLY_TEXT_LAST]);
    // Only a wait result of 0 counts as holding the lock for use. An abandoned lock (128) does
    // not, although it is owned and has to be given back.
    bool locked = c.lock == 0;
    bool acked = locked && c.ack == 0;
    // Exports without out-parameters never receive the address of out, so there is nothing to
    // check for them.
    if (out_count(row(c.call))) {
        EXPECT_EQ(acked ? 4242 : UNTOUCHED, out);
    }
    EXPECT_EQ(locked, served);
    EXPECT_EQ(locked ? 1 : 0, dbl::count("set_event", dbl::REQUEST));
    // Results 0 and 128 both leave the caller owning the mutex, so exactly one release is due.
    // After 258 or WAIT_FAILED it is not owned, and a release would be wrong.
    EXPECT_EQ(c.lock == 0 || c.lock == 128 ? 1 : 0, dbl::count("release_mutex", dbl::LOCK));
    if (!locked) {
        EXPECT_TRUE(block_unchanged()) << "the block was written without the lock";
    }
    expect_lock_free();
}

INSTANTIATE_TEST_SUITE_P(Transaction, StatusCode, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case> &i) {
                             return param_name(std::string(i.param.call) + " " + i.param.what);
                         });

// Tests run once per export (GetLastErrorText apart), named after it.
class EachExport : public Attached, public ::testing::WithParamInterface<kob::export_row> {};

std::string export_param_name(const ::testing::TestParamInfo<kob::export_row> &i)
{
    // Usable as a test name without conversion, because an export's name is already a plain
    // identifier.
    return i.param.name;
}

TEST_F(Transaction, ServerMessageSetsByteAtEndOfReplyTextArea)
{
    reply.result = 7;
    // The text is much shorter than its area, so its own end cannot account for a zero in the last
    // byte; that zero must come from closing off the whole area.
    reply.text = "short";
    EXPECT_EQ(7, Q4SetStrobe());
    EXPECT_EQ(0, dbl::block_as_left()[KOB_OFF_REPLY_TEXT_LAST]);
}

// The flag written depends on the acknowledgement alone: a server code of 7 or -1 still delivers
// the reply words, while a failed wait on either object delivers none.
struct outcome {
    const char *what;
    uint32_t lock, ack;
    int32_t server;
    bool written;
};

const outcome outcomes[] = {
    {"success", 0, 0, 0, true},
    {"server code 7", 0, 0, 7, true},
    {"server answers 258", 0, 0, 258, true},
    {"server answers -1", 0, 0, -1, true},
    {"acknowledge timed out", 0, 258, 0, false},
    {"acknowledge wait failed", 0, WAIT_FAILED, 0, false},
    {"lock timed out", 258, 0, 0, false},
    {"lock abandoned", 128, 0, 0, false},
};

class EachExportWithOuts : public EachExport {};

// Keeps only rows with at least one out-parameter, since for the others the test would compare
// nothing but untouched slots.
std::vector<kob::export_row> rows_with_outs()
{
    std::vector<kob::export_row> v;
    for (const kob::export_row &r : export_rows)
        if (out_count(r))
            v.push_back(r);
    return v;
}

TEST_P(EachExportWithOuts, OutParametersWrittenExactlyWhenAcknowledged)
{
    const kob::export_row &r = GetParam();
    for (const outcome &o : outcomes) {
        SCOPED_TRACE(o.what);
        // Gives each outcome a fresh fixture inside one test. The first TearDown ends the
        // framework's own SetUp, and the framework's final TearDown ends the last SetUp made here,
        // so the pairs stay balanced.
        TearDown();
        SetUp();
        lock_result = o.lock;
        ack_result = o.ack;
        reply.result = o.server;
        for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
            reply.words[i] = 1000 + 4 * i;   // the word at offset 8 + 4i
        int32_t outs[8];
        kob::call_args args;
        // All eight slots are supplied whatever the export takes, so that the slots beyond its own
        // count can be checked as untouched.
        for (int i = 0; i < 8; i++) {
            outs[i] = UNTOUCHED;
            args.out[i] = &outs[i];
        }
        call_export(r, args);
        for (int i = 0; i < 8; i++) {
            int32_t expected = UNTOUCHED;
            // The row holds byte offsets into the block, and the reply words start at offset 8.
            // The word at offset 24 is words[4], filled with 1016, and 1000 + (24 - 8) gives the
            // same number.
            if (o.written && i < out_count(r))
                expected = 1000 + (r.out_offsets[i] - 8);
            EXPECT_EQ(expected, outs[i]) << "out-parameter " << i + 1;
        }
        expect_lock_free();
    }
}

TEST_F(Transaction, NullOutParametersAreSkipped)
{
    for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
        reply.words[i] = 1000 + 4 * i;
    int32_t info1 = UNTOUCHED, info5 = UNTOUCHED, info8 = UNTOUCHED;
    // The NULLs between the three real pointers must not shift the others: info1 still gets the
    // word at offset 8 (1000), info5 the one at 28 (1020) and info8 the one at 24 (1016).
    EXPECT_EQ(0, GetAllDeviceInfo(1, &info1, nullptr, nullptr, nullptr, &info5, nullptr, nullptr, &info8));
    EXPECT_EQ(1000, info1);
    EXPECT_EQ(1020, info5);
    EXPECT_EQ(1016, info8);
    // The status is not compared here; the point is that an export given no place for its results
    // gets through the exchange without writing through a NULL pointer.
    for (const kob::export_row &r : export_rows) {
        SCOPED_TRACE(r.name);
        kob::call_args none;   // every out-parameter NULL
        call_export(r, none);
    }
}

// Every call writes its code at 0 and exactly the words of its row; all
// other bytes keep what the previous exchange left.
TEST_P(EachExport, RequestWritesOnlyTheCallsWords)
{
    const kob::export_row &r = GetParam();
    kob::call_args args;
    // The raw calls read these two values as sizes, and a pattern such as 0x11223344 would be
    // refused with 13000 before a request was written. They get 0 instead.
    bool raw = is_raw(r);
    args.values[0] = raw ? 0 : 0x11223344;
    args.values[1] = raw ? 0 : -0x55667788;
    args.channel = 2;
    int32_t outs[8];
    for (int i = 0; i < 8; i++)
        args.out[i] = &outs[i];
    EXPECT_EQ(0, call_export(r, args));
    ASSERT_TRUE(served);
    // Per-channel exports add the channel to the base code, so channel 2 must show as base + 2;
    // the others must ignore the channel altogether.
    int32_t code = r.code + (per_channel(r) ? 2 : 0);
    EXPECT_EQ(code, word_at(request, 0));
    // A word the row does not send must still hold its sentinel, which tells an argument left out
    // from one written as zero.
    EXPECT_EQ(sends_word4(r) ? args.values[0] : sentinel_word(4), word_at(request, 4));
    EXPECT_EQ(sends_word8(r) ? args.values[1] : sentinel_word(8), word_at(request, 8));
    EXPECT_EQ(0, memcmp(request + 12, before + 12, sizeof request - 12))
        << "bytes from offset 12 on were written";
}

TEST_F(Transaction, PerChannelCallsPickCodeByChannel)
{
    for (const kob::export_row &r : export_rows) {
        if (!per_channel(r))
            continue;
        // Channels 0 to 3 are the accepted range. The channel travels only inside the code, so the
        // word at offset 4 must stay 2, the first value, for all four.
        for (int32_t channel = 0; channel < 4; channel++) {
            SCOPED_TRACE(std::string(r.name) + " channel " + std::to_string(channel));
            kob::call_args args;
            args.values[0] = 2;
            args.values[1] = 500;
            args.channel = channel;
            EXPECT_EQ(0, call_export(r, args));
            EXPECT_EQ(r.code + channel, word_at(request, 0));
            EXPECT_EQ(2, word_at(request, 4));
        }
    }
}

// The order of the OS calls of one exchange, with the waits of each call:
// with no reply owed, lock, signal and wait (one call), release.
TEST_P(EachExport, OsCallOrderAndWaits)
{
    const kob::export_row &r = GetParam();
    kob::call_args args;
    call_export(r, args);
    // Only op, obj and arg are compared below; the last field of each record plays no part.
    const std::vector<dbl::call> expected = {
        {"wait", dbl::LOCK, r.lock_ms, 0},
        {"set_event", dbl::REQUEST, 0, 0},
        {"wait", dbl::ACKNOWLEDGE, r.ack_ms, 0},
        {"release_mutex", dbl::LOCK, 0, 0},
    };
    ASSERT_EQ(expected.size(), dbl::s.calls.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i].op, dbl::s.calls[i].op) << "call " << i;
        EXPECT_EQ(expected[i].obj, dbl::s.calls[i].obj) << "call " << i;
        EXPECT_EQ(expected[i].arg, dbl::s.calls[i].arg) << "call " << i;
    }
    // Four records but three system calls: signalling the request and waiting for the
    // acknowledgement are logged separately although they are made as one call.
    EXPECT_EQ(3, dbl::s.os_calls) << "system calls of one exchange";
}

INSTANTIATE_TEST_SUITE_P(Transaction, EachExport, ::testing::ValuesIn(export_rows.begin(), export_rows.end()),
                         export_param_name);
INSTANTIATE_TEST_SUITE_P(Transaction, EachExportWithOuts, ::testing::ValuesIn(rows_with_outs()), export_param_name);

TEST_F(Transaction, FailuresTakeTheirWaitsToo)
{
    // A lock that times out ends the call after its lock wait alone; an
    // abandoned lock is released and nothing else happens.
    const std::pair<uint32_t, std::vector<std::string>> cases[] = {
        {258, {"wait"}},
        {WAIT_FAILED, {"wait"}},
        {128, {"wait", "release_mutex"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // The three cases share one fixture, so the log is emptied each time; otherwise the
        // records of the case before would be counted again.
        dbl::s.calls.clear();
        lock_result = c.first;
        // Sizes of 0 pass the size checks, so the call gets as far as the lock and its result is
        // decided there.
        EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, Mcommand(nullptr, 0, nullptr, 0));
        ASSERT_EQ(c.second.size(), dbl::s.calls.size());
        for (size_t i = 0; i < c.second.size(); i++)
            EXPECT_EQ(c.second[i], dbl::s.calls[i].op);
        EXPECT_EQ(5000u, dbl::s.calls[0].arg);
        EXPECT_TRUE(block_unchanged());
    }
}

// ---- Raw commands --------------------------------------------------------

struct raw_sizes {
    int32_t sizeout, sizein;
};

// 120 and 140 are the largest sizes accepted; one more of either is refused. Negative sizes are
// accepted and sent as given, but they copy nothing, and INT_MIN covers the case where negating
// the size would overflow.
const raw_sizes raw_size_cases[] = {
    {0, 0}, {1, 1}, {3, 7}, {120, 140}, {-1, -1}, {-5, 3}, {3, -5}, {INT_MIN, INT_MIN}, {120, -140},
};

struct raw_case {
    const char *call;
    raw_sizes sizes;
};

std::vector<raw_case> raw_cases()
{
    std::vector<raw_case> v;
    for (const char *name : {"Mcommand", "McommandLong"})
        for (const raw_sizes &c : raw_size_cases)
            v.push_back({name, c});
    return v;
}

// Runs both raw exports through the same sizes. One moves bytes and the other 32-bit elements, yet
// the bytes in the block must be the same for both.
class RawCounts : public Attached, public ::testing::WithParamInterface<raw_case> {};

TEST_P(RawCounts, CopiesExactlyTheGivenCounts)
{
    const raw_sizes &c = GetParam().sizes;
    const kob::export_row &r = row(GetParam().call);
    bool elements = r.kind == kob::KIND_RAW_ELEMENTS;
    reply.text.clear();
    for (int i = 0; i < 140; i++)
        reply.text.push_back((char)(i + 1));   // raw reply bytes 1..140
    // One element more than the largest count, to see any overrun.
    std::vector<unsigned char> cmd_bytes(121);
    std::vector<int32_t> cmd_elems(121);
    // Both command buffers lead to the same request bytes, 200 falling to 80. The elements carry
    // 0x300 on top, so element 0 is 0x3C8 and only its low byte, 0xC8 or 200, may reach the block.
    for (int i = 0; i < 121; i++) {
        cmd_bytes[i] = (unsigned char)(200 - i);
        cmd_elems[i] = 0x300 + 200 - i;
    }
    // The fill value 0xEE is 238 and the reply bytes run from 1 to 140, so a byte that was copied
    // can never be mistaken for one left alone.
    std::vector<unsigned char> reply_bytes(141, 0xEE);
    std::vector<int32_t> reply_elems(141, UNTOUCHED);
    kob::call_args args;
    args.values[0] = c.sizeout;
    args.values[1] = c.sizein;
    args.command = elements ? (const void *)cmd_elems.data() : cmd_bytes.data();
    args.reply = elements ? (void *)reply_elems.data() : reply_bytes.data();
    EXPECT_EQ(0, call_export(r, args));

    // The request carries the sizes exactly as the caller gave them, negative ones included; only
    // the copying treats a negative size as zero.
    EXPECT_EQ(c.sizeout, word_at(request, 4));
    EXPECT_EQ(c.sizein, word_at(request, 8));
    int32_t sent = c.sizeout > 0 ? c.sizeout : 0;
    // Looks one byte past the largest command. With a size of 3, bytes 12 to 14 hold 200, 199 and
    // 198, and byte 15 must still hold its sentinel.
    for (int i = 0; i < 121 && 12 + i < 1024; i++) {
        uint8_t expected = i < sent ? (uint8_t)(200 - i) : sentinel_byte(12 + i);
        ASSERT_EQ(expected, request[12 + i]) << "request byte " << 12 + i;
    }
    int32_t got = c.sizein > 0 ? c.sizein : 0;
    for (int i = 0; i < 141; i++) {
        if (elements) {
            // Reply bytes above 127 must arrive as positive numbers: element 127 is 128, where a
            // sign-extended copy would give -128.
            ASSERT_EQ(i < got ? i + 1 : UNTOUCHED, reply_elems[i]) << "element " << i;
        } else {
            ASSERT_EQ(i < got ? i + 1 : 0xEE, reply_bytes[i]) << "byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transaction, RawCounts, ::testing::ValuesIn(raw_cases()),
                         [](const ::testing::TestParamInfo<raw_case> &i) {
                             // A test name may not contain a minus sign, so -1 becomes minus1 and
                             // stays distinct from 1. Widening to 64 bits before negating keeps
                             // INT_MIN from overflowing.
                             auto n = [](int32_t v) { return v < 0 ? "minus" + std::to_string(-(int64_t)v) : std::to_string(v); };
                             return param_name(std::string(i.param.call) + " out " + n(i.param.sizes.sizeout) +
                                               " in " + n(i.param.sizes.sizein));
                         });

// A NULL command buffer with a positive size: the size goes out as given,
// and the bytes in that range are zeros, never what an earlier request (of
// any client) left in the block.
TEST_F(Transaction, NullCommandSendsZeroBytes)
{
    for (const char *name : {"Mcommand", "McommandLong"}) {
        for (int32_t size : {1, 7, 120}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
            // Each size needs a block full of sentinels again; zeros left by the size before would
            // hide a missing write.
            TearDown();
            SetUp();
            kob::call_args args;
            args.values[0] = size;
            args.values[1] = 0;
            EXPECT_EQ(0, call_export(row(name), args));
            EXPECT_EQ(size, word_at(request, 4));
            // For a size of 7, bytes 12 to 18 are zero and bytes 19 to 131 keep their sentinels,
            // so the zero fill must stop exactly at the size.
            for (int i = 0; i < 120; i++)
                ASSERT_EQ(i < size ? 0 : sentinel_byte(12 + i), request[12 + i]) << "request byte " << 12 + i;
        }
    }
}

// The reply words are stored in the order of their offsets: with every
// out-parameter of GetAllDeviceInfo pointing to one place, the word stored
// last, at 36 (info7), is what stays; in argument order it would be info8's
// word at 24.
TEST_F(Transaction, AllDeviceInfoStoresInOrderOfOffsets)
{
    for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
        reply.words[i] = 1000 + 4 * i;
    int32_t one = UNTOUCHED;
    EXPECT_EQ(0, GetAllDeviceInfo(1, &one, &one, &one, &one, &one, &one, &one, &one));
    EXPECT_EQ(1028, one);
    int32_t a = UNTOUCHED, b = UNTOUCHED;
    // info5 (word at 28) and info8 (24) share one place: info5's is later.
    EXPECT_EQ(0, GetAllDeviceInfo(1, &b, &b, &b, &b, &a, &b, &b, &a));
    // Storing in argument order would leave info8's 1016 here, because info8 is the last argument.
    EXPECT_EQ(1020, a);
}

TEST_F(Transaction, LongElementsSendLowBitsAndReceiveZeroExtended)
{
    // The values tell cutting to the low byte from clamping: 0x12345680 must go out as 0x80, where
    // clamping would send 255. 511 and -1 both come out as 255.
    const int32_t command[] = {65, 511, -1, 0x12345680, 0};
    const uint8_t sent[] = {65, 255, 255, 0x80, 0};
    reply.text = std::string("\xF0\x01\xFF\x7F\x80", 5);
    int32_t got[5];
    EXPECT_EQ(0, McommandLong(command, 5, got, 5));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(sent[i], request[12 + i]) << "byte " << i;
    // Each reply byte widens without its sign, so 0xF0 becomes 240 and not -16.
    const int32_t expected[] = {240, 1, 255, 127, 128};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(expected[i], got[i]) << "element " << i;
}

TEST_F(Transaction, RawReplyCopiedOnFailureCodeAndNotOnFailedWait)
{
    // A nonzero server code is still an acknowledged reply, so the raw bytes are copied as on
    // success and the code is returned.
    reply.result = 21;
    reply.text = "BAD CMD";
    unsigned char got[4] = {1, 2, 3, 4};
    EXPECT_EQ(21, Mcommand((const unsigned char *)"x", 1, got, 3));
    // With a sizein of 3 the fourth byte keeps its 4. The size limits only the caller's buffer:
    // the error text read next still has all of "BAD CMD".
    EXPECT_EQ(0, memcmp(got, "BAD\x04", 4));
    EXPECT_EQ(BANNER + "BAD CMD", fetch_error());

    for (uint32_t ack : {258u, WAIT_FAILED}) {
        SCOPED_TRACE(ack);
        unsigned char bytes[4] = {1, 2, 3, 4};
        int32_t elems[2] = {UNTOUCHED, UNTOUCHED};
        TearDown();
        SetUp();
        ack_result = ack;
        // The wait result itself becomes the status, so WAIT_FAILED comes back as -1 once
        // converted to a signed value.
        EXPECT_EQ((int32_t)ack, Mcommand(nullptr, 0, bytes, 4));
        EXPECT_EQ(0, memcmp(bytes, "\x01\x02\x03\x04", 4));
        TearDown();
        SetUp();
        ack_result = ack;
        EXPECT_EQ((int32_t)ack, McommandLong(nullptr, 0, elems, 2));
        EXPECT_EQ(UNTOUCHED, elems[0]);
        EXPECT_EQ(UNTOUCHED, elems[1]);
    }
}

// The fields a and b are the first and second input values. For the raw calls they are sizeout and
// sizein; for the others the channel alone causes the refusal.
struct refusal {
    const char *call;
    int32_t a, channel, b;
    int32_t status;
    const char *message;
};

// Sizes are tested in a fixed order, so when both are too large the answer is 13000 for sizeout
// and not 13001. The channel rows take the values next to the range 0 to 3, which are -1 and 4,
// and the extremes of the type.
const refusal refusals[] = {
    {"Mcommand", 121, 0, 0, 13000, "function Mcommand \nCommand aborted, sizeout too large"},
    {"Mcommand", 0, 0, 141, 13001, "function Mcommand \nCommand aborted, sizein too large"},
    {"Mcommand", 121, 0, 141, 13000, "function Mcommand \nCommand aborted, sizeout too large"},
    {"Mcommand", INT_MAX, 0, -1, 13000, "function Mcommand \nCommand aborted, sizeout too large"},
    {"McommandLong", 121, 0, 0, 13000, "function McommandLong \nCommand aborted, sizeout too large"},
    {"McommandLong", 120, 0, 141, 13001, "function McommandLong \nCommand aborted, sizein too large"},
    {"McommandLong", 121, 0, 141, 13000, "function McommandLong \nCommand aborted, sizeout too large"},
    {"NQ7Reset", 1, 4, 0, 13002, "function NQ7Reset \nCommand aborted, channel out of range"},
    {"NQ7GetResolution", 1, -1, 0, 13002, "function NQ7GetResolution \nCommand aborted, channel out of range"},
    {"NQ7SetResolution", 1, INT_MIN, 9, 13002, "function NQ7SetResolution \nCommand aborted, channel out of range"},
    {"NQ7GetPosition", 1, 4, 0, 13002, "function NQ7GetPosition \nCommand aborted, channel out of range"},
    {"NQ7SetPosition", 1, INT_MAX, 9, 13002, "function NQ7SetPosition \nCommand aborted, channel out of range"},
    {"NQ7SetCMR", 1, 100, 9, 13002, "function NQ7SetCMR \nCommand aborted, channel out of range"},
    {"NQ7GetCMR", 1, -4, 0, 13002, "function NQ7GetCMR \nCommand aborted, channel out of range"},
};

// Refused calls return before the lock: no OS call at all, the block and
// the caller's buffers untouched, so they answer at once even while another
// client holds the lock.
class Refusal : public Attached, public ::testing::WithParamInterface<refusal> {};

TEST_P(Refusal, TouchesNothing)
{
    const refusal &c = GetParam();
    // If a refused call did reach the lock, this result would turn its status into 1000100 and the
    // comparison below would fail.
    lock_result = 258;   // the lock is held elsewhere
    unsigned char bytes[200] = {};
    int32_t elems[200] = {};
    int32_t out = UNTOUCHED;
    kob::call_args args;
    args.values[0] = c.a;
    args.values[1] = c.b;
    args.channel = c.channel;
    args.command = row(c.call).kind == kob::KIND_RAW_ELEMENTS ? (const void *)elems : bytes;
    args.reply = row(c.call).kind == kob::KIND_RAW_ELEMENTS ? (void *)elems : bytes;
    args.out[0] = &out;
    EXPECT_EQ(c.status, call_export(row(c.call), args));
    EXPECT_EQ(BANNER + c.message, fetch_error());
    EXPECT_EQ(0u, dbl::s.calls.size()) << "OS calls made by a refused call";
    EXPECT_TRUE(block_unchanged());
    EXPECT_EQ(UNTOUCHED, out);
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(bytes[i] == 0 && elems[i] == 0) << "buffer written at " << i;
}

INSTANTIATE_TEST_SUITE_P(Transaction, Refusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal> &i) {
                             // Several rows name the same export, so the row index is added to
                             // keep the test names unique.
                             return param_name(std::string(i.param.call) + " " + std::to_string(i.index));
                         });

// ---- OS faults -----------------------------------------------------------

struct fault_call {
    // A plain function pointer is enough because the lambdas below capture nothing; results go
    // into the eight words the test passes in.
    const char *name;
    int32_t (*run)(int32_t *outs);
};

const fault_call fault_calls[] = {
    {"Q4GetPosition", [](int32_t *o) { return Q4GetPosition(1, &o[0]); }},
    {"InitializeKOB", [](int32_t *) { return InitializeKOB(1, 2); }},
    {"GetAllDeviceInfo", [](int32_t *o) {
         return GetAllDeviceInfo(1, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7]);
     }},
    {"Mcommand", [](int32_t *o) { return Mcommand((const unsigned char *)"abc", 3, (unsigned char *)o, 8); }},
    {"McommandLong", [](int32_t *o) { const int32_t c[2] = {1, 2}; return McommandLong(c, 2, o, 8); }},
    {"NQ7GetCMR", [](int32_t *o) { return NQ7GetCMR(1, 3, &o[0]); }},
};

struct fault_script {
    const char *what;
    uint32_t lock, ack;
};

const fault_script fault_scripts[] = {
    {"server answers", 0, 0},
    {"lock abandoned", 128, 0},
    {"acknowledge times out", 0, 258},
};

// Pairs each call with each script, which makes 6 times 3, or 18, tests.
struct fault_case {
    fault_call call;
    fault_script script;
};

std::vector<fault_case> fault_cases()
{
    std::vector<fault_case> v;
    for (const fault_call &fc : fault_calls)
        for (const fault_script &sc : fault_scripts)
            v.push_back({fc, sc});
    return v;
}

// Fails the n-th fallible OS call for n = 1, 2, ... until a run has fewer
// fallible calls than n: whatever fails, the lock is never left held,
// never released when not held, and nothing is written without a reply.
class FailingOsCall : public Attached, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FailingOsCall, KeepsTheLockSound)
{
    const fault_call &fc = GetParam().call;
    const fault_script &sc = GetParam().script;
    for (int n = 1;; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        // Stops the loop if the number of fallible calls in a run never falls below n, which would
        // otherwise keep it going for ever.
        ASSERT_LT(n, 10);
        TearDown();
        SetUp();
        lock_result = sc.lock;
        ack_result = sc.ack;
        reply.result = 0;
        reply.text = "ok";
        reply.words[0] = 99;
        // Counting restarts after SetUp, so that n = 1 means the first OS call of the export
        // itself and not one made while the fixture was prepared.
        dbl::s.fallible_calls = 0;
        dbl::s.fail_at = n;
        int32_t outs[8] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED,
                           UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
        int32_t status = fc.run(outs);
        expect_lock_free();
        bool injected = dbl::s.fallible_calls >= n;
        // Injection ends before the next TearDown, so that the clean-up calls do not fail as well.
        dbl::s.fail_at = 0;
        int waits = dbl::count("wait");
        // The first fallible call is the wait for the lock, and its failure is reported like a
        // lock that was not obtained.
        if (injected && n == 1) {
            EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, status);
        }
        // Two waits show that the run got as far as the acknowledgement, which makes the second
        // fallible call the signal and wait. With an abandoned lock there is only one wait, and
        // this check does not apply.
        if (injected && waits == 2 && n == 2) {
            EXPECT_EQ(strcmp(fc.name, "InitializeKOB") == 0 ? KOB_ERR_INIT_NO_ACK : -1, status);
        }
        // The first two calls come before any reply is accepted. A later failure can follow a good
        // reply, when the out-parameters may rightly have been written, so it is not checked.
        if (injected && n <= 2) {
            EXPECT_EQ(UNTOUCHED, outs[0]) << "out-parameter written without a reply";
        }
        if (!injected)
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Transaction, FailingOsCall, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<fault_case> &i) {
                             return param_name(std::string(i.param.call.name) + " " + i.param.script.what);
                         });

} // namespace
