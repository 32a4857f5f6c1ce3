// A second client process: loads the library from the given path, after an
// optional delay, optionally makes calls, and unloads it again.
//   kobclient DLL [DELAY_MS] [MODE [ARG]]
// Modes:
//   (none)       load and unload
//   call         one Q4GetPosition(0, ...); the exit code is its status
//   closed       as none; a failed load exits 101 instead of 100 when the
//                started signal still exists (then only this process's
//                failed load can hold it)
//   gate         releases REC_CLIENT_READY, waits for REC_CLIENT_GO, then
//                loads; releases REC_CLIENT_DONE after the load (loaded or
//                not); when REC_CLIENT_UNLOAD exists, waits for it before
//                unloading
//   next NAME    loads, releases REC_CLIENT_READY, waits for REC_CLIENT_GO,
//                makes the call NAME of client_calls.h, writes its outcome
//                into REC_CLIENT_REPORT, releases REC_CLIENT_DONE and, like
//                gate, waits for REC_CLIENT_UNLOAD before unloading
//   retry        as next, with calls::retry_until_answered
//   no_ui        as none; exits 96 when the window system (USER32) is
//                loaded after the load, 95 when it was loaded before it
// The objects of gate, next and retry are created by the test (recorder.h).
// The program itself never uses the window system. Built once more as
// kobclient_gui (KOBCLIENT_GUI): a GUI program, which has the window system
// loaded from its start, as every such program has.
// Exit code: 100 when the load failed (or an export is missing); 97 when
// an object of the test is missing or a wait for it ran out; otherwise 0
// (call: the status).
#include "KOBDrv32.h"
#include "kob/block.h"
#include "client_calls.h"
#include "recorder.h"
#include "win32/library.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

namespace {

const DWORD STEER_WAIT_MS = 60000;   // a test that has gone away ends the client

bool release(const char *semaphore)
{
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, semaphore);
    bool ok = h && ReleaseSemaphore(h, 1, NULL);
    if (h)
        CloseHandle(h);
    return ok;
}

// Waits for a manual-reset event of the test; missing_ok: no such event
// means no wait.
bool wait_for(const char *event, bool missing_ok = false)
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, event);
    if (!h)
        return missing_ok;
    bool ok = WaitForSingleObject(h, STEER_WAIT_MS) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
}

bool write_report(const calls::report &rep)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, REC_CLIENT_REPORT);
    void *view = m ? MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, sizeof rep) : NULL;
    if (view) {
        memcpy(view, &rep, sizeof rep);
        UnmapViewOfFile(view);
    }
    if (m)
        CloseHandle(m);
    return view != NULL;
}

int gated_load(const char *dll)
{
    if (!release(REC_CLIENT_READY) || !wait_for(REC_CLIENT_GO))
        return 97;
    kob::library lib;
    kob::load_result loaded = kob::load_library(dll, &lib, NULL);
    release(REC_CLIENT_DONE);
    if (loaded != kob::LOAD_OK)
        return 100;
    bool waited = wait_for(REC_CLIENT_UNLOAD, true);
    kob::unload_library(&lib);
    return waited ? 0 : 97;
}

// next and retry: loaded first, then released.
int calls_after_release(const kob::library &lib, const char *mode, const char *arg)
{
    static calls::report rep;   // large: kept off the stack
    memset(&rep, 0, sizeof rep);
    const calls::next_call *c = strcmp(mode, "next") == 0 ? calls::find_next_call(arg) : NULL;
    if (strcmp(mode, "next") == 0 && !c)
        return 98;
    if (!release(REC_CLIENT_READY) || !wait_for(REC_CLIENT_GO))
        return 97;
    if (c) {
        calls::run(lib, c->call, rep.calls[0]);
        rep.count = 1;
    } else {
        calls::retry_until_answered(lib, rep, 10000);
    }
    bool written = write_report(rep);
    release(REC_CLIENT_DONE);
    bool waited = wait_for(REC_CLIENT_UNLOAD, true);
    return written && waited ? 0 : 97;
}

bool window_system_loaded()
{
    return GetModuleHandleA("user32.dll") != NULL;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef KOBCLIENT_GUI
    // A call of the window system, so that it is imported and loaded.
    if (!GetDesktopWindow())
        return 99;
#endif
    if (argc < 2)
        return 99;
    if (argc > 2)
        Sleep((DWORD)strtoul(argv[2], NULL, 10));
    const char *mode = argc > 3 ? argv[3] : "";
    const char *arg = argc > 4 ? argv[4] : "";
    if (strcmp(mode, "gate") == 0)
        return gated_load(argv[1]);

    bool ui_before = window_system_loaded();
    kob::library lib;
    if (kob::load_library(argv[1], &lib, NULL) != kob::LOAD_OK) {
        bool check = strcmp(mode, "closed") == 0;
        return check && OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED) ? 101 : 100;
    }
    int32_t status = 0;
    if (strcmp(mode, "call") == 0) {
        int32_t position = 0;
        status = lib.Q4GetPosition(0, &position);
    } else if (strcmp(mode, "next") == 0 || strcmp(mode, "retry") == 0) {
        status = calls_after_release(lib, mode, arg);
    } else if (strcmp(mode, "no_ui") == 0) {
        status = ui_before ? 95 : window_system_loaded() ? 96 : 0;
    }
    kob::unload_library(&lib);
    return (int)status;
}
