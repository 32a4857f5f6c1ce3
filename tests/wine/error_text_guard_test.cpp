// The error text while threads fail calls and fetch it, and one thread is
// terminated (TerminateThread) at random points inside the library, again
// and again: no holder can leave the text guarded for good, so every other
// thread's calls and fetches still finish, and every fetch is the banner
// and one whole message, never a mix of two.
#include "harness.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <stdint.h>
#include <string.h>
#include <random>
#include <string>
#include <vector>

namespace {

const int32_t SERVER_FAILURE = 4711;
// Long, so that copying it in and out takes a while: a thread is more
// often terminated in the middle of it.
const std::string SERVER_TEXT = "server: no answer from device 7 on the bus; " + std::string(380, 'x');

// Every message a fetch may show here: the calls' own failures and the
// server's message. The terminated thread makes only the calls that fail
// before any exchange, so no holder of the lock is ever terminated.
const std::string MESSAGES[] = {
    kob::msg_aborted("Mcommand", "sizeout too large"),
    kob::msg_aborted("McommandLong", "sizein too large"),
    kob::msg_aborted("NQ7GetCMR", "channel out of range"),
    SERVER_TEXT,
};

// The exports, bound once at the load, before any thread starts:
// GetProcAddress takes the loader's lock, and a thread terminated inside it
// would leave that lock taken, which is not the library's.
kob::library dll;

// The four failing calls, the server's failure last, and the status each
// returns.
struct failing {
    int32_t (*call)();
    int32_t status;
};

const failing CALLS[] = {
    {[] {
         unsigned char cmd[121] = {1}, reply[4];
         return dll.Mcommand(cmd, 121, reply, 0);
     },
     KOB_ERR_SIZEOUT_TOO_LARGE},
    {[] {
         int32_t cmd[5] = {1}, reply[4];
         return dll.McommandLong(cmd, 5, reply, 141);
     },
     KOB_ERR_SIZEIN_TOO_LARGE},
    {[] {
         int32_t v = 0;
         return dll.NQ7GetCMR(1, 9, &v);
     },
     KOB_ERR_CHANNEL_RANGE},
    {[] { return dll.GetNumberOfDevices(); }, SERVER_FAILURE},
};
const int CALL_COUNT = (int)(sizeof CALLS / sizeof CALLS[0]);

// Compared in place: the checking threads allocate nothing per fetch.
bool whole_message(const char *text)
{
    const std::string &banner = kob::BANNER;
    if (strncmp(text, banner.c_str(), banner.size()) != 0)
        return false;
    for (const std::string &m : MESSAGES)
        if (strcmp(text + banner.size(), m.c_str()) == 0)
            return true;
    return false;
}

// Shared by the checking threads; the terminated thread writes none of it
// but the running signal.
struct shared {
    HANDLE victim_running;
    volatile LONG stop;
    volatile LONG fetches, wrong_texts, wrong_statuses;
    volatile LONG iterations[8];
    volatile LONG first_wrong_taken;
    char first_wrong[KOB_ERROR_TEXT_SIZE + 1];
};
shared s;

DWORD WINAPI checking_thread(void *p)
{
    const int index = (int)(intptr_t)p;
    for (int i = index; !s.stop; i++) {
        const failing &f = CALLS[i % CALL_COUNT];
        int32_t st = f.call();
        if (st != f.status)
            InterlockedIncrement(&s.wrong_statuses);
        char text[KOB_ERROR_TEXT_SIZE + 1];
        memset(text, 0, sizeof text);
        dll.GetLastErrorText(text);
        InterlockedIncrement(&s.fetches);
        if (!whole_message(text)) {
            InterlockedIncrement(&s.wrong_texts);
            if (InterlockedExchange(&s.first_wrong_taken, 1) == 0)
                memcpy(s.first_wrong, text, sizeof text);
        }
        InterlockedIncrement(&s.iterations[index]);
    }
    return 0;
}

// The thread that is terminated: the same calls and fetches, on its stack
// only, with no allocation (a thread ended inside the heap would leave
// the heap locked for everyone else, which is not what is tested here).
// Only the calls that fail without an exchange: nearly all of its time is
// spent in the error text, where the kills are meant to land (the checking
// threads wait for the server's answers meanwhile).
DWORD WINAPI victim_thread(void *)
{
    char text[KOB_ERROR_TEXT_SIZE + 1];
    SetEvent(s.victim_running);
    for (int i = 0;; i++) {
        CALLS[i % (CALL_COUNT - 1)].call();
        dll.GetLastErrorText(text);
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

// After the kills, on a new thread: two failing calls, each followed by a
// fetch that must show that call's own message.
struct last_calls {
    int32_t status[2];
    char text[2][KOB_ERROR_TEXT_SIZE + 1];
};

DWORD WINAPI last_calls_thread(void *p)
{
    last_calls *l = (last_calls *)p;
    for (int k = 0; k < 2; k++) {
        l->status[k] = CALLS[2 - 2 * k].call();   // the channel's failure, then Mcommand's
        dll.GetLastErrorText(l->text[k]);
    }
    return 0;
}

// Runs a thread to its end, bounded; one that does not end is terminated
// (the library is unloaded after the test).
bool finish_thread(HANDLE t, uint32_t timeout_ms)
{
    bool ended = WaitForSingleObject(t, timeout_ms) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateThread(t, 1);
        WaitForSingleObject(t, 5000);
    }
    CloseHandle(t);
    return ended;
}

class error_text_guard : public harness::suite_with_library {};

TEST_F(error_text_guard, thread_terminated_inside_the_library_wedges_no_other_thread)
{
    const int WORKERS = 3, KILLS = 300;
    dll = lib;
    rec::script({});
    rec::answer a;
    a.result = SERVER_FAILURE;
    a.set_text = true;
    a.text = SERVER_TEXT;
    rec::set_default(a);

    memset((void *)&s, 0, sizeof s);
    s.victim_running = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_NE(s.victim_running, (HANDLE)NULL);
    std::vector<HANDLE> workers;
    for (int w = 0; w < WORKERS; w++) {
        HANDLE t = CreateThread(NULL, 0, checking_thread, (void *)(intptr_t)w, 0, NULL);
        EXPECT_NE(t, (HANDLE)NULL);
        if (t)
            workers.push_back(t);
    }

    std::mt19937 random(20240611);   // the same kill points every run, as far as timing allows
    int not_started = 0, not_ended = 0;
    for (int k = 0; k < KILLS && !not_started && workers.size() == (size_t)WORKERS; k++) {
        HANDLE victim = CreateThread(NULL, 0, victim_thread, NULL, 0, NULL);
        if (!victim) {
            ADD_FAILURE() << "CreateThread failed";
            break;
        }
        // Terminated only once in its loop: a thread ended while it starts
        // would leave the loader's lock taken, which is not the library's.
        if (WaitForSingleObject(s.victim_running, 10000) != WAIT_OBJECT_0)
            not_started++;
        else
            spin_us(random() % 3000);
        TerminateThread(victim, 1);
        if (WaitForSingleObject(victim, 5000) != WAIT_OBJECT_0)
            not_ended++;
        CloseHandle(victim);
    }
    EXPECT_EQ(0, not_started) << "a new thread did not start within 10 s";
    EXPECT_EQ(0, not_ended) << "terminated threads that did not end";

    // After the last kill every checking thread still gets through calls
    // and fetches: 20 more rounds each.
    LONG after[WORKERS];
    for (int w = 0; w < WORKERS; w++)
        after[w] = s.iterations[w];
    double t0 = kob::now_ms();
    for (size_t w = 0; w < workers.size(); w++) {
        while (s.iterations[w] < after[w] + 20 && kob::now_ms() - t0 < 15000)
            Sleep(10);
        EXPECT_GE(s.iterations[w], after[w] + 20) << "thread " << w << " is stuck in the library";
    }
    InterlockedExchange(&s.stop, 1);
    for (size_t w = 0; w < workers.size(); w++)
        EXPECT_TRUE(finish_thread(workers[w], 5000)) << "thread " << w << " did not finish";

    EXPECT_GT(s.fetches, 0);
    EXPECT_EQ(0, s.wrong_statuses) << "a call returned neither its own failure nor a lock or wait time-out";
    EXPECT_EQ(0, s.wrong_texts) << "fetches that were not the banner and one whole message, e.g. \""
                                << s.first_wrong << "\"";

    // The error text still follows the failures: a new thread's failing
    // calls each leave their own message.
    static last_calls last;
    memset(&last, 0, sizeof last);
    HANDLE t = CreateThread(NULL, 0, last_calls_thread, &last, 0, NULL);
    ASSERT_NE(t, (HANDLE)NULL);
    ASSERT_TRUE(finish_thread(t, 10000)) << "a failing call or a fetch on a new thread did not finish";
    const char *stale = "the fetch shows an older message: the error text no longer takes new ones";
    EXPECT_EQ(KOB_ERR_CHANNEL_RANGE, last.status[0]);
    EXPECT_EQ(kob::BANNER + MESSAGES[2], std::string(last.text[0])) << stale;
    EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, last.status[1]);
    EXPECT_EQ(kob::BANNER + MESSAGES[0], std::string(last.text[1])) << stale;
    CloseHandle(s.victim_running);
}

} // namespace
