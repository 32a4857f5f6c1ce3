// The server's identity in the exchange record (pid, created_lo,
// created_hi): how a server writes its own, and how a client or tool tells
// from it that the server has ended. Windows programs only.
#ifndef KOB_PROTOCOL_SERVER_IDENTITY_H
#define KOB_PROTOCOL_SERVER_IDENTITY_H

#include <windows.h>
#include <stdint.h>

// This process: its id and its creation time (a FILETIME). The time tells a
// process apart from a later one that was given the same id.
static inline void kob_own_identity(uint32_t *pid, uint32_t *created_lo, uint32_t *created_hi)
{
    FILETIME created = {}, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    *pid = GetCurrentProcessId();
    *created_lo = created.dwLowDateTime;
    *created_hi = created.dwHighDateTime;
}

// true only on definitive evidence that the process `pid`, created at the
// FILETIME (created_lo, created_hi), has ended: no process has that id
// (OpenProcess fails with ERROR_INVALID_PARAMETER), the one that has it was
// created at another time (the id was reused), or it has exited. Any other
// failure, access denied among them, counts as alive.
static inline bool kob_process_gone(uint32_t pid, uint32_t created_lo, uint32_t created_hi)
{
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    FILETIME created, exited, kernel, user;
    bool gone = false;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user))
        gone = created.dwLowDateTime != created_lo || created.dwHighDateTime != created_hi;
    if (!gone)
        gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

#endif
