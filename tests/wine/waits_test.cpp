// The waits of each call, through the real DLL against the recording
// server and a lock holder in another process: the lock wait (1000 ms, the
// raw calls 5000 ms), the acknowledge wait (1000 ms; InitializeKOB 25 s,
// SetBaudRate 5 s, Mcommand 10 s), what a call that gives up leaves, and
// that a call refused by its own checks waits for nothing.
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
using harness::expect_nothing_sent;
using harness::raw_call;
using harness::word_call;

class Waits : public harness::suite_with_fresh_block {};

const kob::export_row &row(const char *name)
{
    const kob::export_row *r = kob::export_named(name);
    if (!r) {
        ADD_FAILURE() << "no row " << name;
        return kob::export_rows[0];
    }
    return *r;
}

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
int32_t on_other_thread(std::function<int32_t()> fn, double *elapsed_ms)
{
    thread_call c = {fn, INT_MIN};
    double t0 = kob::now_ms();
    HANDLE t = CreateThread(NULL, 0, thread_call_main, &c, 0, NULL);
    if (!t) {
        ADD_FAILURE() << "CreateThread failed";
        return INT_MIN;
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    *elapsed_ms = kob::now_ms() - t0;
    return c.result;
}

// The lock holder of hold_lock has released the lock and exited cleanly.
void expect_holder_done(HANDLE holder, uint32_t hold_ms)
{
    EXPECT_EQ(0, kob::wait_exit_code(holder, hold_ms + 10000)) << "lockholder exit code";
}

// An answer that comes only after the call's wait ran out.
const uint32_t LATE_MS = 1300;

// No acknowledgement within 1000 ms (the server answers after 1300 ms): 258
// with the wait message, out-parameters or reply as they were, the request
// went to the server, and the lock is free for the next caller.
TEST_F(Waits, AcknowledgeTimeOutLeavesOutParametersAndFreesTheLock)
{
    struct { const char *call; int channel; } cases[] = {
        {"GetDeviceInfo", 0}, {"GetAllDeviceInfo", 0}, {"Q4GetMode", 0},
        {"NQ7GetCMR", 2}, {"NQ7GetAllPositions", 0}, {"McommandLong", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.call);
        rec::fresh();
        const kob::export_row &r = row(k.call);
        word_call w(r, k.channel);
        raw_call raw(true, 3, 4);
        bool words = r.kind == kob::KIND_WORDS;
        rec::answer a = words ? w.answer(0) : harness::raw_answer(0, {1, 2, 3, 4});
        a.delay_ms = LATE_MS;
        rec::script({a});
        double t0 = kob::now_ms();
        EXPECT_EQ(KOB_WAIT_TIMEOUT, words ? w.run(lib) : raw.run(lib));
        double took = kob::now_ms() - t0;
        EXPECT_GE(took, 900);
        EXPECT_LT(took, 3000);
        EXPECT_EQ(kob::BANNER + kob::MSG_WAIT, error_text(lib));
        std::vector<rec::request> got = rec::records();
        ASSERT_EQ(1u, got.size()) << "the request did not go to the server";
        EXPECT_EQ("", rec::block_diff(got[0].block, words ? w.expected_request() : raw.expected_request()));

        double other = 0;
        EXPECT_EQ(0, on_other_thread([] { return lib.GetBusyStatus(); }, &other)) << "lock still held after the time-out";
        ASSERT_TRUE(rec::wait_idle(5000));
        if (words)
            w.expect_outs(false);
        else
            raw.expect_reply({}, 0);
    }
}

// Calls whose acknowledge wait is longer than 1000 ms take an answer that
// comes after 1500 ms.
TEST_F(Waits, LongAcknowledgeWaitsTakeALateAnswer)
{
    for (const kob::export_row &r : kob::export_rows) {
        if (r.ack_ms <= 1000)
            continue;
        SCOPED_TRACE(r.name);
        rec::fresh();
        double t0 = kob::now_ms();
        int32_t status;
        if (r.kind == kob::KIND_WORDS) {
            word_call c(r, 0);
            rec::answer a = c.answer(0);
            a.delay_ms = 1500;
            rec::script({a});
            status = c.run(lib);
        } else {
            raw_call c(r.kind == kob::KIND_RAW_ELEMENTS, 2, 3);
            rec::answer a = harness::raw_answer(0, {7, 8, 9});
            a.delay_ms = 1500;
            rec::script({a});
            status = c.run(lib);
            if (status == 0)
                c.expect_reply({7, 8, 9}, 3);
        }
        EXPECT_EQ(0, status);
        EXPECT_GE(kob::now_ms() - t0, 1400);
        if (status != 0)
            Sleep(2000);  // let the late answer pass before the next request
    }
}

// InitializeKOB not acknowledged within its 25 s (the server answers after
// 25.3 s): 1000101, the error text as before, and the lock free at once for
// another thread.
TEST_F(Waits, InitializeNotAcknowledged)
{
    harness::leave_error_text(lib, "before initialisation");
    rec::answer a;
    a.delay_ms = 25300;
    rec::script({a});
    double t0 = kob::now_ms();
    EXPECT_EQ(KOB_ERR_INIT_NO_ACK, lib.InitializeKOB(1, 2));
    double took = kob::now_ms() - t0;
    EXPECT_GE(took, 24000);
    EXPECT_LT(took, 40000);
    EXPECT_EQ(kob::BANNER + "before initialisation", error_text(lib));
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2, got[0].word(0));
    EXPECT_EQ(1, got[0].word(4));
    EXPECT_EQ(2, got[0].word(8));

    double other = 0;
    EXPECT_EQ(0, on_other_thread([] { return lib.GetBusyStatus(); }, &other)) << "InitializeKOB left the lock held";
    ASSERT_TRUE(rec::wait_idle(5000));
}

