// Takes the bus lock KOB32AccessMutex from a process of its own, the way
// another client would, and sets KOBTestLockTaken once it owns it.
//   lockholder hold MS    keep the lock MS milliseconds, then release it
//   lockholder abandon    exit while owning it (the lock is left abandoned)
// Exit code 0, or 2 when the lock does not exist, 3 when it is not obtained.
#include "recorder.h"
#include "kob/block.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, KOB_NAME_LOCK);
    if (!lock)
        return 2;
    DWORD got = WaitForSingleObject(lock, 10000);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED)
        return 3;
    HANDLE taken = OpenEventA(EVENT_MODIFY_STATE, FALSE, REC_LOCK_TAKEN);
    if (taken)
        SetEvent(taken);
    if (strcmp(argv[1], "abandon") == 0)
        ExitProcess(0);   // no release: the lock is abandoned
    Sleep(argc > 2 ? (DWORD)strtoul(argv[2], NULL, 10) : 0);
    ReleaseMutex(lock);
    return 0;
}
