// The lock holder and the second clients (other_clients.h).
#include "other_clients.h"

#include "recorder.h"
#include "win32/library.h"
#include "win32/process.h"

#include <string.h>

namespace harness {

// Waits on the event and the process together, so a holder that exits early with code 2 or 3 ends
// the wait at once instead of using up the 10 seconds.
HANDLE hold_lock(uint32_t ms)
{
    // Must exist before the spawn: lockholder only opens the event by name, and without it takes
    // the lock without signalling.
    HANDLE taken = CreateEventA(NULL, FALSE, FALSE, REC_LOCK_TAKEN);
    HANDLE p = kob::spawn("\"" + kob::program_folder() + "lockholder.exe\" hold " + std::to_string(ms));
    if (p) {
        HANDLE both[2] = {taken, p};
        // With both signalled the lowest index wins, so a holder that took the lock and has
        // already exited still counts as success.
        if (WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_OBJECT_0) {
            kob::end_process(p);   // it ended or hung without taking the lock
            p = NULL;
        }
    }
    CloseHandle(taken);
    return p;
}

// Exit code 0 is reached only after the holder owned the mutex; its codes 2 and 3 give false here.
bool abandon_lock()
{
    return kob::run("\"" + kob::program_folder() + "lockholder.exe\" abandon", 10000) == 0;
}

std::string kobclient_command(const std::string &dll, uint32_t delay_ms, const std::string &mode,
                              const std::string &arg, const std::string &program)
{
    // Only the program and dll are quoted; delay 0, mode "next" and arg "X" append 0 next X.
    std::string cmd = "\"" + (program.empty() ? kob::program_folder() + "kobclient.exe" : program) +
                      "\" \"" + dll + "\" " + std::to_string(delay_ms);
    if (!mode.empty())
        cmd += " " + mode;
    if (!arg.empty())
        cmd += " " + arg;
    return cmd;
}

client_steer::client_steer()
{
    ready_ = CreateSemaphoreA(NULL, 0, 64, REC_CLIENT_READY);
    done_ = CreateSemaphoreA(NULL, 0, 64, REC_CLIENT_DONE);
    // Manual reset: once set it stays set, so a client that starts waiting later passes straight
    // through.
    go_ = CreateEventA(NULL, TRUE, FALSE, REC_CLIENT_GO);
    unload_ = CreateEventA(NULL, TRUE, FALSE, REC_CLIENT_UNLOAD);
    // Clears what the calls above left, so the check below speaks of the mapping alone.
    SetLastError(0);
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  sizeof(calls::report), REC_CLIENT_REPORT);
    // Objects left by an earlier set would carry their state over.
    bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
    if (mapping_)
        report_ = (calls::report *)MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ok_ = fresh && ready_ && done_ && go_ && unload_ && report_;
    if (report_)
        memset(report_, 0, sizeof *report_);
}

client_steer::~client_steer()
{
    if (report_)
        UnmapViewOfFile(report_);
    for (HANDLE h : {ready_, done_, go_, unload_, mapping_})
        if (h)
            CloseHandle(h);
}

// Takes releases in 20 ms slices, looking at the processes only when a slice brings none. With n =
// 3, one release taken and one process alive, 1 + 1 < 3 fails without waiting for the timeout.
bool client_steer::wait_count(HANDLE semaphore, unsigned n, const std::vector<HANDLE> &processes,
                              uint32_t timeout_ms)
{
    double start = kob::now_ms();
    unsigned got = 0;
    while (got < n) {
        if (WaitForSingleObject(semaphore, 20) == WAIT_OBJECT_0) {
            got++;
            continue;
        }
        // A client releases before it ends: once the ended ones are counted,
        // whatever they released is in the semaphore already.
        unsigned alive = 0;
        for (HANDLE p : processes)
            if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT)
                alive++;
        while (got < n && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0)
            got++;
        if (got < n && got + alive < n)
            return false;   // too many ended without releasing it
        if (got < n && kob::now_ms() - start > timeout_ms)
            return false;
    }
    return true;
}

bool client_steer::wait_ready(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms)
{
    return wait_count(ready_, n, processes, timeout_ms);
}

bool client_steer::wait_done(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms)
{
    return wait_count(done_, n, processes, timeout_ms);
}

void client_steer::go()
{
    SetEvent(go_);
}

void client_steer::allow_unload()
{
    SetEvent(unload_);
}

// Needs a mapped view, so check ok() first, and call it after wait_done, when the client has
// finished writing.
calls::report client_steer::report() const
{
    calls::report r;
    memcpy(&r, report_, sizeof r);
    return r;
}

} // namespace harness
