// The server skeleton (support/win32/server.h) under Wine: a server on a
// thread of this program, and this program as its client doing the
// exchange by hand (lock, request, signal, wait, release).
#include <windows.h>

#include <string.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kob/block.h"
#include "kob/exchange_record.h"
#include "win32/process.h"
#include "win32/server.h"

namespace {

bool exists(const char *name)
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (!h) h = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!h) h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (h) CloseHandle(h);
    return h != NULL;
}

struct serve_thread {
    kob::server_objects *o;
    kob::server_handler *h;
    HANDLE thread = NULL;
    std::atomic<int> end{-1};

    static DWORD WINAPI run(void *p)
    {
        serve_thread *t = (serve_thread *)p;
        t->end = kob::server_serve(*t->o, *t->h);
        return 0;
    }
    void start() { thread = CreateThread(NULL, 0, run, this, 0, NULL); }
    bool join(DWORD ms)
    {
        if (!thread) return true;
        bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
        CloseHandle(thread);
        thread = NULL;
        return ended;
    }
};

// The client's half of one exchange on the named objects; returns the wait
// result of the acknowledgement and, when it came, the result word.
struct client {
    HANDLE mapping = NULL, lock = NULL, request = NULL, acknowledge = NULL;
    uint8_t *block = nullptr;
    bool open()
    {
        mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, KOB_NAME_BLOCK);
        block = mapping ? (uint8_t *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
        lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
        request = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_REQUEST);
        acknowledge = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_ACKNOWLEDGE);
        return block && lock && request && acknowledge;
    }
    DWORD call(int32_t code, int32_t *result, DWORD ack_ms = 2000)
    {
        WaitForSingleObject(lock, 2000);
        kob_block_set_word(block, KOB_OFF_CODE, code);
        DWORD got = SignalObjectAndWait(request, acknowledge, ack_ms, FALSE);
        if (got == WAIT_OBJECT_0 && result) *result = kob_block_word(block, KOB_OFF_CODE);
        ReleaseMutex(lock);
        return got;
    }
    ~client()
    {
        if (block) UnmapViewOfFile(block);
        for (HANDLE h : {mapping, lock, request, acknowledge})
            if (h) CloseHandle(h);
    }
};

// Answers every request with its code + 1000, after (code's hundreds) x
// 100 ms; never answers code 7; asks to stop after code 9.
class test_handler : public kob::server_handler {
public:
    std::atomic<int> handled{0}, replied{0}, done_calls{0};
    int32_t code = 0;
    kob::server_action handle(uint8_t *block) override
    {
        handled++;
        code = block ? kob_block_word(block, KOB_OFF_CODE) : -1;
        kob::server_action a;
        a.answer = code != 7;
        a.delay_ms = (uint32_t)(code / 100 % 10) * 100;
        a.stop = code == 9;
        return a;
    }
    void reply(uint8_t *block) override
    {
        replied++;
        if (block) kob_block_set_word(block, KOB_OFF_CODE, code + 1000);
    }
    void done(const kob::server_action &) override { done_calls++; }
};

struct ServerSkeleton : ::testing::Test {
    kob::server_objects o;
    void SetUp() override { ASSERT_FALSE(exists(KOB_NAME_BLOCK)) << "a server is running already"; }
    void TearDown() override { kob::server_close(o); }
};

TEST_F(ServerSkeleton, AnswersDelaysStaysSilentAndStops)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, kob::server_options(), &error)) << error;
    EXPECT_EQ(o.existed, 0u);
    test_handler h;
    serve_thread t{&o, &h};
    t.start();
    client c;
    ASSERT_TRUE(c.open());

    int32_t result = 0;
    EXPECT_EQ(c.call(5, &result), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(result, 1005);
    double t0 = kob::now_ms();
    EXPECT_EQ(c.call(305, &result), (DWORD)WAIT_OBJECT_0);   // 300 ms late
    EXPECT_GE(kob::now_ms() - t0, 290.0);
    EXPECT_EQ(result, 1305);
    EXPECT_EQ(c.call(7, &result, 300), (DWORD)WAIT_TIMEOUT);   // no answer
    EXPECT_EQ(h.replied.load(), 2);
    EXPECT_EQ(h.done_calls.load(), 3);
    EXPECT_EQ(c.call(9, &result), (DWORD)WAIT_OBJECT_0);     // answered, then the loop ends
    EXPECT_TRUE(t.join(5000));
    EXPECT_EQ(t.end.load(), (int)kob::SERVE_HANDLER);

    // Stopped from another thread while it waits.
    serve_thread t2{&o, &h};
    t2.start();
    Sleep(50);
    kob::server_stop(o);
    EXPECT_TRUE(t2.join(5000));
    EXPECT_EQ(t2.end.load(), (int)kob::SERVE_STOPPED);
}

