// kobbench: what the library adds to the exchange the operating system
// already makes. Every figure is measured in the same run as its floor, the
// bare exchange with raw Win32 calls against the same server, because
// absolute times under Wine are noisy and its waits cost far more than on
// Windows.
//
//   kobbench run [--out FILE] [--server PROGRAM] [--rounds N] [--quick] ...
//   kobbench hammer SLOT DEVICE lib|bare   (client of the throughput runs)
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
    int rounds = 40;
    int calls = 50;               // exchanges per round and variant
    int load_rounds = 8;
    double hammer_seconds = 1.5;
    int hammer_rounds = 3;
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

double time_bare(const bare_link &l, const bare_request &q, bare_buffers *b, bool reset,
                 int n, int32_t *status)
{
    double t0 = qpc_seconds();
    for (int i = 0; i < n; i++)
        *status = bare_exchange(&l, &q, b, reset);
    return (qpc_seconds() - t0) * 1e9 / n;
}

double time_lib(const lib_api &a, const latency_case &c, bare_buffers *b, int n,
                int32_t *status)
{
    double t0 = qpc_seconds();
    for (int i = 0; i < n; i++)
        *status = c.call(a, b);
    return (qpc_seconds() - t0) * 1e9 / n;
}

std::vector<case_result> run_latency(const options &o, const lib_api &api, const bare_link &l)
{
    std::vector<latency_case> cases = latency_cases(o);
    bare_buffers buf;
    memset(buf.command, o.mcommand_byte, sizeof buf.command);
    std::vector<case_result> out;
    for (const latency_case &c : cases) {
        case_result r;
        r.name = c.name;
        std::vector<double> bare, bare_reset, lib, ratio, ratio_reset;
        // Warm-up: first calls pay for page faults and lazy set-up.
        time_bare(l, c.request, &buf, true, o.calls / 4 + 1, &r.bare_status);
        time_lib(api, c, &buf, o.calls / 4 + 1, &r.lib_status);
        for (int round = 0; round < o.rounds; round++) {
            // Alternate the order so that drift favours no variant.
            double b, br, lb;
            if (round % 2 == 0) {
                b = time_bare(l, c.request, &buf, false, o.calls, &r.bare_status);
                br = time_bare(l, c.request, &buf, true, o.calls, &r.bare_status);
                lb = time_lib(api, c, &buf, o.calls, &r.lib_status);
            } else {
                lb = time_lib(api, c, &buf, o.calls, &r.lib_status);
                br = time_bare(l, c.request, &buf, true, o.calls, &r.bare_status);
                b = time_bare(l, c.request, &buf, false, o.calls, &r.bare_status);
            }
            bare.push_back(b);
            bare_reset.push_back(br);
            lib.push_back(lb);
            ratio.push_back(lb / b);
            ratio_reset.push_back(lb / br);
        }
        r.bare = summarise(bare);
        r.bare_reset = summarise(bare_reset);
        r.lib = summarise(lib);
        r.ratio = summarise(ratio);
        r.ratio_reset = summarise(ratio_reset);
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
    int64_t failures;
    int incomplete;           // rounds that did not finish
};

struct throughput_result {
    int clients;
    throughput_side lib, bare;
};

// One round: `clients` processes make Q4GetPosition exchanges as fast as
// they can between the start signal and the stop flag, through the library
// or bare.
bool hammer_round(const options &o, bench_board *board, HANDLE go, int clients, bool bare,
                  double *per_s, double *fairness, int64_t *failures)
{
    memset((void *)board, 0, sizeof *board);
    ResetEvent(go);
    std::vector<HANDLE> procs;
    for (int i = 0; i < clients; i++) {
        HANDLE h = spawn_self("hammer " + std::to_string(i) + " " + std::to_string(o.device) +
                              (bare ? " bare" : " lib"));
        if (!h)
            return false;
        procs.push_back(h);
    }
    for (double t0 = qpc_seconds(); qpc_seconds() - t0 < 60;) {
        int ready = 0;
        for (int i = 0; i < clients; i++)
            ready += board->slot[i].ready ? 1 : 0;
        if (ready == clients)
            break;
        Sleep(5);
    }
    SetEvent(go);
    Sleep((DWORD)(o.hammer_seconds * 1000));
    InterlockedExchange(&board->stop, 1);
    wait_all(procs);
    int64_t total = 0, slowest = INT64_MAX;
    double rate = 0;
    *failures = 0;
    for (int i = 0; i < clients; i++) {
        const bench_slot &s = board->slot[i];
        if (!s.done || s.seconds <= 0)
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

std::vector<throughput_result> run_throughput(const options &o)
{
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, BENCH_GO_NAME);
    std::vector<throughput_result> out;
    for (int clients : {1, 2, 4, 8}) {
        throughput_result r = {clients, {}, {}};
        std::vector<double> rates[2], fair[2];
        for (int round = 0; round < o.hammer_rounds; round++) {
            for (int bare = 0; bare < 2; bare++) {
                throughput_side &side = bare ? r.bare : r.lib;
                double per_s, fairness;
                int64_t failures;
                if (!hammer_round(o, board, go, clients, bare, &per_s, &fairness, &failures)) {
                    side.incomplete++;
                    continue;
                }
                rates[bare].push_back(per_s);
                fair[bare].push_back(fairness);
                side.failures += failures;
            }
        }
        r.lib.calls_per_s = summarise(rates[0]);
        r.lib.fairness = summarise(fair[0]);
        r.bare.calls_per_s = summarise(rates[1]);
        r.bare.fairness = summarise(fair[1]);
        out.push_back(r);
    }
    CloseHandle(go);
    UnmapViewOfFile(board);
    CloseHandle(mapping);
    return out;
}

int hammer_main(int slot, int device, bool bare)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, BENCH_GO_NAME);
    // Both kinds of client load the library, so both are registered.
    lib_api api;
    bare_link link;
    if (!board || !go || slot < 0 || slot >= BENCH_MAX_CLIENTS ||
        !lib_load(dll_path().c_str(), &api) || !bare_open(&link))
        return 2;
    const bare_request q4 = {28, true, false, device, 0, 0, 1, 0, KOB_WAIT_LOCK_MS, KOB_WAIT_ACK_MS};
    bare_buffers buf;
    bench_slot &s = board->slot[slot];
    s.ready = 1;
    WaitForSingleObject(go, 60000);
    double t0 = qpc_seconds();
    int64_t calls = 0, failures = 0;
    while (!board->stop) {
        int32_t st = bare ? bare_exchange(&link, &q4, &buf, false)
                          : api.Q4GetPosition(device, &buf.words[0]);
        calls++;
        failures += st != 0;
        s.last_status = st;
    }
    bare_close(&link);
    s.seconds = qpc_seconds() - t0;
    s.calls = calls;
    s.failures = failures;
    lib_unload(&api);
    s.done = 1;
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
    s.done = 1;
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
        if (!s.done || (cold && !s.server_pid)) {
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
    fprintf(f, "Server: `%s`. Medians of %d rounds of %d calls each, with the 25th–75th "
               "percentile in brackets. *bare*: lock, write, SetEvent(request), wait for the "
               "acknowledgement, read, release, with raw Win32 calls; *bare + reset*: the same "
               "with ResetEvent(acknowledge) before SetEvent, as the library does.\n\n",
            server.c_str(), o.rounds, o.calls);
    fprintf(f, "| Call | bare | bare + reset | library | library / bare | library / (bare + reset) | status |\n");
    fprintf(f, "|---|---|---|---|---|---|---|\n");
    for (const case_result &r : lat)
        fprintf(f, "| %s | %s | %s | %s | %s | %s | %d |\n", r.name.c_str(),
                ns_cell(r.bare).c_str(),
                r.name == "GetLastErrorText" ? "–" : ns_cell(r.bare_reset).c_str(),
                ns_cell(r.lib).c_str(), ratio_cell(r.ratio).c_str(),
                r.name == "GetLastErrorText" ? "–" : ratio_cell(r.ratio_reset).c_str(),
                r.lib_status);
    fprintf(f, "\nGetLastErrorText makes no exchange: its *bare* is a plain copy of the same "
               "bytes (banner and message) into the caller's buffer.\n\n");
    fprintf(f, "Single operations (no server involved):\n\n| Operation | time |\n|---|---|\n");
    for (const primitive_result &p : prims)
        fprintf(f, "| %s | %s |\n", p.name, ns_cell(p.ns).c_str());
    fprintf(f, "\n### Throughput with several client processes\n\n");
    fprintf(f, "Each process calls Q4GetPosition in a loop for %.1f s, through the library or "
               "as the bare exchange; %d rounds of each. Fairness: the slowest process's calls "
               "over an equal share (1.00 = all equal).\n\n",
            o.hammer_seconds, o.hammer_rounds);
    fprintf(f, "| Processes | library calls/s (total) | library vs 1 process | fairness "
               "| bare calls/s (total) | bare vs 1 process | bare fairness | failed calls |\n"
               "|---|---|---|---|---|---|---|---|\n");
    double one = tp.empty() ? 0 : tp[0].lib.calls_per_s.median;
    double one_bare = tp.empty() ? 0 : tp[0].bare.calls_per_s.median;
    auto rate = [](const throughput_side &t) {
        return fmt("%.0f", t.calls_per_s.median) + " (" + fmt("%.0f", t.calls_per_s.low) + "–" +
               fmt("%.0f", t.calls_per_s.high) + ")" +
               (t.incomplete ? " (" + std::to_string(t.incomplete) + " rounds failed)" : "");
    };
    auto fair = [](const throughput_side &t) {
        return fmt("%.2f", t.fairness.median) + " (" + fmt("%.2f", t.fairness.low) + "–" +
               fmt("%.2f", t.fairness.high) + ")";
    };
    for (const throughput_result &t : tp)
        fprintf(f, "| %d | %s | %s | %s | %s | %s | %s | %lld |\n", t.clients, rate(t.lib).c_str(),
                fmt("%.2f", one > 0 ? t.lib.calls_per_s.median / one : 0).c_str(),
                fair(t.lib).c_str(), rate(t.bare).c_str(),
                fmt("%.2f", one_bare > 0 ? t.bare.calls_per_s.median / one_bare : 0).c_str(),
                fair(t.bare).c_str(), (long long)(t.lib.failures + t.bare.failures));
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
            o->hammer_seconds = 0.5;
            o->hammer_rounds = 1;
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
    if (mode == "hammer" && argc == 5)
        return hammer_main(atoi(argv[2]), atoi(argv[3]), strcmp(argv[4], "bare") == 0);
    if (mode == "loadonce" && argc == 3)
        return loadonce_main(atoi(argv[2]));
    options o;
    if (mode == "run" && parse(argc, argv, &o))
        return run_main(o);
    fprintf(stderr, "usage: kobbench run [--out FILE] [--server CMDLINE] [--quick] [--rounds N]\n"
                    "                    [--calls N] [--device N] [--nq7-device N] [--info-device N]\n");
    return 2;
}
