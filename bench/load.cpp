// Load time: a fresh process loads and unloads the library once, with the
// server already running, or cold (the load starts the simulator).
#include "kobbench.h"

#include "board.h"
#include "win32/process.h"

#include <tlhelp32.h>
#include <string.h>

namespace {

// The server that this process's load started. No server ran before a cold
// load, so it is the one KOBSrv32.EXE there is: a child of this process, or
// the copy the simulator detached into when this process's output was a
// pipe (`make bench 2>&1 | tee`), whose parent has already ended.
DWORD started_server_pid()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 e = {};
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId(), found = 0;
    for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
        if (_stricmp(e.szExeFile, KOB_SERVER_PROGRAM) == 0 && (!found || e.th32ParentProcessID == self))
            found = e.th32ProcessID;
    CloseHandle(snap);
    return found;
}

} // namespace

// Times the plain LoadLibrary and FreeLibrary, nothing bound: the figure is
// the library's own load and unload step (attach, register; unregister,
// detach).
int loadonce_main(int slot)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    if (!board || slot < 0 || slot >= BENCH_MAX_CLIENTS)
        return 2;
    bench_slot &s = board->slot[slot];
    std::string path = library_path();
    double t0 = seconds_now();
    HMODULE m = LoadLibraryA(path.c_str());
    double t1 = seconds_now();
    if (!m)
        return 3;
    s.server_pid = started_server_pid();
    double t2 = seconds_now();
    FreeLibrary(m);
    double t3 = seconds_now();
    s.load_ms = (t1 - t0) * 1e3;
    s.unload_ms = (t3 - t2) * 1e3;
    s.done_phase = 1;
    return 0;
}

// Each round is a fresh process that loads and unloads the library once.
// cold: no server runs before the load; the one the load started is ended
// afterwards, by its process id, so the next round is cold again.
load_result run_load(const options &o, bool cold)
{
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    load_result r;
    if (!board) {
        r.failed = o.load_rounds;
        return r;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    std::vector<double> load, unload;
    for (int round = 0; round < o.load_rounds; round++) {
        memset((void *)board, 0, sizeof *board);
        int code = kob::run(std::string("\"") + self + "\" loadonce 0");
        const bench_slot &s = board->slot[0];
        if (cold && s.server_pid)
            server_end_pid(kob::program_folder(), s.server_pid);
        if (code != 0 || s.done_phase != 1 || (cold && !s.server_pid)) {
            r.failed++;
            continue;
        }
        load.push_back(s.load_ms);
        unload.push_back(s.unload_ms);
    }
    r.load_ms = summarise(load);
    r.unload_ms = summarise(unload);
    UnmapViewOfFile(board);
    CloseHandle(mapping);
    return r;
}