TEST_F(ServerSkeleton, LeftOutObjectsAndAStopEventByName)
{
    kob::server_options opt;
    opt.omit = kob::SERVER_BLOCK | kob::SERVER_ACKNOWLEDGE;
    opt.stop_name = "KOBSupportTestStop";
    std::string error;
    ASSERT_TRUE(kob::server_create(o, opt, &error)) << error;
    EXPECT_FALSE(exists(KOB_NAME_BLOCK));
    EXPECT_FALSE(exists(KOB_NAME_ACKNOWLEDGE));
    EXPECT_TRUE(exists(KOB_NAME_LOCK));
    EXPECT_TRUE(exists(KOB_NAME_REQUEST));
    test_handler h;
    serve_thread t{&o, &h};
    t.start();
    HANDLE request = OpenEventA(EVENT_MODIFY_STATE, FALSE, KOB_NAME_REQUEST);
    SetEvent(request);
    CloseHandle(request);
    for (int i = 0; i < 100 && h.done_calls < 1; i++) Sleep(10);
    EXPECT_EQ(h.code, -1);   // handed no block
    EXPECT_EQ(h.replied.load(), 1);
    // Another process (here: another handle) stops it by name.
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, "KOBSupportTestStop");
    ASSERT_NE(stop, (HANDLE)NULL);
    SetEvent(stop);
    CloseHandle(stop);
    EXPECT_TRUE(t.join(5000));
    EXPECT_EQ(t.end.load(), (int)kob::SERVE_STOPPED);

    // A second server on the same names opens what exists.
    kob::server_objects again;
    ASSERT_TRUE(kob::server_create(again, opt, &error)) << error;
    EXPECT_EQ(again.existed, (unsigned)(kob::SERVER_LOCK | kob::SERVER_REQUEST | kob::SERVER_STOP));
    kob::server_close(again);
}

TEST_F(ServerSkeleton, StartedSignalOpenedOrCreatedAndSetLateOrNever)
{
    std::string error;
    // Created (no loading client made it), and not set.
    ASSERT_TRUE(kob::server_announce(o, false, 0, &error)) << error;
    EXPECT_EQ(o.existed & kob::SERVER_STARTED, 0u);
    HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    ASSERT_NE(seen, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(seen, 0), (DWORD)WAIT_TIMEOUT);
    kob::server_close(o);
    // Opened when it exists (as the library creates it), set after the delay.
    kob::server_objects late;
    double t0 = kob::now_ms();
    ASSERT_TRUE(kob::server_announce(late, true, 200, &error)) << error;
    EXPECT_GE(kob::now_ms() - t0, 190.0);
    EXPECT_NE(late.existed & kob::SERVER_STARTED, 0u);
    EXPECT_EQ(WaitForSingleObject(seen, 0), (DWORD)WAIT_OBJECT_0);
    kob::server_close(late);
    CloseHandle(seen);
}

DWORD WINAPI hold_lock(void *p)
{
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
    WaitForSingleObject(lock, INFINITE);
    Sleep(*(DWORD *)p);
    ReleaseMutex(lock);
    CloseHandle(lock);
    return 0;
}

DWORD WINAPI take_lock_and_end(void *)
{
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, KOB_NAME_LOCK);
    WaitForSingleObject(lock, INFINITE);
    return 0;   // ends owning it: abandoned (the handle stays open)
}

