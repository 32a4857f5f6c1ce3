// The server skeleton (support/win32/server.h) under Wine: a server on a
// thread of this program, and this program as its client doing the
// exchange by hand (lock, request, `sent`, signal, wait, release), with
// the exchange record as the library keeps it.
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

// The exchange record, as the library maps it.
struct record_view {
    HANDLE m = NULL;
    shared_record *r = nullptr;
    record_view()
    {
        m = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, KOB_RECORD_SIZE, KOB_NAME_EXCHANGE);
        r = m ? (shared_record *)MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    }
    ~record_view()
    {
        if (r) UnmapViewOfFile((void *)r);
        if (m) CloseHandle(m);
    }
};

// The client's half of one exchange on the named objects; returns the wait
// result of the acknowledgement and, when it came, the result word.
struct client {
    HANDLE mapping = NULL, lock = NULL, request = NULL, acknowledge = NULL;
    uint8_t *block = nullptr;
    record_view record;
    bool open()
    {
        mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, KOB_NAME_BLOCK);
        block = mapping ? (uint8_t *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
        lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
        request = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_REQUEST);
        acknowledge = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_ACKNOWLEDGE);
        return block && lock && request && acknowledge && record.r;
    }
    // The request goes out as sequence `sent` + 1 (*seq).
    DWORD call(int32_t code, int32_t *result, DWORD ack_ms = 2000, uint32_t *seq = nullptr)
    {
        WaitForSingleObject(lock, 2000);
        kob_block_set_word(block, KOB_OFF_CODE, code);
        uint32_t n = kob_record_next(kob_record_load(&record.r->sent));
        kob_record_store(&record.r->sent, n);
        if (seq) *seq = n;
        DWORD got = SignalObjectAndWait(request, acknowledge, ack_ms, FALSE);
        if (got == WAIT_OBJECT_0 && result) *result = kob_block_word(block, KOB_OFF_CODE);
        if (got == WAIT_OBJECT_0) kob_record_store(&record.r->settled, n);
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
// 100 ms; never answers code 7; asks to stop after code 9; handles code 4
// only once `gate` is set. Every step it is
// told of sets `changed` (and handle() `handling`), so that a test waits
// for the step itself instead of for a time.
class test_handler : public kob::server_handler {
public:
    std::atomic<int> handled{0}, replied{0}, done_calls{0};
    int32_t code = 0;
    HANDLE changed = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE handling = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE gate = CreateEventA(NULL, TRUE, FALSE, NULL);   // code 4 is handled once it is set
    ~test_handler() override
    {
        CloseHandle(changed);
        CloseHandle(handling);
        CloseHandle(gate);
    }
    kob::server_action handle(uint8_t *block) override
    {
        handled++;
        code = block ? kob_block_word(block, KOB_OFF_CODE) : -1;
        kob::server_action a;
        a.answer = code != 7;
        a.delay_ms = (uint32_t)(code / 100 % 10) * 100;
        a.stop = code == 9;
        SetEvent(handling);
        SetEvent(changed);
        if (code == 4) WaitForSingleObject(gate, 5000);
        return a;
    }
    void reply(uint8_t *block) override
    {
        replied++;
        if (block) kob_block_set_word(block, KOB_OFF_CODE, code + 1000);
    }
    void done(const kob::server_action &) override
    {
        done_calls++;
        SetEvent(changed);
    }
    std::atomic<int> skips{0}, voids{0};
    void skipped(uint32_t) override
    {
        skips++;
        SetEvent(changed);
    }
    void voided(uint32_t) override
    {
        voids++;
        SetEvent(changed);
    }
};

// Waits until the handler has counted at least `at_least` (5 s at most).
bool wait_for(const test_handler &h, const std::atomic<int> &v, int at_least)
{
    double until = kob::now_ms() + 5000;
    while (v.load() < at_least && kob::now_ms() < until)
        WaitForSingleObject(h.changed, (DWORD)(until - kob::now_ms()) + 1);
    return v.load() >= at_least;
}

struct ServerSkeleton : ::testing::Test {
    kob::server_objects o;
    void SetUp() override { ASSERT_FALSE(exists(KOB_NAME_BLOCK)) << "a server is running already"; }
    void TearDown() override { kob::server_close(o); }
};

// The loop's tests run for both ways of answering: in one call (the
// acknowledgement set and the next request waited for in one
// SignalObjectAndWait) and in two.
struct ServerServing : ServerSkeleton, ::testing::WithParamInterface<kob::server_answer> {
    kob::server_options options() const
    {
        kob::server_options opt;
        opt.answer = GetParam();
        return opt;
    }
};

TEST_P(ServerServing, AnswersDelaysStaysSilentAndStops)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, options(), &error)) << error;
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
    uint32_t silent = 0;
    EXPECT_EQ(c.call(7, &result, 300, &silent), (DWORD)WAIT_TIMEOUT);   // no answer
    EXPECT_EQ(h.replied.load(), 2);
    // Not answered: settled on the record without a signal, so that the
    // next call finds the channel idle.
    EXPECT_EQ(kob_record_load(&c.record.r->acked), silent);
    EXPECT_EQ(kob_record_load(&c.record.r->voided), silent);
    EXPECT_EQ(WaitForSingleObject(c.acknowledge, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(h.done_calls.load(), 3);
    EXPECT_EQ(c.call(9, &result), (DWORD)WAIT_OBJECT_0);     // answered, then the loop ends
    EXPECT_TRUE(t.join(5000));
    EXPECT_EQ(t.end.load(), (int)kob::SERVE_HANDLER);

    // Stopped from another thread while it waits: once an exchange is done,
    // the loop's next step is its wait.
    serve_thread t2{&o, &h};
    t2.start();
    EXPECT_EQ(c.call(5, &result), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(wait_for(h, h.done_calls, 5));
    kob::server_stop(o);
    EXPECT_TRUE(t2.join(5000));
    EXPECT_EQ(t2.end.load(), (int)kob::SERVE_STOPPED);
}

TEST_P(ServerServing, LeftOutObjectsAndAStopEventByName)
{
    kob::server_options opt = options();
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
    record_view record;   // a request goes out as a new sequence
    kob_record_store(&record.r->sent, kob_record_next(kob_record_load(&record.r->sent)));
    SetEvent(request);
    CloseHandle(request);
    EXPECT_TRUE(wait_for(h, h.done_calls, 1));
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

// A client holding the access lock (another thread, as another process
// would): it sets `held` once it has the lock and keeps it until `release`.
struct lock_holder {
    HANDLE held = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE thread = NULL;
    static DWORD WINAPI run(void *p)
    {
        lock_holder *h = (lock_holder *)p;
        HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
        WaitForSingleObject(lock, INFINITE);
        SetEvent(h->held);
        WaitForSingleObject(h->release, 10000);
        ReleaseMutex(lock);
        CloseHandle(lock);
        return 0;
    }
    bool start()
    {
        thread = CreateThread(NULL, 0, run, this, 0, NULL);
        return WaitForSingleObject(held, 5000) == WAIT_OBJECT_0;
    }
    ~lock_holder()
    {
        SetEvent(release);
        if (thread) {
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
        CloseHandle(held);
        CloseHandle(release);
    }
};

// Stops the server once its handler has the request: inside the delay.
struct stop_when_handling {
    kob::server_objects *o;
    test_handler *h;
    static DWORD WINAPI run(void *p)
    {
        stop_when_handling *s = (stop_when_handling *)p;
        WaitForSingleObject(s->h->handling, 5000);
        kob::server_stop(*s->o);
        return 0;
    }
};

// The record names the server: its process and creation time, an epoch
// one higher for every server, and its flags: KEEPS, and an auto-reset
// request signal only when the server knows it is one.
TEST_F(ServerSkeleton, BeginsOnTheRecordWithItsIdentity)
{
    struct row {
        const char *what;
        bool keeps, manual, adopts;
        uint32_t flags;   // of the second server, on the first one's objects
    };
    const row rows[] = {
        {"ours, adopting its own kind's objects", true, false, true, KOB_RECORD_KEEPS | KOB_RECORD_REQUEST_AUTO_RESET},
        {"ours, objects of unknown kind", true, false, false, KOB_RECORD_KEEPS},
        {"a server that keeps no record", false, false, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        record_view seen;   // held: the record outlives the servers
        ASSERT_NE(seen.r, nullptr);
        std::string error;
        ASSERT_TRUE(kob::server_create(o, kob::server_options(), &error)) << error;
        FILETIME created, e, k, u;
        GetProcessTimes(GetCurrentProcess(), &created, &e, &k, &u);
        EXPECT_EQ(kob_record_load(&seen.r->pid), (uint32_t)GetCurrentProcessId());
        EXPECT_EQ(kob_record_load(&seen.r->created_lo), (uint32_t)created.dwLowDateTime);
        EXPECT_EQ(kob_record_load(&seen.r->created_hi), (uint32_t)created.dwHighDateTime);
        EXPECT_EQ(kob_record_load(&seen.r->flags), (uint32_t)(KOB_RECORD_KEEPS | KOB_RECORD_REQUEST_AUTO_RESET));
        uint32_t epoch = kob_record_load(&seen.r->epoch);
        kob_record_store(&seen.r->flags, 0);

        kob::server_objects second;
        kob::server_options opt;
        opt.keeps_record = r.keeps;
        opt.manual_reset_request = r.manual;
        opt.adopts_own_objects = r.adopts;
        ASSERT_TRUE(kob::server_create(second, opt, &error)) << error;
        EXPECT_EQ(kob_record_load(&seen.r->flags), r.flags);
        EXPECT_EQ(kob_record_load(&seen.r->epoch), r.keeps ? epoch + 1 : epoch);
        EXPECT_EQ(second.record != nullptr, r.keeps);
        kob::server_close(second);
        kob::server_close(o);
    }
    // A fresh manual-reset request signal is never said to be auto-reset.
    kob::server_options manual;
    manual.manual_reset_request = true;
    std::string error;
    ASSERT_TRUE(kob::server_create(o, manual, &error)) << error;
    EXPECT_EQ(kob_record_load(&o.record->flags), (uint32_t)KOB_RECORD_KEEPS);
}

// Each setting of the request signal is taken by the record: a stale one
// (its `sent` already taken) is skipped, a cancelled one voided, the rest
// run; a manual-reset request signal is reset after each wake.
TEST_P(ServerServing, TakesEachSettingByTheRecord)
{
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual-reset request signal" : "auto-reset request signal");
        kob::server_options opt = options();
        opt.manual_reset_request = manual;
        std::string error;
        ASSERT_TRUE(kob::server_create(o, opt, &error)) << error;
        test_handler h;
        serve_thread t{&o, &h};
        t.start();
        client c;
        ASSERT_TRUE(c.open());
        int32_t result = 0;
        EXPECT_EQ(c.call(5, &result), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(result, 1005);

        // Set again with `sent` unmoved: skipped, no acknowledgement.
        kob_block_set_word(c.block, KOB_OFF_CODE, 1005);   // the reply, still in the block
        SetEvent(c.request);
        ASSERT_TRUE(wait_for(h, h.skips, 1));
        EXPECT_EQ(h.handled.load(), 1) << "the server ran its own reply";
        EXPECT_EQ(WaitForSingleObject(c.acknowledge, 100), (DWORD)WAIT_TIMEOUT);

        // Cancelled before the server took it: voided, acknowledged, not run.
        uint32_t n = kob_record_next(kob_record_load(&c.record.r->sent));
        kob_record_store(&c.record.r->cancel, n);
        EXPECT_EQ(c.call(6, &result), (DWORD)WAIT_OBJECT_0);
        EXPECT_TRUE(wait_for(h, h.voids, 1));
        EXPECT_EQ(h.handled.load(), 1);
        EXPECT_EQ(kob_record_load(&c.record.r->voided), n);
        EXPECT_EQ(kob_record_load(&c.record.r->acked), n);

        EXPECT_EQ(c.call(8, &result), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(result, 1008);
        EXPECT_EQ(kob_record_load(&c.record.r->skipped), 1u);
        EXPECT_EQ(kob_record_load(&c.record.r->voids), 1u);
        kob::server_stop(o);
        EXPECT_TRUE(t.join(5000));
        kob::server_close(o);
    }
}

// A server stopped while it delays a reply voids the request and sets the
// acknowledge signal: its waiter returns at once.
TEST_P(ServerServing, StopInsideADelayVoidsTheRequest)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, options(), &error)) << error;
    test_handler h;
    serve_thread t{&o, &h};
    t.start();
    client c;
    ASSERT_TRUE(c.open());
    stop_when_handling stopper{&o, &h};
    HANDLE later = CreateThread(NULL, 0, stop_when_handling::run, &stopper, 0, NULL);
    uint32_t n = 0;
    double t0 = kob::now_ms();
    EXPECT_EQ(c.call(905, nullptr, 5000, &n), (DWORD)WAIT_OBJECT_0);   // 900 ms delay, stopped in it
    EXPECT_LT(kob::now_ms() - t0, 800.0);
    EXPECT_EQ(kob_record_load(&c.record.r->voided), n);
    EXPECT_TRUE(t.join(5000));
    WaitForSingleObject(later, 5000);
    CloseHandle(later);
}

// A new server on the objects of one that has ended, without the access
// lock: a request taken and never answered is voided (the acknowledge
// signal set), one never taken is served first.
TEST_P(ServerServing, TakeoverVoidsTheTakenAndServesThePending)
{
    record_view seen;
    ASSERT_NE(seen.r, nullptr);
    struct row {
        const char *what;
        bool taken;    // the ended server took `sent`
        bool voided, pending;
    };
    const row rows[] = {
        {"taken, never answered", true, true, false},
        {"sent, never taken", false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string error;
        ASSERT_TRUE(kob::server_create(o, kob::server_options(), &error)) << error;
        client c;
        ASSERT_TRUE(c.open());
        // What the ended server left: request 41 sent and signalled.
        uint32_t n = kob_record_next(kob_record_load(&seen.r->sent));
        kob_block_set_word(c.block, KOB_OFF_CODE, 41);
        kob_record_store(&seen.r->sent, n);
        if (r.taken)
            kob_record_store(&seen.r->taken, n);
        else
            SetEvent(c.request);
        lock_holder holder;   // a call holding the lock does not delay the takeover
        ASSERT_TRUE(holder.start());
        kob::server_objects next;
        kob::server_options opt = options();
        opt.adopts_own_objects = true;
        double t0 = kob::now_ms();
        ASSERT_TRUE(kob::server_create(next, opt, &error)) << error;
        EXPECT_LT(kob::now_ms() - t0, 1000.0) << "the takeover waited for the lock";
        EXPECT_EQ(next.begun.voided, r.voided);
        EXPECT_EQ(next.begun.pending, r.pending);
        test_handler h;
        serve_thread t{&next, &h};
        t.start();
        if (r.voided) {
            EXPECT_EQ(WaitForSingleObject(c.acknowledge, 1000), (DWORD)WAIT_OBJECT_0);
            EXPECT_EQ(kob_record_load(&seen.r->voided), n);
        } else {
            EXPECT_EQ(WaitForSingleObject(c.acknowledge, 1000), (DWORD)WAIT_OBJECT_0);
            EXPECT_EQ(kob_block_word(c.block, KOB_OFF_CODE), 1041);
            EXPECT_EQ(kob_record_load(&seen.r->acked), n);
        }
        kob_record_store(&seen.r->settled, n);
        EXPECT_EQ(h.handled.load(), r.pending ? 1 : 0);
        kob::server_stop(next);
        EXPECT_TRUE(t.join(5000));
        kob::server_close(next);
        kob::server_close(o);
    }
}

// The client's first steps of a call, without its wait: the request is in
// the block, `sent` moved on and the request signal set.
uint32_t send_only(client &c, int32_t code)
{
    kob_block_set_word(c.block, KOB_OFF_CODE, code);
    uint32_t n = kob_record_next(kob_record_load(&c.record.r->sent));
    kob_record_store(&c.record.r->sent, n);
    SetEvent(c.request);
    return n;
}

// A stop while a request is being handled: the request is answered first
// (its reply, its acknowledge signal), then the loop ends. The stop never
// comes as a setting of the request signal: a client that tries to take a
// request back meanwhile (a zero-time wait, or any wait, on the request
// signal, as the library withdraws) finds nothing to take; a stop that did
// set it would be taken there, and the server would never see it.
TEST_P(ServerServing, AStopWhileHandlingAnswersFirstAndAWithdrawCannotTakeIt)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, options(), &error)) << error;
    test_handler h;
    serve_thread t{&o, &h};
    t.start();
    client c;
    ASSERT_TRUE(c.open());
    ASSERT_EQ(WaitForSingleObject(c.lock, 2000), (DWORD)WAIT_OBJECT_0);
    uint32_t n = send_only(c, 4);   // handled once the gate opens
    ASSERT_EQ(WaitForSingleObject(h.handling, 5000), (DWORD)WAIT_OBJECT_0);
    kob::server_stop(o);
    EXPECT_EQ(WaitForSingleObject(c.request, 0), (DWORD)WAIT_TIMEOUT) << "the stop set the request signal";
    EXPECT_EQ(WaitForSingleObject(c.request, 300), (DWORD)WAIT_TIMEOUT)
        << "the stop came as a setting of the request signal, and a withdraw took it";
    SetEvent(h.gate);
    EXPECT_EQ(WaitForSingleObject(c.acknowledge, 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(kob_block_word(c.block, KOB_OFF_CODE), 1004);
    EXPECT_EQ(kob_record_load(&c.record.r->acked), n);
    EXPECT_NE(kob_record_load(&c.record.r->voided), n);
    kob_record_store(&c.record.r->settled, n);
    ReleaseMutex(c.lock);
    EXPECT_TRUE(t.join(5000)) << "the server did not stop";
    EXPECT_EQ(t.end.load(), (int)kob::SERVE_STOPPED);
    EXPECT_EQ(h.handled.load(), 1);
    EXPECT_EQ(kob_record_load(&c.record.r->skipped), 0u);
}

// A stop leaves no acknowledgement behind: once the client has taken the
// one its request was answered with, nothing sets the acknowledge signal
// again, however the server was woken to stop. A setting left there would
// be taken by the next call for its reply, from a server that has ended.
TEST_P(ServerServing, AStopLeavesNoAcknowledgementBehind)
{
    std::string error;
    ASSERT_TRUE(kob::server_create(o, options(), &error)) << error;
    test_handler h;
    serve_thread t{&o, &h};
    t.start();
    client c;
    ASSERT_TRUE(c.open());
    int32_t result = 0;
    EXPECT_EQ(c.call(5, &result), (DWORD)WAIT_OBJECT_0);   // taken: the server waits for the next request
    EXPECT_EQ(result, 1005);
    kob::server_stop(o);
    EXPECT_TRUE(t.join(5000)) << "the server did not stop";
    EXPECT_EQ(t.end.load(), (int)kob::SERVE_STOPPED);
    EXPECT_EQ(WaitForSingleObject(c.acknowledge, 0), (DWORD)WAIT_TIMEOUT)
        << "the stop set the acknowledge signal again";
    EXPECT_EQ(WaitForSingleObject(c.request, 0), (DWORD)WAIT_TIMEOUT) << "the stop set the request signal";
}

INSTANTIATE_TEST_SUITE_P(Answer, ServerServing, ::testing::Values(kob::ANSWER_ONE_CALL, kob::ANSWER_TWO_CALLS),
                         [](const ::testing::TestParamInfo<kob::server_answer> &i) {
                             return std::string(i.param == kob::ANSWER_ONE_CALL ? "OneCall" : "TwoCalls");
                         });

}  // namespace
