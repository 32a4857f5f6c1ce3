// The error text while threads fail calls and fetch it, and one thread is
// terminated (TerminateThread) at random points inside the library, again
// and again: no holder can leave the text guarded for good, so every other
// thread's calls and fetches still finish, and every fetch is the banner
// and one whole message, never a mix of two.
#include "harness.h"
#include "channel/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <stdint.h>
#include <string.h>
#include <random>
#include <string>
#include <vector>

namespace {

const char BANNER[] = "KOBDrv32.DLL version 5.08 \n";
const int32_t SERVER_FAILURE = 4711;
// Long, so that copying it in and out takes a while: a thread is more
// often terminated in the middle of it.
const std::string SERVER_TEXT = "server: no answer from device 7 on the bus; " + std::string(380, 'x');

// Every message a fetch may show here: the calls' own failures, the
// server's message, and the lock and wait messages of calls that find the
// lock abandoned or a reply owed by a terminated holder.
const char *const MESSAGES[] = {
    "function Mcommand \nCommand aborted, sizeout too large",
    "function McommandLong \nCommand aborted, sizein too large",
    "function NQ7GetCMR \nCommand aborted, channel out of range",
    SERVER_TEXT.c_str(),
    "Server timeout \nMake sure KOB32Srv has not been closed",
    "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT",
};

// The four failing calls; the statuses each may return.
struct failing {
    int32_t (*call)(HMODULE);
    int32_t status;
    bool takes_lock;   // then also 1000100 or 258 after a terminated holder
};

template <class F> F fn(HMODULE m, const char *name) { return harness::fn<F>(m, name); }

// The server's failure comes last.
const failing CALLS[] = {
    {[](HMODULE m) {
         unsigned char cmd[121] = {1}, reply[4];
         return fn<decltype(&Mcommand)>(m, "Mcommand")(cmd, 121, reply, 0);
     },
     KOB_ERR_SIZEOUT_TOO_LARGE, false},
    {[](HMODULE m) {
         int32_t cmd[5] = {1}, reply[4];
         return fn<decltype(&McommandLong)>(m, "McommandLong")(cmd, 5, reply, 141);
     },
     KOB_ERR_SIZEIN_TOO_LARGE, false},
    {[](HMODULE m) {
         int32_t v = 0;
         return fn<decltype(&NQ7GetCMR)>(m, "NQ7GetCMR")(1, 9, &v);
     },
     KOB_ERR_CHANNEL_RANGE, false},
    {[](HMODULE m) { return fn<decltype(&GetNumberOfDevices)>(m, "GetNumberOfDevices")(); },
     SERVER_FAILURE, true},
};
const int CALL_COUNT = (int)(sizeof CALLS / sizeof CALLS[0]);

bool whole_message(const char *text)
{
    size_t banner = strlen(BANNER);
    if (strncmp(text, BANNER, banner) != 0)
        return false;
    for (const char *m : MESSAGES)
        if (strcmp(text + banner, m) == 0)
            return true;
    return false;
}

bool status_expected(const failing &f, int32_t status)
{
    return status == f.status ||
           (f.takes_lock && (status == KOB_ERR_LOCK_TIMEOUT || status == KOB_WAIT_TIMEOUT));
}

// Shared by the checking threads; the terminated thread writes none of it
// but the running signal.
struct shared {
    HMODULE lib;
    HANDLE victim_running;
    volatile LONG stop;
    volatile LONG fetches, wrong_texts, wrong_statuses;
    volatile LONG iterations[8];
    volatile LONG first_wrong_taken;
    char first_wrong[KOB_ERROR_TEXT_SIZE + 1];
};

struct worker_arg {
    shared *s;
    int index;
};

DWORD WINAPI checking_thread(void *p)
{
    worker_arg *a = (worker_arg *)p;
    shared *s = a->s;
    auto get_text = fn<decltype(&GetLastErrorText)>(s->lib, "GetLastErrorText");
    for (int i = a->index; !s->stop; i++) {
        const failing &f = CALLS[i % CALL_COUNT];
        int32_t st = f.call(s->lib);
        if (!status_expected(f, st))
            InterlockedIncrement(&s->wrong_statuses);
        char text[KOB_ERROR_TEXT_SIZE + 1];
        memset(text, 0, sizeof text);
        get_text(text);
        InterlockedIncrement(&s->fetches);
        if (!whole_message(text)) {
            InterlockedIncrement(&s->wrong_texts);
            if (InterlockedExchange(&s->first_wrong_taken, 1) == 0)
                memcpy(s->first_wrong, text, sizeof text);
        }
        InterlockedIncrement(&s->iterations[a->index]);
    }
    return 0;
}

// The thread that is terminated: the same calls and fetches, on its stack
// only, with no allocation (a thread ended inside the heap would leave
// the heap locked for everyone else, which is not what is tested here).
// Only the calls that fail without an exchange: nearly all of its time is
// spent in the error text, where the kills are meant to land (the checking
// threads wait for the server's answers meanwhile).
DWORD WINAPI victim_thread(void *p)
{
    shared *s = (shared *)p;
    auto get_text = fn<decltype(&GetLastErrorText)>(s->lib, "GetLastErrorText");
    char text[KOB_ERROR_TEXT_SIZE + 1];
    SetEvent(s->victim_running);
    for (int i = 0;; i++) {
        CALLS[i % (CALL_COUNT - 1)].call(s->lib);
        get_text(text);
    }
}

void spin_us(unsigned us)
{
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    do
        QueryPerformanceCounter(&t);
    while ((t.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < us);
}

struct last_call {
    HMODULE lib;
    int32_t status;
    char text[KOB_ERROR_TEXT_SIZE + 1];
};

DWORD WINAPI last_call_thread(void *p)
{
    last_call *l = (last_call *)p;
    l->status = CALLS[0].call(l->lib);
    fn<decltype(&GetLastErrorText)>(l->lib, "GetLastErrorText")(l->text);
    return 0;
}

class error_text_guard : public harness::suite_with_library {};

TEST_F(error_text_guard, thread_terminated_inside_the_library_wedges_no_other_thread)
{
    const int WORKERS = 3, KILLS = 300;
    rec::script({});
    rec::answer a;
    a.result = SERVER_FAILURE;
    a.set_text = true;
    a.text = SERVER_TEXT;
    rec::set_default(a);

    static shared s;
    memset((void *)&s, 0, sizeof s);
    s.lib = dll;
    s.victim_running = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_NE(s.victim_running, (HANDLE)NULL);
    worker_arg args[WORKERS];
    HANDLE workers[WORKERS];
    for (int w = 0; w < WORKERS; w++) {
        args[w] = {&s, w};
        workers[w] = CreateThread(NULL, 0, checking_thread, &args[w], 0, NULL);
        ASSERT_NE(workers[w], (HANDLE)NULL);
    }

    std::mt19937 random(20240611);   // the same kill points every run, as far as timing allows
    int not_ended = 0;
    for (int k = 0; k < KILLS; k++) {
        HANDLE victim = CreateThread(NULL, 0, victim_thread, &s, 0, NULL);
        ASSERT_NE(victim, (HANDLE)NULL);
        // Terminated only once in its loop: a thread ended while it starts
        // would leave the loader's lock taken, which is not the library's.
        ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(s.victim_running, 10000));
        spin_us(random() % 3000);
        TerminateThread(victim, 1);
        if (WaitForSingleObject(victim, 5000) != WAIT_OBJECT_0)
            not_ended++;
        CloseHandle(victim);
    }
    EXPECT_EQ(0, not_ended) << "terminated threads that did not end";

    // After the last kill every checking thread still gets through calls
    // and fetches: 20 more rounds each.
    LONG after[WORKERS];
    for (int w = 0; w < WORKERS; w++)
        after[w] = s.iterations[w];
    uint32_t t0 = harness::now_ms();
    for (int w = 0; w < WORKERS; w++) {
        while (s.iterations[w] < after[w] + 20 && harness::now_ms() - t0 < 15000)
            Sleep(10);
        EXPECT_GE(s.iterations[w], after[w] + 20) << "thread " << w << " is stuck in the library";
    }
    InterlockedExchange(&s.stop, 1);
    for (int w = 0; w < WORKERS; w++) {
        if (WaitForSingleObject(workers[w], 5000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "thread " << w << " did not finish";
            TerminateThread(workers[w], 1);   // the library is unloaded after the test
        }
        CloseHandle(workers[w]);
    }

    EXPECT_GT(s.fetches, 0);
    EXPECT_EQ(0, s.wrong_statuses) << "a call returned neither its own failure nor a lock or wait time-out";
    EXPECT_EQ(0, s.wrong_texts) << "fetches that were not the banner and one whole message, e.g. \""
                                << s.first_wrong << "\"";
    // A new thread too: a failing call and a fetch, bounded.
    last_call last = {dll, 0, ""};
    HANDLE t = CreateThread(NULL, 0, last_call_thread, &last, 0, NULL);
    ASSERT_NE(t, (HANDLE)NULL);
    bool finished = WaitForSingleObject(t, 10000) == WAIT_OBJECT_0;
    if (!finished)
        TerminateThread(t, 1);
    CloseHandle(t);
    ASSERT_TRUE(finished) << "a failing call or a fetch on a new thread did not finish";
    EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, last.status);
    EXPECT_EQ(std::string(BANNER) + MESSAGES[0], std::string(last.text));
    CloseHandle(s.victim_running);
}

} // namespace
