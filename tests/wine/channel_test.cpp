// The locked exchange between real processes: a bus lock that another
// client keeps or leaves abandoned, a server that does not answer, and an
// answer that comes too late.
#include "harness.h"
#include "messages.h"
#include "channel/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

const std::string &BANNER = kob::BANNER;
const std::string &LOCK_TIMEOUT_TEXT = kob::MSG_LOCK_TIMEOUT;
const std::string &WAIT_TEXT = kob::MSG_WAIT;
const int32_t Q4_GET_POSITION_CODE = 28;

rec::answer with_word(int32_t word8, uint32_t delay_ms = 0)
{
    rec::answer a;
    a.set_words = true;
    a.words[0] = word8;
    a.delay_ms = delay_ms;
    return a;
}

rec::answer silent()
{
    rec::answer a;
    a.no_answer = true;
    return a;
}

class channel_test : public ::testing::Test {
protected:
    HMODULE lib = NULL;
    decltype(&Q4GetPosition) get_position = NULL;
    decltype(&GetLastErrorText) last_error = NULL;

    void SetUp() override
    {
        ASSERT_TRUE(rec::start_server());
        lib = harness::load(harness::dll_path());
        ASSERT_NE(lib, (HMODULE)NULL);
        get_position = harness::fn<decltype(&Q4GetPosition)>(lib, "Q4GetPosition");
        last_error = harness::fn<decltype(&GetLastErrorText)>(lib, "GetLastErrorText");
        ASSERT_TRUE(get_position && last_error);
        // The server counts an answer just after setting the acknowledgement:
        // let the register request's count land before a test reads it.
        ASSERT_TRUE(rec::wait_answered(1, 5000));
        rec::clear_records();
    }

    void TearDown() override
    {
        harness::unload(lib);
        rec::stop_server();
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }

    std::string error_text()
    {
        char buf[KOB_ERROR_TEXT_SIZE];
        memset(buf, 0x7F, sizeof buf);
        EXPECT_EQ(last_error(buf), 0);
        return std::string(buf, strnlen(buf, sizeof buf));
    }

    // A call that gets its own scripted reply word.
    void expect_call_answered(int32_t device, int32_t word)
    {
        int32_t position = -1;
        EXPECT_EQ(get_position(device, &position), 0);
        EXPECT_EQ(position, word);
    }
};

TEST_F(channel_test, lock_held_beyond_the_lock_time_out_sends_nothing)
{
    rec::fill_sentinel();
    HANDLE holder = harness::hold_lock(2500);
    ASSERT_NE(holder, (HANDLE)NULL);

    int32_t position = 12345;
    uint32_t t0 = harness::now_ms();
    EXPECT_EQ(get_position(3, &position), KOB_ERR_LOCK_TIMEOUT);
    uint32_t took = harness::now_ms() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 2400u);   // gave up before the other client let go
    EXPECT_EQ(position, 12345);
    EXPECT_EQ(error_text(), BANNER + LOCK_TIMEOUT_TEXT);
    for (unsigned i = 0; i < KOB_BLOCK_MIN_SIZE; i++)
        ASSERT_EQ(rec::block()[i], rec::sentinel(i)) << "byte " << i;
    EXPECT_TRUE(rec::records().empty());
    EXPECT_TRUE(harness::wait_process(holder, 10000));
}

// A client that ended while owning the lock: the next call finds the lock
// abandoned, reports it and frees it; the call after it goes through.
struct abandoned_case {
    const char *name;
    bool killed;   // ended from outside rather than exiting by itself
};

void PrintTo(const abandoned_case &c, std::ostream *os) { *os << c.name; }

class channel_abandoned : public channel_test, public ::testing::WithParamInterface<abandoned_case> {};

TEST_P(channel_abandoned, first_call_reports_it_and_the_next_goes_through)
{
    if (GetParam().killed) {
        HANDLE holder = harness::hold_lock(60000);
        ASSERT_NE(holder, (HANDLE)NULL);
        harness::end_process(holder);
    } else {
        ASSERT_TRUE(harness::abandon_lock());
    }
    rec::script({with_word(77)});

    int32_t position = 5;
    EXPECT_EQ(get_position(1, &position), KOB_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(error_text(), BANNER + LOCK_TIMEOUT_TEXT);
    EXPECT_TRUE(rec::records().empty());
    // Released again, not kept: another process can take it.
    HANDLE other = harness::hold_lock(0);
    ASSERT_NE(other, (HANDLE)NULL);
    EXPECT_TRUE(harness::wait_process(other, 10000));

    expect_call_answered(2, 77);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), Q4_GET_POSITION_CODE);
    EXPECT_EQ(r[0].word(KOB_OFF_WORD4), 2);
}

INSTANTIATE_TEST_SUITE_P(cases, channel_abandoned, ::testing::Values(
    abandoned_case{"holder_killed", true},
    abandoned_case{"holder_exited", false}),
    [](const ::testing::TestParamInfo<abandoned_case> &i) { return std::string(i.param.name); });

TEST_F(channel_test, unanswered_request_times_out_and_frees_the_lock)
{
    rec::script({silent(), with_word(55)});
    int32_t position = 999;
    uint32_t t0 = harness::now_ms();
    EXPECT_EQ(get_position(4, &position), KOB_WAIT_TIMEOUT);
    uint32_t took = harness::now_ms() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(position, 999);
    EXPECT_EQ(error_text(), BANNER + WAIT_TEXT);

    // The lock is free: another process can take it at once, and so can
    // the next calls. While the dropped reply is owed they send nothing and
    // return 258; once the library has given it up (a bounded window), the
    // next call is answered with its own reply.
    HANDLE holder = harness::hold_lock(0);
    ASSERT_NE(holder, (HANDLE)NULL);
    EXPECT_TRUE(harness::wait_process(holder, 10000));
    int32_t status = KOB_WAIT_TIMEOUT;
    for (uint32_t t1 = harness::now_ms(); status == KOB_WAIT_TIMEOUT && harness::now_ms() - t1 < 6000;) {
        position = 999;
        status = get_position(4, &position);
        if (status == KOB_WAIT_TIMEOUT) {
            EXPECT_EQ(position, 999);
            EXPECT_EQ(error_text(), BANNER + WAIT_TEXT);
            ASSERT_EQ(rec::records().size(), 1u) << "a call that returned 258 reached the server";
        }
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(position, 55);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].code(), Q4_GET_POSITION_CODE);
    EXPECT_EQ(r[1].word(KOB_OFF_WORD4), 4);
}

TEST_F(channel_test, late_answer_does_not_stand_in_for_the_next_reply)
{
    uint32_t before = rec::answered();
    rec::script({with_word(111, 1500), with_word(222)});
    int32_t position = 0;
    EXPECT_EQ(get_position(6, &position), KOB_WAIT_TIMEOUT);
    EXPECT_EQ(position, 0);
    // The late acknowledgement is now pending, with 111 in the block.
    ASSERT_TRUE(rec::wait_answered(before + 1, 5000));

    expect_call_answered(7, 222);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].word(KOB_OFF_WORD4), 6);
    EXPECT_EQ(r[1].code(), Q4_GET_POSITION_CODE);
    EXPECT_EQ(r[1].word(KOB_OFF_WORD4), 7);
}

} // namespace
