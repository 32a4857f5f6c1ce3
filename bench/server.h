// Starting and ending the server the benchmark measures against, and
// reading the server's own time per answer.
#ifndef KOB_BENCH_SERVER_H
#define KOB_BENCH_SERVER_H

#include "channel/block.h"

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// The stats block a server keeps for the benchmark (benchsrv.exe does).
#define BENCH_SERVER_STATS_NAME "KOBBenchServerStats"
struct bench_server_stats {
    volatile int64_t answers;
    volatile int64_t busy_ns;   // from taking a request to setting the acknowledgement
};

struct server_process {
    HANDLE process;
    HANDLE started;           // KOB32Started, held while the server runs
    std::string dir;          // folder of the program
    bool is_simulator;        // KOBSrv32.EXE: stops on --stop, writes a stats file
    std::string stats_file;
};

struct server_timing {
    int64_t answers;
    double ns_per_answer;     // mean
    double median_ns;         // 0 when the server gives none
};

static inline std::string temp_file(const char *name)
{
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(sizeof dir, dir);
    return std::string(dir, n) + name;
}

static inline HANDLE start_process(const std::string &cmd, bool minimised)
{
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (minimised) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_SHOWMINNOACTIVE;
    }
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Starts the server program (found in dir) and waits until it has announced
// itself. The simulator is asked for its handling-time statistics.
static inline bool server_start(const std::string &dir, const std::string &program,
                                server_process *s)
{
    s->process = NULL;
    s->dir = dir;
    s->is_simulator = _stricmp(program.c_str(), KOB_SERVER_PROGRAM) == 0;
    s->started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
    if (!s->started)
        return false;
    std::string cmd = "\"" + dir + program + "\"";
    if (s->is_simulator) {
        s->stats_file = temp_file("kobbench-sim-stats.txt");
        DeleteFileA(s->stats_file.c_str());
        cmd += " --stats-file \"" + s->stats_file + "\"";
    }
    s->process = start_process(cmd, true);
    if (!s->process)
        return false;
    HANDLE both[2] = {s->started, s->process};
    return WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
}

// benchsrv keeps its figures in a shared block while it runs.
static inline server_timing read_stats_block()
{
    server_timing t = {0, 0, 0};
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, BENCH_SERVER_STATS_NAME);
    if (!m)
        return t;
    const bench_server_stats *st =
        (const bench_server_stats *)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    if (st) {
        t.answers = st->answers;
        t.ns_per_answer = st->answers ? (double)st->busy_ns / (double)st->answers : 0;
        UnmapViewOfFile(st);
    }
    CloseHandle(m);
    return t;
}

// The simulator writes one line at exit:
// "kobsim stats: exchanges=N mean_ns=M median_ns=D max_ns=X".
static inline server_timing read_stats_file(const std::string &path)
{
    server_timing t = {0, 0, 0};
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return t;
    char line[256] = {};
    if (fgets(line, sizeof line, f)) {
        long long n = 0;
        double mean = 0, median = 0;
        const char *at = strstr(line, "exchanges=");
        if (at && sscanf(at, "exchanges=%lld mean_ns=%lf median_ns=%lf", &n, &mean, &median) == 3) {
            t.answers = n;
            t.ns_per_answer = mean;
            t.median_ns = median;
        }
    }
    fclose(f);
    return t;
}

// Ends a process that this benchmark started, by its handle.
static inline void end_process(HANDLE process)
{
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
}

// Stops the simulator the way it is meant to be stopped: its --stop option.
static inline bool simulator_stop(const std::string &dir)
{
    HANDLE h = start_process("\"" + dir + KOB_SERVER_PROGRAM + "\" --stop", false);
    if (!h)
        return false;
    DWORD code = 1;
    WaitForSingleObject(h, 15000);
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return code == 0;
}

// Ends a simulator that a load of the library started, known by its id.
static inline void server_end_pid(const std::string &dir, DWORD pid)
{
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    simulator_stop(dir);
    if (h) {
        if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0)
            end_process(h);
        CloseHandle(h);
    }
}

static inline server_timing server_stop(server_process *s)
{
    server_timing t = {0, 0, 0};
    if (!s->is_simulator)
        t = read_stats_block();
    if (s->process) {
        if (!s->is_simulator || !simulator_stop(s->dir) ||
            WaitForSingleObject(s->process, 5000) != WAIT_OBJECT_0)
            end_process(s->process);
        CloseHandle(s->process);
    }
    if (s->is_simulator)
        t = read_stats_file(s->stats_file);
    if (s->started)
        CloseHandle(s->started);
    s->process = s->started = NULL;
    return t;
}

#endif
