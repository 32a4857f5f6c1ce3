// Several clients calling at once, through the library and as the bare
// exchange in its two forms: 1 to 16 processes of one thread, and one
// process of 1 to 16 threads. Calls are counted over one window shared by
// every client of a phase, with the time of each call and, for the bare
// exchange, of each wait for the lock.
#include "kobbench.h"

#include "win32/process.h"

#include <string.h>

namespace {

const shape SHAPES[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}};
const int PROCESSES = BENCH_MAX_CLIENTS;
// The clients run freely this long before the window opens, so that none
// is still being woken when counting starts.
const double LEAD_IN_MS = 50;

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

struct phase_figures {
    double per_s, fairness, p50_ns, p99_ns, max_ns, max_lock_wait_ns;
    int64_t failures;
};

// The p-th fraction of every call counted in the first n slots.
double histogram_percentile(const bench_board *b, int n, double p)
{
    int64_t total = 0;
    for (int i = 0; i < n; i++)
        total += b->slot[i].calls;
    if (total == 0)
        return 0;
    int64_t want = (int64_t)(p * (double)(total - 1)), seen = 0;
    for (int k = 0; k < BENCH_BUCKETS; k++) {
        for (int i = 0; i < n; i++)
            seen += b->slot[i].latency[k];
        if (seen > want)
            return bench_bucket_ns(k);
    }
    return bench_bucket_ns(BENCH_BUCKETS - 1);
}

// One phase: the clients of shape s make Q4GetPosition exchanges of one
// kind as fast as they can; what ended inside the window is counted.
// The go events of every client thread: process 0 runs BENCH_MAX_CLIENTS
// threads, the others one each.
struct go_events {
    HANDLE of[BENCH_MAX_CLIENTS][BENCH_MAX_CLIENTS] = {};
    bool create()
    {
        bool ok = true;
        for (int p = 0; p < BENCH_MAX_CLIENTS; p++)
            for (int t = 0; t < (p == 0 ? BENCH_MAX_CLIENTS : 1); t++)
                ok = (of[p][t] = CreateEventA(NULL, FALSE, FALSE, bench_go_name(p, t).c_str())) && ok;
        return ok;
    }
    void wake(int processes, int threads)
    {
        for (int p = 0; p < processes; p++)
            for (int t = 0; t < threads; t++)
                SetEvent(of[p][t]);
    }
    ~go_events()
    {
        for (auto &row : of)
            for (HANDLE h : row)
                if (h)
                    CloseHandle(h);
    }
};

bool hammer_phase(const options &o, bench_board *board, go_events &go, shape s, bench_kind kind,
                  phase_figures *f)
{
    int clients = s.processes * s.threads;
    for (int i = 0; i < clients; i++) {
        bench_slot &slot = board->slot[i];
        slot.calls = slot.failures = 0;
        memset(slot.latency, 0, sizeof slot.latency);
        slot.max_ns = slot.max_lock_wait_ns = 0;
    }
    board->processes = s.processes;
    board->threads = s.threads;
    board->kind = kind;
    double start = kob::now_ms() + LEAD_IN_MS;
    board->window_start_ms = start;
    board->window_end_ms = start + o.window_seconds * 1000;
    MemoryBarrier();
    InterlockedIncrement(&board->phase);
    go.wake(s.processes, s.threads);
    Sleep((DWORD)(LEAD_IN_MS + o.window_seconds * 1000));
    if (!wait_until(30, phase_done, board, clients))
        return false;
    int64_t total = 0, slowest = INT64_MAX;
    *f = phase_figures();
    for (int i = 0; i < clients; i++) {
        const bench_slot &slot = board->slot[i];
        total += slot.calls;
        slowest = slot.calls < slowest ? slot.calls : slowest;
        f->failures += slot.failures;
        f->max_ns = slot.max_ns > f->max_ns ? slot.max_ns : f->max_ns;
        if (slot.max_lock_wait_ns > f->max_lock_wait_ns)
            f->max_lock_wait_ns = slot.max_lock_wait_ns;
    }
    f->per_s = (double)total / o.window_seconds;
    f->fairness = total ? (double)slowest * clients / (double)total : 0;
    f->p50_ns = histogram_percentile(board, clients, 0.5);
    f->p99_ns = histogram_percentile(board, clients, 0.99);
    return true;
}

// One client thread of a hammer process.
struct client_thread {
    bench_board *board;
    const kob::library *lib;
    const bare_link *link;
    bare_request q4;
    int process, index, device;
    HANDLE go;
};

// Times the call; the lock wait alone too, for the bare kinds.
int32_t timed_call(const client_thread &c, bench_kind kind, bare_buffers *buf, double *lock_ns)
{
    if (kind == KIND_LIBRARY) {
        *lock_ns = 0;
        return c.lib->Q4GetPosition(c.device, &buf->words[0]);
    }
    return bare_exchange(c.link, &c.q4, buf, kind == KIND_BARE_ONE_CALL, lock_ns);
}

DWORD WINAPI client_run(void *arg)
{
    client_thread &c = *(client_thread *)arg;
    bench_board *board = c.board;
    bare_buffers buf;
    for (;;) {
        WaitForSingleObject(c.go, INFINITE);
        LONG phase = board->phase;
        if (phase < 0)
            break;
        bench_slot &s = board->slot[c.process * board->threads + c.index];
        bench_kind kind = (bench_kind)board->kind;
        double start = board->window_start_ms, end = board->window_end_ms;
        for (;;) {
            double t0 = kob::now_ms();
            if (t0 >= end)
                break;
            double lock_ns;
            int32_t st = timed_call(c, kind, &buf, &lock_ns);
            double t1 = kob::now_ms();
            s.last_status = st;
            if (t1 < start || t1 >= end)
                continue;
            double ns = (t1 - t0) * 1e6;
            s.calls++;
            s.failures += st != 0;
            s.latency[bench_bucket(ns)]++;
            if (ns > s.max_ns)
                s.max_ns = ns;
            if (lock_ns > s.max_lock_wait_ns)
                s.max_lock_wait_ns = lock_ns;
        }
        MemoryBarrier();
        InterlockedExchange(&s.done_phase, phase);
    }
    return 0;
}

} // namespace

