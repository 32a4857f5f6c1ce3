// kobload.exe: the load time from a program without the C runtime of its
// own (built without the start-up code and standard libraries; it imports
// KERNEL32 alone), so that what the library's load brings in is all counted:
// the C runtime the library imports included. Run by kobbench's load-time
// part: loads and unloads the library beside it once and writes the two
// times into slot 0 of the board, like kobbench loadonce.
#include "board.h"

#include <windows.h>

namespace {

double now_ms()
{
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

// The library's path: this program's folder and the library's name.
bool library_path(char *path, DWORD size)
{
    static const char name[] = "KOBDrv32.dll";
    DWORD n = GetModuleFileNameA(NULL, path, size);
    if (n == 0 || n >= size)
        return false;
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/')
        n--;
    if (n + sizeof name > size)
        return false;
    for (DWORD i = 0; i < sizeof name; i++)
        path[n + i] = name[i];
    return true;
}

UINT probe()
{
    char path[MAX_PATH];
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, BENCH_BOARD_NAME);
    bench_board *board = mapping ? (bench_board *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : NULL;
    if (!board || !library_path(path, sizeof path))
        return 2;
    bench_slot &s = board->slot[0];
    double t0 = now_ms();
    HMODULE m = LoadLibraryA(path);
    double t1 = now_ms();
    if (!m)
        return 3;
    FreeLibrary(m);
    double t2 = now_ms();
    s.load_ms = t1 - t0;
    s.unload_ms = t2 - t1;
    s.done_phase = 1;
    return 0;
}

} // namespace

extern "C" void __stdcall probe_start(void)
{
    ExitProcess(probe());
}
