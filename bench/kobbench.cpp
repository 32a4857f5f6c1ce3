// kobbench: what the library adds to the exchange the operating system
// already makes. Every figure is measured in the same run as its floor, the
// bare exchange with raw Win32 calls against the same server, because
// absolute times under Wine are noisy and its waits cost far more than on
// Windows.
//
//   kobbench run [--out FILE] [--server PROGRAM] [--rounds N] [--quick] ...
//   kobbench hammer SLOT DEVICE   (client process of the throughput runs)
//   kobbench loadonce SLOT        (client process of the load-time runs)
#include "bare_exchange.h"
#include "board.h"
#include "lib_api.h"
#include "server.h"
#include "stats.h"

#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

double qpc_seconds()
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)freq.QuadPart;
}

std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string dll_path() { return exe_dir() + "KOBDrv32.dll"; }

struct options {
    std::string out;
    std::string server;           // default: the simulator, else benchsrv.exe
    int rounds = 30;
    int calls = 100;              // exchanges per round and variant
    int load_rounds = 8;
    double hammer_seconds = 0.5;
    int hammer_rounds = 6;
    int device = 1;               // Q4 device for the exchanges
    int nq7_device = 5;
    int info_device = 1;
    int mcommand_byte = 1;        // fills the 120 command bytes
};

// --- latency: the library against the bare exchange ------------------------

struct case_result {
    std::string name;
    spread bare, bare_reset, lib;
    spread ratio, ratio_reset;    // library / bare, library / bare with reset
    double lib_mean, bare_mean;   // means over every timed call: the tail shows here
    int32_t lib_status, bare_status;
};

// One exported call and the bare exchange that makes the same request.
struct latency_case {
    const char *name;
    bare_request request;
    int32_t (*call)(const lib_api &, bare_buffers *);
};

// Devices the calls address; set once from the options.
int g_device = 1, g_nq7_device = 1, g_info_device = 1;

int32_t call_q4(const lib_api &a, bare_buffers *b) { return a.Q4GetPosition(g_device, &b->words[0]); }

int32_t call_nq7(const lib_api &a, bare_buffers *b)
{
    return a.NQ7GetAllPositions(g_nq7_device, &b->words[0], &b->words[1], &b->words[2], &b->words[3]);
}

int32_t call_info(const lib_api &a, bare_buffers *b)
{
    int32_t *w = b->words;
    return a.GetAllDeviceInfo(g_info_device, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]);
}

int32_t call_mcommand(const lib_api &a, bare_buffers *b)
{
    return a.Mcommand(b->command, KOB_RAW_REQUEST_BYTES, b->reply, KOB_RAW_REPLY_BYTES);
}

std::vector<latency_case> latency_cases(const options &o)
{
    const DWORD L = KOB_WAIT_LOCK_MS, A = KOB_WAIT_ACK_MS;
    std::vector<latency_case> cases = {
        {"Q4GetPosition", {28, true, false, o.device, 0, 0, 1, 0, L, A}, call_q4},
        {"NQ7GetAllPositions", {100, true, false, o.nq7_device, 0, 0, 4, 0, L, A}, call_nq7},
        {"GetAllDeviceInfo", {16, true, false, o.info_device, 0, 0, 8, 0, L, A}, call_info},
        {"Mcommand 120/140",
         {13, true, true, KOB_RAW_REQUEST_BYTES, KOB_RAW_REPLY_BYTES, KOB_RAW_REQUEST_BYTES, 0,
          KOB_RAW_REPLY_BYTES, KOB_WAIT_LOCK_RAW_MS, KOB_WAIT_ACK_MCOMMAND_MS},
         call_mcommand},
    };
    return cases;
}

// The three ways of making one request, timed one call at a time.
enum variant { BARE, BARE_RESET, LIBRARY, VARIANTS };

double time_one(variant v, const lib_api &a, const bare_link &l, const latency_case &c,
                bare_buffers *b, int32_t *status)
{
    double t0 = qpc_seconds();
    if (v == LIBRARY)
        *status = c.call(a, b);
    else
        *status = bare_exchange(&l, &c.request, b, v == BARE_RESET);
    return (qpc_seconds() - t0) * 1e9;
}

