// The core's own cost per call, natively, with the OS test double in place
// of Win32: what the library adds on top of the operating system, without
// the operating system. Every benchmark also counts, during its timed loop,
// the heap allocations made (the library must make none) and the calls
// through the OS seam, which the double counts one each (a signal-and-wait
// is one call): the system calls each exchange costs on the real system.
#include "os_double.h"
#include "kob/block.h"
#include "link/link.h"
#include "os/os.h"
#include "KOBDrv32.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// --- allocation hook -------------------------------------------------------
// Every heap allocation of the process goes through malloc (operator new
// included), so replacing malloc and its siblings counts them all. The
// sanitizers bring their own allocator; there the count is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define KOB_BENCH_COUNTS_ALLOCATIONS 0
#else
#define KOB_BENCH_COUNTS_ALLOCATIONS 1
#endif

static long allocations;

#if KOB_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n)
{
    allocations++;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    allocations++;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    allocations++;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

void *const MODULE = (void *)0x10000000;

// The simulated server: success and eight reply words, or the echo of the
// raw command bytes for the raw command codes.
void answer(unsigned char *block)
{
    int32_t code = kob_block_word(block, KOB_OFF_CODE);
    kob_block_set_word(block, KOB_OFF_CODE, 0);
    for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
        kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, code + i);
    if (code == 13 || code == 14)
        memcpy(block + KOB_OFF_RAW_REPLY, block + KOB_OFF_RAW_REQUEST, KOB_RAW_REQUEST_BYTES);
}

void attach()
{
    dbl::reset();
    dbl::s.record_calls = false;
    dbl::s.scramble_on_release = false;
    dbl::s.on_request = answer;
    link_attach(MODULE);
}

// Runs the timed loop and reports allocations and OS calls per call beside
// the time.
template <class F> void measure(benchmark::State &state, F call)
{
    long before = allocations, os_before = dbl::s.os_calls;
    for (auto _ : state)
        call();
    long made = allocations - before, os_calls = dbl::s.os_calls - os_before;
    if (KOB_BENCH_COUNTS_ALLOCATIONS)
        state.counters["allocs_per_call"] =
            benchmark::Counter((double)made, benchmark::Counter::kAvgIterations);
    state.counters["os_calls_per_call"] =
        benchmark::Counter((double)os_calls, benchmark::Counter::kAvgIterations);
}

// The floors of the native figures: a Q4GetPosition exchange made straight
// through the seam, with no table, no classification, no owed-reply record.
// bare_exchange signals and waits in two calls (SetEvent, then the wait),
// bare_signal_and_wait in one, as the library does.
template <bool one_call> void bare_q4(benchmark::State &state)
{
    int32_t position = 0;
    measure(state, [&] {
        os_wait(link_state.lock, KOB_WAIT_LOCK_MS);
        kob_block_set_word(link_state.block, KOB_OFF_CODE, 28);
        kob_block_set_word(link_state.block, KOB_OFF_WORD4, 1);
        uint32_t got;
        if (one_call) {
            got = os_signal_and_wait(link_state.request, link_state.acknowledge, KOB_WAIT_ACK_MS);
        } else {
            os_set_event(link_state.request);
            got = os_wait(link_state.acknowledge, KOB_WAIT_ACK_MS);
        }
        if (got == OS_WAIT_OBJECT_0)
            position = kob_block_word(link_state.block, KOB_OFF_WORD8);
        os_release_mutex(link_state.lock);
        benchmark::DoNotOptimize(position);
    });
}

void BM_bare_exchange(benchmark::State &state)
{
    bare_q4<false>(state);
}

void BM_bare_signal_and_wait(benchmark::State &state)
{
    bare_q4<true>(state);
}

void BM_Q4GetPosition(benchmark::State &state)
{
    int32_t position;
    measure(state, [&] {
        benchmark::DoNotOptimize(Q4GetPosition(1, &position));
    });
}

void BM_NQ7GetAllPositions(benchmark::State &state)
{
    int32_t p[4];
    measure(state, [&] {
        benchmark::DoNotOptimize(NQ7GetAllPositions(5, &p[0], &p[1], &p[2], &p[3]));
    });
}

void BM_GetAllDeviceInfo(benchmark::State &state)
{
    int32_t i[8];
    measure(state, [&] {
        benchmark::DoNotOptimize(
            GetAllDeviceInfo(1, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7]));
    });
}

void BM_Mcommand_120_140(benchmark::State &state)
{
    unsigned char command[120], reply[140];
    memset(command, 7, sizeof command);
    measure(state, [&] {
        benchmark::DoNotOptimize(Mcommand(command, 120, reply, 140));
        benchmark::ClobberMemory();
    });
}

void BM_GetLastErrorText(benchmark::State &state)
{
    unsigned char big[121] = {};
    Mcommand(big, 121, big, 0);   // leaves a message, sends nothing
    char text[512];
    measure(state, [&] {
        benchmark::DoNotOptimize(GetLastErrorText(text));
        benchmark::ClobberMemory();
    });
}

BENCHMARK(BM_bare_exchange);
BENCHMARK(BM_bare_signal_and_wait);
BENCHMARK(BM_Q4GetPosition);
BENCHMARK(BM_NQ7GetAllPositions);
BENCHMARK(BM_GetAllDeviceInfo);
BENCHMARK(BM_Mcommand_120_140);
BENCHMARK(BM_GetLastErrorText);

// The hook counts what it should: one malloc and one operator new.
bool hook_works()
{
    long before = allocations;
    void *p = malloc(16);
    benchmark::DoNotOptimize(p);
    free(p);
    int *q = new int(1);
    benchmark::DoNotOptimize(q);
    delete q;
    return allocations - before == 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (KOB_BENCH_COUNTS_ALLOCATIONS && !hook_works()) {
        fprintf(stderr, "kob_native_bench: the allocation hook counts nothing\n");
        return 1;
    }
    attach();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    link_detach(MODULE);
    return 0;
}
