// The panel's worker threads (worker.h).
#include "worker.h"

namespace kobpanel {

// Takes ownership of r either way, so the caller must not touch it after the call.
void post_result(HWND window, result *r)
{
    if (!window || !PostMessageW(window, WM_KOBPANEL_RESULT, 0, (LPARAM)r))
        delete r;
}

worker::~worker()
{
    // The panel stops its workers first; this only ends an idle thread. A
    // thread still running keeps its lock and event.
    if (!stop(5000))
        return;
    if (wake_)
        CloseHandle(wake_);
    if (lock_made_)
        DeleteCriticalSection(&lock_);
}

bool worker::start()
{
    if (!lock_made_) {
        InitializeCriticalSection(&lock_);
        lock_made_ = true;
    }
    if (!wake_)
        wake_ = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!wake_)
        return false;
    // Cleared before the thread exists; after an earlier stop() the new thread would otherwise
    // return at once.
    stopping_ = false;
    thread_ = CreateThread(NULL, 0, thread_main, this, 0, NULL);
    return thread_ != NULL;
}

job_queue<worker::job>::push_result worker::post(int kind, job j)
{
    EnterCriticalSection(&lock_);
    // Every kind except JOB_USER is pushed as one that coalesces.
    job_queue<job>::push_result r = queue_.push(kind, kind != JOB_USER, std::move(j));
    LeaveCriticalSection(&lock_);
    if (r != job_queue<job>::FULL)
        SetEvent(wake_);
    return r;
}

size_t worker::waiting()
{
    EnterCriticalSection(&lock_);
    size_t n = queue_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

bool worker::stop(DWORD timeout_ms)
{
    if (!thread_)
        return true;
    EnterCriticalSection(&lock_);
    stopping_ = true;
    queue_.clear();
    LeaveCriticalSection(&lock_);
    SetEvent(wake_);
    // On a timeout thread_ stays set, so stop() can be called again to go on waiting.
    if (WaitForSingleObject(thread_, timeout_ms) != WAIT_OBJECT_0)
        return false;
    CloseHandle(thread_);
    thread_ = NULL;
    return true;
}

DWORD WINAPI worker::thread_main(void *self)
{
    ((worker *)self)->run();
    return 0;
}

void worker::run()
{
    for (;;) {
        job j;
        EnterCriticalSection(&lock_);
        bool stopping = stopping_;
        // The job is taken under the lock but run after it is released, so post() and waiting()
        // never block behind a long job.
        bool have = !stopping && queue_.pop(&j);
        LeaveCriticalSection(&lock_);
        if (stopping)
            return;
        if (!have) {
            // The event resets itself and holds one signal: three posts during a job leave it set
            // once, so the loop empties the queue before it waits.
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        j();
    }
}

} // namespace kobpanel