// Each round interleaves the three variants call by call, rotating their
// order, so that whatever else the machine does hits all three alike; a
// round's figure for a variant is the median of its calls in that round.
std::vector<case_result> run_latency(const options &o, const lib_api &api, const bare_link &l)
{
    std::vector<latency_case> cases = latency_cases(o);
    bare_buffers buf;
    memset(buf.command, o.mcommand_byte, sizeof buf.command);
    std::vector<case_result> out;
    for (const latency_case &c : cases) {
        case_result r;
        r.name = c.name;
        int32_t status[VARIANTS] = {};
        std::vector<double> per_round[VARIANTS], ratio, ratio_reset;
        double sum[VARIANTS] = {};
        long count = 0;
        // Warm-up: first calls pay for page faults and lazy set-up.
        for (int i = 0; i < o.calls; i++)
            time_one((variant)(i % VARIANTS), api, l, c, &buf, &status[i % VARIANTS]);
        for (int round = 0; round < o.rounds; round++) {
            std::vector<double> calls[VARIANTS];
            for (int i = 0; i < o.calls; i++)
                for (int k = 0; k < VARIANTS; k++) {
                    variant v = (variant)((i + k) % VARIANTS);
                    calls[v].push_back(time_one(v, api, l, c, &buf, &status[v]));
                }
            double m[VARIANTS];
            count += o.calls;
            for (int v = 0; v < VARIANTS; v++) {
                for (double t : calls[v])
                    sum[v] += t;
                m[v] = percentile(calls[v], 0.5);
                per_round[v].push_back(m[v]);
            }
            ratio.push_back(m[LIBRARY] / m[BARE]);
            ratio_reset.push_back(m[LIBRARY] / m[BARE_RESET]);
        }
        r.bare = summarise(per_round[BARE]);
        r.bare_reset = summarise(per_round[BARE_RESET]);
        r.lib = summarise(per_round[LIBRARY]);
        r.ratio = summarise(ratio);
        r.ratio_reset = summarise(ratio_reset);
        r.lib_status = status[LIBRARY];
        r.lib_mean = count ? sum[LIBRARY] / count : 0;
        r.bare_mean = count ? sum[BARE] / count : 0;
        r.bare_status = status[BARE];
        out.push_back(r);
    }
    return out;
}

// GetLastErrorText makes no exchange; its floor is the plain copy of the
// same bytes (banner and current error text) into the caller's buffer.
case_result run_error_text(const options &o, const lib_api &api)
{
    static const char banner[] = "KOBDrv32.DLL version 5.08 \n";
    unsigned char big[KOB_RAW_REQUEST_BYTES + 1] = {};
    // A refused call leaves a message without any exchange.
    api.Mcommand(big, KOB_RAW_REQUEST_BYTES + 1, big, 0);
    char text[512], copy[512];
    api.GetLastErrorText(text);
    std::string message(text + sizeof banner - 1);
    const int n = 20000;
    std::vector<double> bare, lib, ratio;
    case_result r;
    r.name = "GetLastErrorText";
    for (int round = 0; round < o.rounds; round++) {
        double t0 = qpc_seconds();
        for (int i = 0; i < n; i++) {
            memcpy(copy, banner, sizeof banner);
            size_t len = strlen(message.c_str());
            memcpy(copy + sizeof banner - 1, message.c_str(), len + 1);
            __asm__ __volatile__("" : : "r"(copy) : "memory");
        }
        double t1 = qpc_seconds();
        for (int i = 0; i < n; i++)
            r.lib_status = api.GetLastErrorText(text);
        double t2 = qpc_seconds();
        bare.push_back((t1 - t0) * 1e9 / n);
        lib.push_back((t2 - t1) * 1e9 / n);
        ratio.push_back(lib.back() / bare.back());
    }
    r.bare = summarise(bare);
    r.bare_reset = r.bare;
    r.lib = summarise(lib);
    r.ratio = summarise(ratio);
    r.ratio_reset = r.ratio;
    r.bare_status = 0;
    r.lib_mean = r.lib.median;
    r.bare_mean = r.bare.median;
    return r;
}

