#include "inproc_server.h"

#include "channel/block.h"

#include <string.h>

namespace inproc {

server::server()
{
    InitializeCriticalSection(&guard_);
    started_ = CreateEventA(NULL, FALSE, TRUE, KOB_NAME_STARTED);
    // A started signal that existed already means another server runs in
    // this prefix: the library would talk to it, not to us.
    bool fresh = started_ && GetLastError() != ERROR_ALREADY_EXISTS;
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  4096, KOB_NAME_BLOCK);
    if (mapping_)
        block_ = (uint8_t *)MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0);
    lock_ = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK);
    request_ = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_REQUEST);
    acknowledge_ = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_ACKNOWLEDGE);
    if (fresh && started_ && block_ && lock_ && request_ && acknowledge_)
        thread_ = CreateThread(NULL, 0, run, this, 0, NULL);
    // A new thread runs only once the loader has let it in; after that it
    // can answer while another thread loads the library under the loader lock.
    while (thread_ && !running_)
        Sleep(1);
}

server::~server()
{
    if (thread_) {
        InterlockedExchange(&stop_, 1);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (block_)
        UnmapViewOfFile(block_);
    HANDLE handles[] = {started_, mapping_, lock_, request_, acknowledge_};
    for (HANDLE h : handles)
        if (h)
            CloseHandle(h);
    DeleteCriticalSection(&guard_);
}

void server::set_answer(answer_fn f)
{
    EnterCriticalSection(&guard_);
    answer_ = f;
    LeaveCriticalSection(&guard_);
}

std::vector<block_image> server::records()
{
    EnterCriticalSection(&guard_);
    std::vector<block_image> copy = records_;
    LeaveCriticalSection(&guard_);
    return copy;
}

DWORD WINAPI server::run(void *self)
{
    server *s = (server *)self;
    InterlockedExchange(&s->running_, 1);
    while (!s->stop_) {
        if (WaitForSingleObject(s->request_, 50) != WAIT_OBJECT_0)
            continue;
        block_image seen;
        memcpy(seen.data(), s->block_, seen.size());
        EnterCriticalSection(&s->guard_);
        s->records_.push_back(seen);
        answer_fn answer = s->answer_;
        LeaveCriticalSection(&s->guard_);
        kob_block_set_word(s->block_, KOB_OFF_CODE, 0);
        if (answer)
            answer(s->block_);
        SetEvent(s->acknowledge_);
    }
    return 0;
}

int32_t word(const block_image &b, unsigned offset)
{
    return kob_block_word(b.data(), offset);
}

} // namespace inproc