// While another process holds the lock: calls refused by their own checks
// return at once; an ordinary call gives up after its 1000 ms, before the
// other client lets go, with the lock message, its out-parameter as it was,
// nothing sent and nothing written.
TEST_F(Waits, LockHeldByAnotherProcess)
{
    const uint32_t HOLD_MS = 4000;
    HANDLE holder = harness::hold_lock(HOLD_MS);
    ASSERT_NE(holder, (HANDLE)NULL) << "lockholder did not take the lock";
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
        const kob::export_row &r = row(k.call);
        int32_t st;
        if (r.kind == kob::KIND_WORDS) {
            word_call c(r, k.channel);
            st = c.run(lib);
            c.expect_outs(false);
        } else {
            raw_call c(r.kind == kob::KIND_RAW_ELEMENTS, k.out, k.in);
            st = c.run(lib);
            c.expect_reply({}, 0);
        }
        EXPECT_EQ(k.status, st);
        expect_nothing_sent();
    }

    word_call c(row("Q4GetPosition"), 0);
    double t0 = kob::now_ms();
    EXPECT_EQ(KOB_ERR_LOCK_TIMEOUT, c.run(lib));
    double took = kob::now_ms() - t0;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3500);   // gave up well before the other client let go
    c.expect_outs(false);
    EXPECT_EQ(kob::BANNER + kob::MSG_LOCK_TIMEOUT, error_text(lib));
    expect_nothing_sent();
    expect_holder_done(holder, HOLD_MS);
}

// The raw calls wait up to 5000 ms for the lock: one held for 2500 ms is
// waited out.
TEST_F(Waits, RawCallsWaitOutALockHeldPastOneSecond)
{
    for (const kob::export_row &r : kob::export_rows) {
        if (r.lock_ms <= 1000)
            continue;
        SCOPED_TRACE(r.name);
        HANDLE holder = harness::hold_lock(2500);
        ASSERT_NE(holder, (HANDLE)NULL) << "lockholder did not take the lock";
        rec::fresh();
        raw_call c(r.kind == kob::KIND_RAW_ELEMENTS, 1, 2);
        rec::script({harness::raw_answer(0, {0x21, 0x22})});
        double t0 = kob::now_ms();
        EXPECT_EQ(0, c.run(lib));
        EXPECT_GE(kob::now_ms() - t0, 1200);
        c.expect_reply({0x21, 0x22}, 2);
        expect_holder_done(holder, 2500);
    }
}

} // namespace