// Single Win32 operations, to show where an exchange's time goes.
struct primitive_result {
    const char *name;
    spread ns;
};

std::vector<primitive_result> run_primitives(const options &o, const bare_link &l)
{
    HANDLE ev = CreateEventA(NULL, FALSE, FALSE, NULL);
    const int n = 2000;
    std::vector<double> reset, lock_pair, set_wait;
    for (int round = 0; round < o.rounds; round++) {
        double t0 = qpc_seconds();
        for (int i = 0; i < n; i++)
            ResetEvent(ev);
        double t1 = qpc_seconds();
        for (int i = 0; i < n; i++) {
            WaitForSingleObject(l.lock, KOB_WAIT_LOCK_MS);
            ReleaseMutex(l.lock);
        }
        double t2 = qpc_seconds();
        for (int i = 0; i < n; i++) {
            SetEvent(ev);
            WaitForSingleObject(ev, 0);
        }
        double t3 = qpc_seconds();
        reset.push_back((t1 - t0) * 1e9 / n);
        lock_pair.push_back((t2 - t1) * 1e9 / n);
        set_wait.push_back((t3 - t2) * 1e9 / n);
    }
    CloseHandle(ev);
    return {{"ResetEvent (event not set)", summarise(reset)},
            {"WaitForSingleObject + ReleaseMutex (lock free)", summarise(lock_pair)},
            {"SetEvent + WaitForSingleObject (own event)", summarise(set_wait)}};
}

// --- client processes ------------------------------------------------------

HANDLE spawn_self(const std::string &args)
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    std::string cmd = std::string("\"") + path + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

void wait_all(const std::vector<HANDLE> &procs)
{
    for (HANDLE h : procs) {
        WaitForSingleObject(h, 60000);
        CloseHandle(h);
    }
}

struct throughput_side {
    spread calls_per_s, fairness;
    spread scaling;           // calls/s over the same round's one-process calls/s
    int64_t failures;
    int incomplete;           // phases that did not finish
};

struct throughput_result {
    int clients;
    throughput_side lib, bare;
};

bool wait_until(double seconds, bool (*ready)(const bench_board *, int), const bench_board *b,
                int arg)
{
    for (double t0 = qpc_seconds(); qpc_seconds() - t0 < seconds; Sleep(1))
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
bool hammer_phase(const options &o, bench_board *board, HANDLE const phase_event[2],
                  int clients, bool bare, double *per_s, double *fairness, int64_t *failures)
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
                if (!hammer_phase(o, board, phase_event, counts[k], bare, &per_s, &fairness,
                                  &failures)) {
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
    wait_all(procs);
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
    lib_api api;
    bare_link link;
    if (!board || !phase_event[0] || !phase_event[1] || slot < 0 || slot >= BENCH_MAX_CLIENTS ||
        !lib_load(dll_path().c_str(), &api) || !bare_open(&link))
        return 2;
    const bare_request q4 = {28, true, false, device, 0, 0, 1, 0, KOB_WAIT_LOCK_MS, KOB_WAIT_ACK_MS};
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
        double t0 = qpc_seconds();
        int64_t calls = 0, failures = 0;
        while (!board->stop) {
            int32_t st = bare ? bare_exchange(&link, &q4, &buf, false)
                              : api.Q4GetPosition(device, &buf.words[0]);
            calls++;
            failures += st != 0;
            s.last_status = st;
        }
        s.seconds = qpc_seconds() - t0;
        s.calls = calls;
        s.failures = failures;
        InterlockedExchange(&s.done_phase, phase);
    }
    bare_close(&link);
    lib_unload(&api);
    return 0;
}

// --- load time -------------------------------------------------------------

// The server that this process's load started: a KOBSrv32.EXE child of it.
DWORD started_server_pid()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 e = {};
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId(), found = 0;
    for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
        if (e.th32ParentProcessID == self && _stricmp(e.szExeFile, KOB_SERVER_PROGRAM) == 0)
            found = e.th32ProcessID;
    CloseHandle(snap);
    return found;
}

