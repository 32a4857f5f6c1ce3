// A thread that runs the panel's calls one after another, off the window's
// thread: the window queues a job and goes on; the job posts its result
// back to the window as a message. One worker makes the library calls,
// another the control channel's, so that a simulator page never waits
// behind a library call that times out.
#ifndef KOBPANEL_WORKER_H
#define KOBPANEL_WORKER_H

#include <windows.h>

#include <functional>
#include <memory>

#include "jobs.h"

namespace kobpanel {

// Job kinds. Polls coalesce (at most one of a kind queued); the user's calls
// queue in order.
enum job_kind {
    JOB_USER = 0,           // a button: scan, Set, raw command, simulator command
    JOB_POLL_LIVE,          // the selected device's live values
    JOB_POLL_SETTINGS,      // its other values and information
    JOB_POLL_SIM,           // the simulator's state
};

// Results come to the window as WM_KOBPANEL_RESULT with lParam a result*
// that the window deletes.
enum { WM_KOBPANEL_RESULT = WM_APP + 1 };

struct result {
    virtual ~result() = default;
};

// Posts r to window, or deletes it when the window is gone.
void post_result(HWND window, result *r);

class worker {
public:
    typedef std::function<void()> job;

    worker() = default;
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;
    ~worker();

    bool start();
    // QUEUED, REPLACED (a poll of that kind was waiting: it is the new one
    // now), or FULL (too many of the user's calls wait already).
    job_queue<job>::push_result post(int kind, job j);
    // Jobs waiting (not the one running).
    size_t waiting();
    // Asks the thread to end after its current job (waiting jobs are
    // dropped) and waits up to timeout_ms. True when it has ended.
    bool stop(DWORD timeout_ms);

private:
    static DWORD WINAPI thread_main(void *self);
    void run();

    CRITICAL_SECTION lock_;
    bool lock_made_ = false;
    HANDLE wake_ = NULL;
    HANDLE thread_ = NULL;
    bool stopping_ = false;
    job_queue<job> queue_{32};
};

} // namespace kobpanel

#endif
