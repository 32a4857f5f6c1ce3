// The server under measurement (server.h).
#include "server.h"

#include "kob/block.h"
#include "sim_names.h"
#include "win32/process.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

std::string temp_file(const char *name)
{
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(sizeof dir, dir);
    return std::string(dir, n) + name;
}

// The simulator writes one line at exit:
// "kobsim stats: exchanges=N mean_ns=M median_ns=D max_ns=X".
server_timing read_stats_file(const std::string &path)
{
    server_timing t;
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

// Stops the simulator the way --stop does: by setting its stop event (here,
// without starting a process whose console line would land in the report).
// The caller waits for the process to end.
bool simulator_stop(const std::string &)
{
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, kob::SIM_STOP_NAME);
    if (!stop)
        return false;
    BOOL set = SetEvent(stop);
    CloseHandle(stop);
    return set != FALSE;
}

} // namespace

bool server_start(const std::string &dir, const std::string &program, const std::string &args,
                  server_process *s)
{
    *s = server_process();
    s->dir = dir;
    s->is_simulator = _stricmp(program.c_str(), KOB_SERVER_PROGRAM) == 0;
    s->started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
    if (!s->started)
        return false;
    std::string cmd = "\"" + dir + program + "\"";
    if (s->is_simulator) {
        s->stats_file = temp_file("kobbench-sim-stats.txt");
        DeleteFileA(s->stats_file.c_str());
        // --foreground: the process started here is the one that serves
        // (and whose end is waited for), also when kobbench's output is a
        // pipe (`make bench 2>&1 | tee`), from which the simulator would
        // otherwise detach into a copy of itself.
        cmd += " --foreground --stats-file \"" + s->stats_file + "\"";
    }
    if (!args.empty())
        cmd += " " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    s->process = pi.hProcess;
    s->main_thread = pi.dwThreadId;
    HANDLE both[2] = {s->started, s->process};
    return WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
}

server_timing server_stop(server_process *s)
{
    server_timing t;
    if (s->process) {
        if (s->is_simulator && simulator_stop(s->dir) &&
            WaitForSingleObject(s->process, 5000) == WAIT_OBJECT_0)
            CloseHandle(s->process);
        else
            kob::end_process(s->process);
    }
    if (s->is_simulator)
        t = read_stats_file(s->stats_file);
    if (s->started)
        CloseHandle(s->started);
    s->process = s->started = NULL;
    return t;
}

void server_end_pid(const std::string &dir, DWORD pid)
{
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    simulator_stop(dir);
    if (!h)
        return;
    if (WaitForSingleObject(h, 5000) == WAIT_OBJECT_0)
        CloseHandle(h);
    else
        kob::end_process(h);
}