int loadonce_main(int slot)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    if (!board || slot < 0 || slot >= BENCH_MAX_CLIENTS)
        return 2;
    bench_slot &s = board->slot[slot];
    double t0 = qpc_seconds();
    HMODULE m = LoadLibraryA(dll_path().c_str());
    double t1 = qpc_seconds();
    if (!m)
        return 3;
    s.server_pid = started_server_pid();
    double t2 = qpc_seconds();
    FreeLibrary(m);
    double t3 = qpc_seconds();
    s.load_ms = (t1 - t0) * 1e3;
    s.unload_ms = (t3 - t2) * 1e3;
    s.done_phase = 1;
    return 0;
}

struct load_result {
    spread load_ms, unload_ms;
    int failed;
};

// Each round is a fresh process that loads and unloads the library once.
// cold: no server runs before the load; the one the load started is ended
// afterwards, by its process id, so the next round is cold again.
load_result run_load(const options &o, bool cold)
{
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    std::vector<double> load, unload;
    load_result r = {};
    for (int round = 0; round < o.load_rounds; round++) {
        memset((void *)board, 0, sizeof *board);
        HANDLE h = spawn_self("loadonce 0");
        if (!h) {
            r.failed++;
            continue;
        }
        wait_all({h});
        const bench_slot &s = board->slot[0];
        if (s.server_pid)
            server_end_pid(exe_dir(), s.server_pid);
        if (s.done_phase != 1 || (cold && !s.server_pid)) {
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

// --- report ----------------------------------------------------------------

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

std::string ns_cell(const spread &s)
{
    if (s.median >= 10000)
        return fmt("%.1f", s.median / 1000) + " µs (" + fmt("%.1f", s.low / 1000) + "–" +
               fmt("%.1f", s.high / 1000) + ")";
    return fmt("%.0f", s.median) + " ns (" + fmt("%.0f", s.low) + "–" + fmt("%.0f", s.high) + ")";
}

std::string mean_cell(double ns)
{
    return ns >= 10000 ? fmt("%.1f", ns / 1000) + " µs" : fmt("%.0f", ns) + " ns";
}

std::string ratio_cell(const spread &s)
{
    return fmt("%.3f", s.median) + " (" + fmt("%.3f", s.low) + "–" + fmt("%.3f", s.high) + ")";
}

void report(FILE *f, const options &o, const std::string &server,
            const std::vector<case_result> &lat, const std::vector<primitive_result> &prims,
            const std::vector<throughput_result> &tp, const load_result &warm,
            const load_result &cold, bool cold_run, const server_timing &st)
{
    fprintf(f, "### Per call: library against the bare exchange\n\n");
    fprintf(f, "Server: `%s`. %d rounds; in each, %d calls of each variant, interleaved call "
               "by call, and the median call time per variant; the table gives the median over "
               "the rounds with the 25th–75th percentile in brackets. *bare*: lock, write, SetEvent(request), wait for the "
               "acknowledgement, read, release, with raw Win32 calls; *bare + reset*: the same "
               "with ResetEvent(acknowledge) before SetEvent. The library makes the same ResetEvent, "
               "then sets the request signal and waits in one SignalObjectAndWait.\n\n",
            server.c_str(), o.rounds, o.calls);
    fprintf(f, "| Call | bare | bare + reset | library | library / bare | library / (bare + reset) "
               "| mean: bare / library | status |\n");
    fprintf(f, "|---|---|---|---|---|---|---|---|\n");
    for (const case_result &r : lat)
        fprintf(f, "| %s | %s | %s | %s | %s | %s | %s / %s | %d |\n", r.name.c_str(),
                ns_cell(r.bare).c_str(),
                r.name == "GetLastErrorText" ? "–" : ns_cell(r.bare_reset).c_str(),
                ns_cell(r.lib).c_str(), ratio_cell(r.ratio).c_str(),
                r.name == "GetLastErrorText" ? "–" : ratio_cell(r.ratio_reset).c_str(),
                mean_cell(r.bare_mean).c_str(), mean_cell(r.lib_mean).c_str(), r.lib_status);
    fprintf(f, "\n*mean*: the average over every timed call, where the long waits of a busy "
               "machine show, which the medians leave out; calls per second in the throughput "
               "table follow the mean. *status*: what the last library call returned (0: the server answered with "
               "success). GetLastErrorText makes no exchange: its *bare* is a plain copy of the same "
               "bytes (banner and message) into the caller's buffer.\n\n");
    fprintf(f, "Single operations (no server involved):\n\n| Operation | time |\n|---|---|\n");
    for (const primitive_result &p : prims)
        fprintf(f, "| %s | %s |\n", p.name, ns_cell(p.ns).c_str());
    fprintf(f, "\n### Throughput with several client processes\n\n");
    fprintf(f, "Each process calls Q4GetPosition in a loop for %.1f s, through the library or "
               "as the bare exchange; %d rounds, each of which runs every process count once, library and bare. "
               "*vs 1 process*: the median over the rounds of the count's calls/s over the same round's "
               "one-process calls/s. Fairness: the slowest process's calls "
               "over an equal share (1.00 = all equal).\n\n",
            o.hammer_seconds, o.hammer_rounds);
    fprintf(f, "| Processes | library calls/s (total) | library vs 1 process | fairness "
               "| bare calls/s (total) | bare vs 1 process | bare fairness | failed calls |\n"
               "|---|---|---|---|---|---|---|---|\n");
    auto rate = [](const throughput_side &t) {
        return fmt("%.0f", t.calls_per_s.median) + " (" + fmt("%.0f", t.calls_per_s.low) + "–" +
               fmt("%.0f", t.calls_per_s.high) + ")" +
               (t.incomplete ? " (" + std::to_string(t.incomplete) + " rounds failed)" : "");
    };
    auto fair = [](const throughput_side &t) {
        return fmt("%.2f", t.fairness.median) + " (" + fmt("%.2f", t.fairness.low) + "–" +
               fmt("%.2f", t.fairness.high) + ")";
    };
    auto scale = [](const throughput_side &t) {
        return fmt("%.2f", t.scaling.median) + " (" + fmt("%.2f", t.scaling.low) + "–" +
               fmt("%.2f", t.scaling.high) + ")";
    };
    for (const throughput_result &t : tp)
        fprintf(f, "| %d | %s | %s | %s | %s | %s | %s | %lld |\n", t.clients, rate(t.lib).c_str(),
                scale(t.lib).c_str(), fair(t.lib).c_str(), rate(t.bare).c_str(),
                scale(t.bare).c_str(), fair(t.bare).c_str(),
                (long long)(t.lib.failures + t.bare.failures));
    fprintf(f, "\n### Load time\n\nA fresh process loads and unloads the library once per "
               "round, %d rounds.\n\n| Case | load | unload | failed rounds |\n|---|---|---|---|\n",
            o.load_rounds);
    auto ms = [](const spread &s) {
        return fmt("%.1f", s.median) + " ms (" + fmt("%.1f", s.low) + "–" + fmt("%.1f", s.high) + ")";
    };
    fprintf(f, "| server already running | %s | %s | %d |\n", ms(warm.load_ms).c_str(),
            ms(warm.unload_ms).c_str(), warm.failed);
    if (cold_run)
        fprintf(f, "| cold: the library starts the simulator | %s | %s | %d |\n",
                ms(cold.load_ms).c_str(), ms(cold.unload_ms).c_str(), cold.failed);
    else
        fprintf(f, "| cold | not run: no %s beside the benchmark | | |\n", KOB_SERVER_PROGRAM);
    fprintf(f, "\n### The server's own time per answer\n\n");
    if (st.answers > 0)
        fprintf(f, "%s, measured by the server itself from taking the request to setting the "
                   "acknowledgement, over the whole warm run (latency and throughput phases): "
                   "%lld answers, mean %.0f ns%s per answer.\n",
                server.c_str(), (long long)st.answers, st.ns_per_answer,
                st.median_ns > 0 ? (", median " + fmt("%.0f", st.median_ns) + " ns").c_str() : "");
    if (st.answers > 0 && !lat.empty() && lat[0].bare.median > 0)
        fprintf(f, "\nThat is %.1f%% of a bare Q4GetPosition exchange (%s): the server is not "
                   "the bottleneck; the waits and signals are.\n",
                100.0 * (st.median_ns > 0 ? st.median_ns : st.ns_per_answer) / lat[0].bare.median,
                ns_cell(lat[0].bare).c_str());
    else
        fprintf(f, "%s reported no time per answer.\n", server.c_str());
}

int run_main(const options &o)
{
    g_device = o.device;
    g_nq7_device = o.nq7_device;
    g_info_device = o.info_device;
    server_process srv;
    bool have_simulator = GetFileAttributesA((exe_dir() + KOB_SERVER_PROGRAM).c_str()) != INVALID_FILE_ATTRIBUTES;
    std::string cmd = o.server;
    if (cmd.empty())
        cmd = have_simulator ? KOB_SERVER_PROGRAM : "benchsrv.exe";
    if (!server_start(exe_dir(), cmd, &srv)) {
        fprintf(stderr, "kobbench: cannot start the server: %s\n", cmd.c_str());
        server_stop(&srv);
        return 1;
    }
    bare_link link;
    lib_api api = {};
    if (!bare_open(&link) || !lib_load(dll_path().c_str(), &api)) {
        fprintf(stderr, "kobbench: cannot open the server's objects or load the library\n");
        server_stop(&srv);
        return 1;
    }
    // Device commands of the simulator need an initialised bus.
    int32_t init = api.InitializeKOB(1, 0);
    if (init != 0)
        fprintf(stderr, "kobbench: InitializeKOB returned %d\n", init);
    fprintf(stderr, "kobbench: per-call latency...\n");
    std::vector<case_result> lat = run_latency(o, api, link);
    lat.push_back(run_error_text(o, api));
    std::vector<primitive_result> prims = run_primitives(o, link);
    lib_unload(&api);
    bare_close(&link);
    fprintf(stderr, "kobbench: throughput with 1, 2, 4, 8 processes...\n");
    std::vector<throughput_result> tp = run_throughput(o);
    fprintf(stderr, "kobbench: load time, server running...\n");
    load_result warm = run_load(o, false);
    server_timing timing = server_stop(&srv);
    bool cold_run = have_simulator;
    load_result cold = {};
    if (cold_run) {
        fprintf(stderr, "kobbench: cold load time...\n");
        cold = run_load(o, true);
    }
    FILE *f = o.out.empty() ? stdout : fopen(o.out.c_str(), "w");
    if (!f) {
        fprintf(stderr, "kobbench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    report(f, o, cmd, lat, prims, tp, warm, cold, cold_run, timing);
    if (f != stdout)
        fclose(f);
    return 0;
}

bool parse(int argc, char **argv, options *o)
{
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--quick") {
            o->rounds = 5;
            o->calls = 50;
            o->load_rounds = 3;
            o->hammer_seconds = 0.3;
            o->hammer_rounds = 2;
            continue;
        }
        if (!v)
            return false;
        i++;
        if (a == "--out") o->out = v;
        else if (a == "--server") o->server = v;
        else if (a == "--rounds") o->rounds = atoi(v);
        else if (a == "--calls") o->calls = atoi(v);
        else if (a == "--device") o->device = atoi(v);
        else if (a == "--nq7-device") o->nq7_device = atoi(v);
        else if (a == "--info-device") o->info_device = atoi(v);
        else if (a == "--mcommand-byte") o->mcommand_byte = atoi(v);
        else return false;
    }
    return o->rounds > 0 && o->calls > 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hammer" && argc == 4)
        return hammer_main(atoi(argv[2]), atoi(argv[3]));
    if (mode == "loadonce" && argc == 3)
        return loadonce_main(atoi(argv[2]));
    options o;
    if (mode == "run" && parse(argc, argv, &o))
        return run_main(o);
    fprintf(stderr, "usage: kobbench run [--out FILE] [--server PROGRAM] [--quick] [--rounds N]\n"
                    "                    [--calls N] [--device N] [--nq7-device N] [--info-device N]\n"
                    "                    [--mcommand-byte N]\n"
                    "  PROGRAM: server in this folder (default KOBSrv32.EXE, else benchsrv.exe);\n"
                    "  devices: Q4 (default 1), NQ7 (5) and GetAllDeviceInfo (1) addresses.\n");
    return 2;
}