// The clients' record, as the library maps it.
struct exchange_record {
    HANDLE m = NULL;
    volatile exchange_state *st = nullptr;
    exchange_record()
    {
        m = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, KOB_EXCHANGE_STATE_SIZE,
                               KOB_NAME_EXCHANGE);
        st = m ? (volatile exchange_state *)MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    }
    ~exchange_record()
    {
        if (st) UnmapViewOfFile((void *)st);
        if (m) CloseHandle(m);
    }
    void owe()
    {
        st->owed = 1;
        st->stamped = 1;
        st->since_ms = 12345;
        st->window_ms = 10000;
    }
};

TEST_F(ServerSkeleton, ResetChannelClearsSignalsAndTheOwedReplyUnderTheLock)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, kob::server_options(), &error)) << error;
    exchange_record record;
    ASSERT_NE(record.st, nullptr);

    struct row {
        const char *what;
        DWORD held_ms;      // another thread holds the lock this long first (0: free)
        bool abandoned;     // a thread took it and ended
        bool request, acknowledge, owed;
    };
    const row rows[] = {
        {"idle", 0, false, false, false, false},
        {"everything left set", 0, false, true, true, true},
        {"lock held by a call for 300 ms", 300, false, true, false, true},
        {"lock abandoned", 0, true, true, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.request) SetEvent(o.request);
        if (r.acknowledge) SetEvent(o.acknowledge);
        if (r.owed) record.owe();
        HANDLE holder = NULL;
        DWORD held = r.held_ms;
        if (r.held_ms) {
            holder = CreateThread(NULL, 0, hold_lock, &held, 0, NULL);
            Sleep(50);
        }
        if (r.abandoned) {
            HANDLE t = CreateThread(NULL, 0, take_lock_and_end, NULL, 0, NULL);
            WaitForSingleObject(t, 5000);
            CloseHandle(t);
        }
        double t0 = kob::now_ms();
        kob::channel_reset what;
        EXPECT_TRUE(kob::server_reset_channel(o, 5000, &what));
        if (r.held_ms) {
            EXPECT_GE(kob::now_ms() - t0, r.held_ms - 100.0);
        }
        EXPECT_TRUE(what.locked);
        EXPECT_EQ(what.lock_abandoned, r.abandoned);
        EXPECT_EQ(what.request_was_set, r.request);
        EXPECT_EQ(what.owed_reply, r.owed);
        EXPECT_EQ(WaitForSingleObject(o.request, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(o.acknowledge, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(record.st->owed, 0);
        // The lock is free again.
        EXPECT_EQ(WaitForSingleObject(o.lock, 0), (DWORD)WAIT_OBJECT_0);
        ReleaseMutex(o.lock);
        if (holder) {
            WaitForSingleObject(holder, 5000);
            CloseHandle(holder);
        }
    }

    // A lock held past the bound: nothing is touched.
    SetEvent(o.request);
    record.owe();
    DWORD held = 1500;
    HANDLE holder = CreateThread(NULL, 0, hold_lock, &held, 0, NULL);
    Sleep(50);
    kob::channel_reset what;
    EXPECT_FALSE(kob::server_reset_channel(o, 300, &what));
    EXPECT_FALSE(what.locked);
    EXPECT_EQ(record.st->owed, 1);
    EXPECT_EQ(WaitForSingleObject(o.request, 0), (DWORD)WAIT_OBJECT_0);
    WaitForSingleObject(holder, 5000);
    CloseHandle(holder);
}

TEST_F(ServerSkeleton, ResetChannelWithoutTheClientsRecord)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, kob::server_options(), &error)) << error;
    ASSERT_FALSE(exists(KOB_NAME_EXCHANGE));
    SetEvent(o.acknowledge);
    kob::channel_reset what;
    EXPECT_TRUE(kob::server_reset_channel(o, 1000, &what));
    EXPECT_FALSE(what.owed_reply);
    EXPECT_EQ(WaitForSingleObject(o.acknowledge, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_FALSE(exists(KOB_NAME_EXCHANGE)) << "the record is the library's to create";
}

}  // namespace
