// Load time: a fresh process loads and unloads the library once, with the
// server already running (from a console program, with USER32 loaded
// first, and from a program without the C runtime), or cold: the load
// starts the simulator, with the loader's standard output to a file or to a
// pipe.
#include "kobbench.h"

#include "win32/process.h"

#include <tlhelp32.h>
#include <string.h>

namespace {

// The program without the C runtime (load_probe.cpp), beside kobbench.
const char *const NO_CRT_LOADER = "kobload.exe";

// The server that this process's load started. No server ran before a cold
// load, so it is the one KOBSrv32.EXE there is: a child of this process
// or, when the simulator detached into a copy of itself, that copy, whose
// parent has already ended.
DWORD started_server_pid()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 e = {};
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId(), found = 0;
    for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
        if (_stricmp(e.szExeFile, KOB_SERVER_PROGRAM) == 0 && (!found || e.th32ParentProcessID == self))
            found = e.th32ProcessID;
    CloseHandle(snap);
    return found;
}

// Drains a pipe until every writer has let go, and notes when.
struct pipe_drain {
    HANDLE read = NULL, write = NULL, thread = NULL;
    volatile double ended_ms = 0;
    bool open()
    {
        SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
        if (!CreatePipe(&read, &write, &sa, 0))
            return false;
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        thread = CreateThread(NULL, 0, run, this, 0, NULL);
        return thread != NULL;
    }
    static DWORD WINAPI run(void *p)
    {
        pipe_drain *d = (pipe_drain *)p;
        char buf[512];
        DWORD n;
        while (ReadFile(d->read, buf, sizeof buf, &n, NULL) && n > 0) {
        }
        d->ended_ms = kob::now_ms();
        return 0;
    }
    ~pipe_drain()
    {
        if (write)
            CloseHandle(write);
        if (thread) {
            if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0)
                TerminateThread(thread, 0);
            CloseHandle(thread);
        }
        if (read)
            CloseHandle(read);
    }
};

HANDLE inheritable_file(const char *name, bool write)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    return CreateFileA(name, write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

std::string temp_path(const char *name)
{
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(sizeof dir, dir);
    return std::string(dir, n < sizeof dir ? n : 0) + name;
}

struct round_outcome {
    bool ok = false;
    double pipe_end_ms = 0;
    uint32_t servers = 0;
};

// One loader of the cold cases, in a job of its own so that every process
// its load starts is counted; standard input from NUL, standard error to a
// file, standard output to a file or to a pipe as a shell hands them over.
round_outcome run_cold(const std::string &cmdline, bool pipe)
{
    round_outcome r;
    std::string out_file = temp_path("kobbench-load-out.txt"), err_file = temp_path("kobbench-load-err.txt");
    HANDLE in = inheritable_file("NUL", false), err = inheritable_file(err_file.c_str(), true);
    HANDLE out_handle = pipe ? NULL : inheritable_file(out_file.c_str(), true);
    pipe_drain drain;
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (pipe && drain.open())
        out_handle = drain.write;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out_handle;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    bool started = job && in != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE && out_handle &&
                   out_handle != INVALID_HANDLE_VALUE &&
                   CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi);
    if (started) {
        started = AssignProcessToJobObject(job, pi.hProcess) != 0;
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);
    }
    // Only the loader (and what it starts) holds the ends given to it now.
    CloseHandle(in);
    CloseHandle(err);
    if (pipe) {
        CloseHandle(drain.write);
        drain.write = NULL;
    } else if (out_handle && out_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(out_handle);
    }
    if (started) {
        DWORD code = (DWORD)-1;
        if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(pi.hProcess, &code);
        else
            TerminateProcess(pi.hProcess, 1);
        double exited = kob::now_ms();
        r.ok = code == 0;
        if (pipe) {
            r.ok = r.ok && WaitForSingleObject(drain.thread, 10000) == WAIT_OBJECT_0;
            r.pipe_end_ms = drain.ended_ms > exited ? drain.ended_ms - exited : 0;
        }
        r.servers = kob::job_process_count(job) - 1;
        CloseHandle(pi.hProcess);
    }
    if (job)
        CloseHandle(job);
    DeleteFileA(out_file.c_str());
    DeleteFileA(err_file.c_str());
    return r;
}

