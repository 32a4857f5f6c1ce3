// Several client processes calling at once, through the library and bare:
// total calls per second, how it scales with the number of processes, and
// fairness.
#include "kobbench.h"

#include "board.h"
#include "win32/process.h"

#include <string.h>

namespace {

HANDLE spawn_self(const std::string &args)
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    return kob::spawn(std::string("\"") + path + "\" " + args);
}

bool wait_until(double limit_s, bool (*ready)(const bench_board *, int), const bench_board *b, int arg)
{
    for (double t0 = seconds_now(); seconds_now() - t0 < limit_s; Sleep(1))
        if (ready(b, arg))
            return true;
    return false;
}

bool all_ready(const bench_board *b, int n)
{
    for (int i = 0; i < n; i++)
        if (!b->slot[i].ready)
            return false;
    return true;
}

bool phase_done(const bench_board *b, int n)
{
    for (int i = 0; i < n; i++)
        if (b->slot[i].done_phase != b->phase)
            return false;
    return true;
}

// One phase: the first `clients` processes make Q4GetPosition exchanges as
// fast as they can until the stop flag, through the library or bare.
bool hammer_phase(const options &o, bench_board *board, HANDLE const phase_event[2], int clients,
                  bool bare, double *per_s, double *fairness, int64_t *failures)
{
    board->active = clients;
    board->bare = bare;
    board->stop = 0;
    LONG phase = InterlockedIncrement(&board->phase);
    ResetEvent(phase_event[(phase + 1) % 2]);
    SetEvent(phase_event[phase % 2]);
    Sleep((DWORD)(o.hammer_seconds * 1000));
    InterlockedExchange(&board->stop, 1);
    if (!wait_until(30, phase_done, board, clients))
        return false;
    int64_t total = 0, slowest = INT64_MAX;
    double rate = 0;
    *failures = 0;
    for (int i = 0; i < clients; i++) {
        const bench_slot &s = board->slot[i];
        if (s.seconds <= 0)
            return false;
        total += s.calls;
        slowest = s.calls < slowest ? s.calls : slowest;
        rate += (double)s.calls / s.seconds;
        *failures += s.failures;
    }
    *per_s = rate;
    *fairness = total ? (double)slowest * clients / (double)total : 0;
    return true;
}

} // namespace

// The eight client processes are started once and take part in every
// phase; rounds are the outer loop, so each round measures every process
// count close together in time, and a count's scaling is the median over
// the rounds of its rate over the same round's one-process rate.
std::vector<throughput_result> run_throughput(const options &o)
{
    const int counts[] = {1, 2, 4, 8};
    const int kinds = sizeof counts / sizeof counts[0], most = 8;
    std::vector<throughput_result> out;
    for (int k = 0; k < kinds; k++)
        out.push_back(throughput_result{counts[k], {}, {}});
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    if (!board)
        return out;
    memset((void *)board, 0, sizeof *board);
    HANDLE phase_event[2] = {CreateEventA(NULL, TRUE, FALSE, BENCH_PHASE_EVEN),
                             CreateEventA(NULL, TRUE, FALSE, BENCH_PHASE_ODD)};
    std::vector<HANDLE> procs;
    for (int i = 0; i < most; i++) {
        HANDLE h = spawn_self("hammer " + std::to_string(i) + " " + std::to_string(o.device));
        if (h)
            procs.push_back(h);
    }
    bool started = (int)procs.size() == most && wait_until(60, all_ready, board, most);
    std::vector<double> rates[kinds][2], fair[kinds][2], scaling[kinds][2];
    for (int round = 0; started && round < o.hammer_rounds; round++) {
        double one[2] = {0, 0};
        for (int k = 0; k < kinds; k++)
            for (int bare = 0; bare < 2; bare++) {
                throughput_side &side = bare ? out[k].bare : out[k].lib;
                double per_s, fairness;
                int64_t failures;
                if (!hammer_phase(o, board, phase_event, counts[k], bare, &per_s, &fairness, &failures)) {
                    side.incomplete++;
                    continue;
                }
                if (k == 0)
                    one[bare] = per_s;
                rates[k][bare].push_back(per_s);
                fair[k][bare].push_back(fairness);
                if (one[bare] > 0)
                    scaling[k][bare].push_back(per_s / one[bare]);
                side.failures += failures;
            }
    }
    InterlockedExchange(&board->phase, -1);
    SetEvent(phase_event[0]);
    SetEvent(phase_event[1]);
    for (HANDLE h : procs)
        kob::wait_exit_code(h, 60000);
    CloseHandle(phase_event[0]);
    CloseHandle(phase_event[1]);
    for (int k = 0; k < kinds; k++)
        for (int bare = 0; bare < 2; bare++) {
            throughput_side &side = bare ? out[k].bare : out[k].lib;
            side.calls_per_s = summarise(rates[k][bare]);
            side.fairness = summarise(fair[k][bare]);
            side.scaling = summarise(scaling[k][bare]);
            if (!started)
                side.incomplete = o.hammer_rounds;
        }
    UnmapViewOfFile(board);
    CloseHandle(mapping);
    return out;
}

// A throughput client: loads the library (so it is registered, whichever
// way it then calls), then runs the phases it takes part in.
int hammer_main(int slot, int device)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    HANDLE phase_event[2] = {OpenEventA(SYNCHRONIZE, FALSE, BENCH_PHASE_EVEN),
                             OpenEventA(SYNCHRONIZE, FALSE, BENCH_PHASE_ODD)};
    kob::library lib;
    bare_link link;
    if (!board || !phase_event[0] || !phase_event[1] || slot < 0 || slot >= BENCH_MAX_CLIENTS ||
        kob::load_library(library_path(), &lib, nullptr) != kob::LOAD_OK || !bare_open(&link))
        return 2;
    const bare_request q4 = bare_request_for(*kob::export_named("Q4GetPosition"), device);
    bare_buffers buf;
    bench_slot &s = board->slot[slot];
    s.ready = 1;
    for (LONG next = 1;; next++) {
        WaitForSingleObject(phase_event[next % 2], INFINITE);
        LONG phase = board->phase;
        if (phase < 0)
            break;
        if (slot >= board->active)
            continue;
        bool bare = board->bare != 0;
        double t0 = seconds_now();
        int64_t calls = 0, failures = 0;
        while (!board->stop) {
            int32_t st = bare ? bare_exchange(&link, &q4, &buf, false)
                              : lib.Q4GetPosition(device, &buf.words[0]);
            calls++;
            failures += st != 0;
            s.last_status = st;
        }
        s.seconds = seconds_now() - t0;
        s.calls = calls;
        s.failures = failures;
        InterlockedExchange(&s.done_phase, phase);
    }
    bare_close(&link);
    kob::unload_library(&lib);
    return 0;
}
