// The locked exchange after another party misbehaved, between real
// processes: a bus lock that another client left abandoned, a server that
// does not answer, and an answer that comes too late. Every test has a
// server and a load of its own, and leaves nothing of the bus behind.
#include "harness.h"
#include "row_calls.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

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
    kob::library lib;

    virtual rec::server_options server() const { return rec::server_options(); }

    void SetUp() override
    {
        ASSERT_TRUE(rec::start_server(server()));
        std::string error;
        ASSERT_EQ(kob::load_library(harness::dll_path(), &lib, &error), kob::LOAD_OK) << error;
        // The server counts an answer just after setting the acknowledgement:
        // let the register request's count land before a test reads it.
        ASSERT_TRUE(rec::wait_answered(1, 5000));
        rec::clear_records();
    }

    void TearDown() override
    {
        kob::unload_library(&lib);
        rec::stop_server();
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }

    std::string error_text() { return harness::error_text(lib); }

    // A call that gets its own scripted reply word.
    void expect_call_answered(int32_t device, int32_t word)
    {
        int32_t position = -1;
        EXPECT_EQ(lib.Q4GetPosition(device, &position), 0);
        EXPECT_EQ(position, word);
    }
};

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
        kob::end_process(holder);
    } else {
        ASSERT_TRUE(harness::abandon_lock());
    }
    rec::script({with_word(77)});

    int32_t position = 5;
    EXPECT_EQ(lib.Q4GetPosition(1, &position), KOB_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(error_text(), kob::BANNER + kob::MSG_LOCK_TIMEOUT);
    EXPECT_TRUE(rec::records().empty());
    // Released again, not kept: another process can take it.
    HANDLE other = harness::hold_lock(0);
    ASSERT_NE(other, (HANDLE)NULL);
    EXPECT_EQ(kob::wait_exit_code(other, 10000), 0);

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
    double t0 = kob::now_ms();
    EXPECT_EQ(lib.Q4GetPosition(4, &position), KOB_WAIT_TIMEOUT);
    double took = kob::now_ms() - t0;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(position, 999);
    EXPECT_EQ(error_text(), kob::BANNER + kob::MSG_WAIT);

    // The lock is free: another process can take it at once, and so can
    // the next calls. The server said in the exchange record that it
    // dropped the request, so the next call is sent at once and answered
    // with its own reply; a call that returned 258 meanwhile must not have
    // reached the server.
    HANDLE holder = harness::hold_lock(0);
    ASSERT_NE(holder, (HANDLE)NULL);
    EXPECT_EQ(kob::wait_exit_code(holder, 10000), 0);
    int32_t status = KOB_WAIT_TIMEOUT;
    for (double t1 = kob::now_ms(); status == KOB_WAIT_TIMEOUT && kob::now_ms() - t1 < 6000;) {
        position = 999;
        status = lib.Q4GetPosition(4, &position);
        if (status == KOB_WAIT_TIMEOUT) {
            EXPECT_EQ(position, 999);
            EXPECT_EQ(error_text(), kob::BANNER + kob::MSG_WAIT);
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

// A late acknowledgement, pending when the next call starts (with the late
// reply's words in the block), is not taken for that call's reply: the
// call sends its own request and reads the reply to that.
// Also with a server that keeps no exchange record (the library then waits
// for the owed acknowledgement without the record to check it by) and with
// a manual-reset request signal (nothing can be taken back).
struct late_case {
    const char *name;
    const char *first;   // the call answered late
    uint32_t late_ms;    // after its 1000 ms acknowledge wait
    bool keeps_record;
    bool manual_request;
};

void PrintTo(const late_case &c, std::ostream *os) { *os << c.name; }

class channel_late : public channel_test, public ::testing::WithParamInterface<late_case> {
protected:
    rec::server_options server() const override
    {
        rec::server_options o;
        o.keeps_record = GetParam().keeps_record;
        o.manual_request = GetParam().manual_request;
        return o;
    }
};

TEST_P(channel_late, late_answer_does_not_stand_in_for_the_next_reply)
{
    const late_case &k = GetParam();
    rec::fill_sentinel();
    uint32_t before = rec::answered();
    // Devices and reply words of the two calls differ, whatever the calls.
    harness::word_call late(*kob::export_named(k.first), 0);
    late.send_values(6, 0);
    for (int i = 0; i < 8; i++)
        late.reply[i] = 0x1A7E0000 + i;
    rec::answer la = late.answer(0);
    la.delay_ms = k.late_ms;
    harness::word_call next(*kob::export_named("Q4GetPosition"), 0);
    next.send_values(7, 0);
    rec::script({la, next.answer(0)});
    EXPECT_EQ(late.run(lib), KOB_WAIT_TIMEOUT);
    late.expect_outs(false);
    EXPECT_EQ(error_text(), kob::BANNER + kob::MSG_WAIT);
    // The late acknowledgement is pending now, with its words in the block.
    ASSERT_TRUE(rec::wait_answered(before + 1, 5000));

    EXPECT_EQ(next.run(lib), 0);
    next.expect_outs(true);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 2u) << "the call's own request did not reach the server";
    EXPECT_EQ(rec::block_diff(r[0].block, late.expected_request()), "");
    EXPECT_EQ(r[1].code(), Q4_GET_POSITION_CODE);
    EXPECT_EQ(r[1].word(KOB_OFF_WORD4), 7);
}

INSTANTIATE_TEST_SUITE_P(cases, channel_late, ::testing::Values(
    late_case{"get_position_answered_after_1500_ms", "Q4GetPosition", 1500, true, false},
    late_case{"get_mode_answered_after_1300_ms", "Q4GetMode", 1300, true, false},
    late_case{"server_without_record_answers_after_1500_ms", "Q4GetPosition", 1500, false, false},
    late_case{"manual_reset_request_signal_answered_after_1500_ms", "Q4GetPosition", 1500, true, true}),
    [](const ::testing::TestParamInfo<late_case> &i) { return std::string(i.param.name); });

} // namespace