std::string self_path()
{
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    return self;
}

std::string command_of(load_case c)
{
    switch (c) {
    case LOAD_WARM_USER32:
        return "\"" + self_path() + "\" loadonce 0 --user32";
    case LOAD_WARM_NO_CRT:
        return "\"" + kob::program_folder() + NO_CRT_LOADER + "\"";
    default:
        return "\"" + self_path() + "\" loadonce 0";
    }
}

} // namespace

// Times the plain LoadLibrary and FreeLibrary, nothing bound: the figure is
// the library's own load and unload step (attach, register; unregister,
// detach).
int loadonce_main(int slot, bool preload_user32)
{
    HANDLE mapping;
    bench_board *board = board_map(false, &mapping);
    if (!board || slot < 0 || slot >= BENCH_MAX_CLIENTS)
        return 2;
    if (preload_user32 && !LoadLibraryA("user32.dll"))
        return 4;
    bench_slot &s = board->slot[slot];
    std::string path = library_path();
    double t0 = seconds_now();
    HMODULE m = LoadLibraryA(path.c_str());
    double t1 = seconds_now();
    if (!m)
        return 3;
    s.server_pid = started_server_pid();
    double t2 = seconds_now();
    FreeLibrary(m);
    double t3 = seconds_now();
    s.load_ms = (t1 - t0) * 1e3;
    s.unload_ms = (t3 - t2) * 1e3;
    s.done_phase = 1;
    return 0;
}

// Each round runs a fresh process per case, the cases in an order turned
// every round. Cold: no server runs before the load; the one the load
// started is ended afterwards, by its process id, so the next load is cold
// again.
void run_load(const options &o, const std::vector<load_case> &cases, load_result out[LOAD_CASES])
{
    HANDLE mapping;
    bench_board *board = board_map(true, &mapping);
    std::vector<double> load[LOAD_CASES], unload[LOAD_CASES], pipe_end[LOAD_CASES], servers[LOAD_CASES];
    for (load_case c : cases)
        out[c] = load_result();
    for (int round = 0; board && round < o.load_rounds; round++)
        for (size_t j = 0; j < cases.size(); j++) {
            load_case c = cases[(j + round) % cases.size()];
            bool cold = c == LOAD_COLD_FILE || c == LOAD_COLD_PIPE;
            memset((void *)board, 0, sizeof *board);
            round_outcome r;
            if (cold) {
                r = run_cold(command_of(c), c == LOAD_COLD_PIPE);
            } else {
                r.ok = kob::run(command_of(c)) == 0;
            }
            const bench_slot &s = board->slot[0];
            if (cold && s.server_pid)
                server_end_pid(kob::program_folder(), s.server_pid);
            if (!r.ok || s.done_phase != 1 || (cold && !s.server_pid)) {
                out[c].failed++;
                continue;
            }
            load[c].push_back(s.load_ms);
            unload[c].push_back(s.unload_ms);
            if (c == LOAD_COLD_PIPE)
                pipe_end[c].push_back(r.pipe_end_ms);
            if (cold)
                servers[c].push_back(r.servers);
        }
    for (load_case c : cases) {
        out[c].run = true;
        if (!board)
            out[c].failed = o.load_rounds;
        out[c].load_ms = summarise(load[c]);
        out[c].unload_ms = summarise(unload[c]);
        out[c].pipe_end_ms = summarise(pipe_end[c]);
        out[c].servers = summarise(servers[c]);
    }
    if (board) {
        UnmapViewOfFile(board);
        CloseHandle(mapping);
    }
}
