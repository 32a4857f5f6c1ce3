// Shared memory between the benchmark and the client processes it starts:
// each client (a process, or a thread of one) has a slot for what it
// measured, and the phase's time window is set here for all of them.
// Flags and times in shared memory, not events, so that checking them costs
// no trip to the kernel (under Wine: to wineserver) inside the timed loop.
#ifndef KOB_BENCH_BOARD_H
#define KOB_BENCH_BOARD_H

#include <windows.h>
#include <math.h>
#include <stdint.h>

#define BENCH_BOARD_NAME "KOBBenchBoard"
// One auto-reset event per client thread (this prefix, then "PROCESS.THREAD"),
// set for the clients of a phase: a client waits for its next phase blocked,
// never polling (each poll would be a trip to wineserver and slow the
// clients being measured), and a client that takes no part is not woken.
#define BENCH_GO_PREFIX "KOBBenchGo."

#include <string>

static inline std::string bench_go_name(int process, int thread)
{
    return BENCH_GO_PREFIX + std::to_string(process) + "." + std::to_string(thread);
}

enum { BENCH_MAX_CLIENTS = 16 };

// Call times in buckets of a sixteenth of a power of two (4.4% wide), from
// 1 ns to about 18 minutes: percentiles to within that width, with the
// exact longest time kept beside them.
enum { BENCH_BUCKETS_PER_OCTAVE = 16, BENCH_BUCKETS = 40 * BENCH_BUCKETS_PER_OCTAVE };

static inline int bench_bucket(double ns)
{
    if (ns < 1)
        return 0;
    int b = (int)(log2(ns) * BENCH_BUCKETS_PER_OCTAVE);
    return b < BENCH_BUCKETS ? b : BENCH_BUCKETS - 1;
}

// The middle of a bucket, in ns.
static inline double bench_bucket_ns(int b)
{
    return exp2((b + 0.5) / BENCH_BUCKETS_PER_OCTAVE);
}

// The three ways a client makes its requests. ORDER: the report's columns.
enum bench_kind { KIND_LIBRARY, KIND_BARE_ONE_CALL, KIND_BARE, BENCH_KINDS };

struct bench_slot {
    volatile LONG ready;        // set up (library loaded), waiting for phases
    volatile LONG done_phase;   // last phase whose results below are final
    // Calls that ended inside the phase's window.
    int64_t calls, failures;
    uint32_t latency[BENCH_BUCKETS];
    double max_ns;              // the longest of those calls
    double max_lock_wait_ns;    // the longest wait for the lock (bare kinds only)
    // The load-time runs.
    double load_ms, unload_ms;
    DWORD server_pid;           // a server this client's load started, or 0
    int32_t last_status;
};

// The throughput clients run phases: the parent sets the phase's shape and
// kind and its window, increments phase and wakes the first `threads`
// threads of the first `processes` processes (slot: process * threads +
// thread), which call until the window has ended, count what ended inside
// it, report and wait to be woken again. phase -1 (every client woken):
// quit.
struct bench_board {
    volatile LONG phase;        // 0: not started; -1: quit
    volatile LONG processes;    // processes taking part in this phase
    volatile LONG threads;      // threads in each of them
    volatile LONG kind;         // bench_kind
    // The window, on kob::now_ms()'s clock (shared by every process).
    volatile double window_start_ms, window_end_ms;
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
