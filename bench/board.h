// Shared memory between the benchmark and the client processes it starts:
// each child has a slot for what it measured, and one flag stops them all.
// A flag in shared memory, not an event, so that checking it costs no trip
// to the kernel (under Wine: to wineserver) inside the timed loop.
#ifndef KOB_BENCH_BOARD_H
#define KOB_BENCH_BOARD_H

#include <windows.h>
#include <stdint.h>

#define BENCH_BOARD_NAME "KOBBenchBoard"
#define BENCH_GO_NAME    "KOBBenchGo"

enum { BENCH_MAX_CLIENTS = 16 };

struct bench_slot {
    volatile LONG ready;        // library loaded, waiting for the start
    volatile LONG done;         // results below are final
    int64_t calls, failures;
    double seconds;             // from the start signal to the stop flag
    double load_ms, unload_ms;
    DWORD server_pid;           // a server this child's load started, or 0
    int32_t last_status;
};

struct bench_board {
    volatile LONG stop;
    bench_slot slot[BENCH_MAX_CLIENTS];
};

// Creates (parent) or opens (child) the board; NULL on failure.
static inline bench_board *board_map(bool create, HANDLE *mapping)
{
    if (create)
        *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                      sizeof(bench_board), BENCH_BOARD_NAME);
    else
        *mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, BENCH_BOARD_NAME);
    if (!*mapping)
        return nullptr;
    return (bench_board *)MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0);
}

#endif
