// Shared memory between the benchmark and the client processes it starts:
// each child has a slot for what it measured, and one flag stops them all.
// A flag in shared memory, not an event, so that checking it costs no trip
// to the kernel (under Wine: to wineserver) inside the timed loop.
#ifndef KOB_BENCH_BOARD_H
#define KOB_BENCH_BOARD_H

#include <windows.h>
#include <stdint.h>

#define BENCH_BOARD_NAME "KOBBenchBoard"
// Two manual-reset events, one for odd and one for even phases, so that a
// client waits for the next phase blocked, never polling: polling costs a
// trip to wineserver each time and would slow the clients being measured.
#define BENCH_PHASE_EVEN "KOBBenchPhase0"
#define BENCH_PHASE_ODD  "KOBBenchPhase1"

enum { BENCH_MAX_CLIENTS = 16 };

struct bench_slot {
    volatile LONG ready;        // library loaded, waiting for phases
    volatile LONG done_phase;   // last phase whose results below are final
    int64_t calls, failures;
    double seconds;             // from seeing the phase to seeing the stop flag
    double load_ms, unload_ms;
    DWORD server_pid;           // a server this child's load started, or 0
    int32_t last_status;
};

// The throughput clients run phases: the parent sets the phase's process
// count and kind, then increments phase; clients with a slot below the
// count call until stop, report, and wait for the next phase.
struct bench_board {
    volatile LONG phase;        // 0: not started; -1: quit
    volatile LONG active;       // clients taking part in this phase
    volatile LONG bare;         // 1: bare exchange, 0: through the library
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