// The clients are started once and take part in every phase: process 0
// with 16 threads, the others with one. Rounds are the outer loop, and in
// each the three kinds of one shape run one after the other in an order
// turned every round, so that each ratio compares adjacent phases with
// neither kind always first; a shape's ratio is the median over the rounds.
std::vector<throughput_result> run_throughput(const options &o)
{
    const int kinds = sizeof SHAPES / sizeof SHAPES[0];
    std::vector<throughput_result> out;
    for (int k = 0; k < kinds; k++)
        out.push_back(throughput_result{SHAPES[k], {}, {}, {}});
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    if (!board)
        return out;
    memset((void *)board, 0, sizeof *board);
    go_events go;
    bool go_ok = go.create();
    std::vector<HANDLE> procs;
    for (int i = 0; i < PROCESSES; i++) {
        std::string args = "hammer " + std::to_string(i) + " " + std::to_string(o.device) + " --threads " +
                           std::to_string(i == 0 ? BENCH_MAX_CLIENTS : 1);
        if (HANDLE h = spawn_self(args))
            procs.push_back(h);
    }
    bool started = go_ok && (int)procs.size() == PROCESSES && wait_until(60, all_ready, board, PROCESSES);
    std::vector<double> rates[kinds][BENCH_KINDS], fair[kinds][BENCH_KINDS], p50[kinds][BENCH_KINDS],
        p99[kinds][BENCH_KINDS], ratio_one_call[kinds], ratio_bare[kinds];
    for (int round = 0; started && round < o.hammer_rounds; round++)
        for (int k = 0; k < kinds; k++) {
            double per_s[BENCH_KINDS] = {};
            for (int j = 0; j < BENCH_KINDS; j++) {
                bench_kind kind = (bench_kind)((j + round + k) % BENCH_KINDS);
                throughput_side &side = out[k].kind[kind];
                phase_figures f;
                if (!hammer_phase(o, board, go, SHAPES[k], kind, &f)) {
                    side.incomplete++;
                    continue;
                }
                per_s[kind] = f.per_s;
                rates[k][kind].push_back(f.per_s);
                fair[k][kind].push_back(f.fairness);
                p50[k][kind].push_back(f.p50_ns);
                p99[k][kind].push_back(f.p99_ns);
                side.max_ns = f.max_ns > side.max_ns ? f.max_ns : side.max_ns;
                if (f.max_lock_wait_ns > side.max_lock_wait_ns)
                    side.max_lock_wait_ns = f.max_lock_wait_ns;
                side.failures += f.failures;
            }
            if (per_s[KIND_LIBRARY] > 0 && per_s[KIND_BARE_ONE_CALL] > 0)
                ratio_one_call[k].push_back(per_s[KIND_LIBRARY] / per_s[KIND_BARE_ONE_CALL]);
            if (per_s[KIND_LIBRARY] > 0 && per_s[KIND_BARE] > 0)
                ratio_bare[k].push_back(per_s[KIND_LIBRARY] / per_s[KIND_BARE]);
        }
    InterlockedExchange(&board->phase, -1);
    go.wake(BENCH_MAX_CLIENTS, 1);
    go.wake(1, BENCH_MAX_CLIENTS);
    for (HANDLE h : procs)
        kob::wait_exit_code(h, 60000);
    for (int k = 0; k < kinds; k++) {
        for (int kind = 0; kind < BENCH_KINDS; kind++) {
            throughput_side &side = out[k].kind[kind];
            side.calls_per_s = summarise(rates[k][kind]);
            side.fairness = summarise(fair[k][kind]);
            side.p50_ns = summarise(p50[k][kind]);
            side.p99_ns = summarise(p99[k][kind]);
            if (!started)
                side.incomplete = o.hammer_rounds;
        }
        out[k].ratio_one_call = summarise(ratio_one_call[k]);
        out[k].ratio_bare = summarise(ratio_bare[k]);
    }
    UnmapViewOfFile(board);
    CloseHandle(mapping);
    return out;
}

// A throughput client process: loads the library (so it is registered,
// whichever way it then calls), then runs its threads through the phases
// they take part in.
int hammer_main(int process, int device, int threads)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    kob::library lib;
    bare_link link;
    if (!board || process < 0 || process >= BENCH_MAX_CLIENTS ||
        kob::load_library(library_path(), &lib, nullptr) != kob::LOAD_OK || !bare_open(&link))
        return 2;
    std::vector<client_thread> clients(threads);
    std::vector<HANDLE> running;
    for (int t = 0; t < threads; t++) {
        HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, bench_go_name(process, t).c_str());
        if (!go)
            break;
        clients[t] = client_thread{board, &lib, &link, bare_request_for(*kob::export_named("Q4GetPosition"), device),
                                   process, t, device, go};
        if (HANDLE h = CreateThread(NULL, 0, client_run, &clients[t], 0, NULL))
            running.push_back(h);
    }
    if ((int)running.size() == threads)
        board->slot[process].ready = 1;
    for (HANDLE h : running) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    for (const client_thread &c : clients)
        if (c.go)
            CloseHandle(c.go);
    bare_close(&link);
    kob::unload_library(&lib);
    return 0;
}
