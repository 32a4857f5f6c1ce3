// Orchestrator role: runs each scenario (a server, client processes, the
// faults), collects the client reports, judges them by the rules of
// checks.h and prints the closing table. What the faults are and when they
// happen is decided here; whether what the clients saw is right, there.
#include "stress.h"
#include "checks.h"
#include "server.h"
#include "KOBDrv32.h"
#include "kob/block.h"

#include <stdio.h>
#include <algorithm>
#include <fstream>

namespace stress {
namespace {

const int FIRST_LOAD_THREADS = 2;
const long FIRST_LOAD_CALLS = 200;
const DWORD IN_CALL_KILL_MS = 300;   // from the holder's call to its kill
// Calls per thread of a load that runs until the scenario tells it to stop.
const long UNTIL_STOPPED = 1000000;

struct client_proc {
    HANDLE process = NULL;
    std::string report_path;
    client_result result;
};

// Everything one scenario run needs: its server, its clients, its folder.
struct run {
    const settings &cfg;
    long late_ms = 0;               // how late this row's fault answers, when it has one
    int row = 0;                    // which of its scenario's rows
    std::string dir;
    server srv;
    HANDLE stop = NULL, ready = NULL;
    std::vector<client_proc> clients;
    std::vector<std::string> sent_files;   // what every client process sent
    long procs32 = 0, procs64 = 0;
    int next_index = 0, next_slot = 0;
    bool deadline_hit = false;      // the clients were stopped by the deadline
    std::string client_exe;         // the client programs, when not this one and --client64
    std::string client_exe64;
    std::vector<std::string> files; // copies in the folder, removed at the end
    double t0 = 0;                  // when the scenario's load began

    run(const settings &c, long late, int r) : cfg(c), late_ms(late), row(r) {}

    // The scenario's folder and the objects shared with its clients.
    void open(const std::string &name)
    {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir = std::string(temp) + "kobstress-" + std::to_string(GetCurrentProcessId()) + "-" + name;
        CreateDirectoryA(dir.c_str(), NULL);
        stop = CreateEventA(NULL, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
        ResetEvent(stop);   // a client of an earlier scenario may still hold it open
        ready = CreateSemaphoreA(NULL, 0, 1000, ready_semaphore_name(GetCurrentProcessId()).c_str());
    }

    // One short-lived client initialises the bus before the load starts.
    bool initialize_bus()
    {
        std::string cmd = client_cmd("init", 1, "", 0, exe_path());
        clients.pop_back();
        return kob::wait_exit_code(spawn(cmd), 60000) == 0;
    }

    // A client's command line; calls 0: --calls of the settings. With
    // --client64 every other client process is a 64-bit one (exe, when
    // given, is the program to run, whatever its index).
    std::string client_cmd(const std::string &mode, int threads, const std::string &extra,
                           long calls = 0, const std::string &exe = "")
    {
        int index = next_index++, slot = next_slot;
        next_slot += threads;
        std::string out = dir + "\\client" + std::to_string(index) + ".json";
        std::string sent = dir + "\\sent" + std::to_string(index) + ".txt";
        sent_files.push_back(sent);
        bool wide = exe.empty() && !cfg.client64.empty() && index % 2 == 1;
        std::string program = !exe.empty() ? exe
                              : wide       ? (!client_exe64.empty() ? client_exe64 : cfg.client64)
                              : !client_exe.empty() ? client_exe : exe_path();
        (wide ? procs64 : procs32)++;
        std::string cmd = "\"" + program + "\" client --mode " + mode +
                          " --parent " + std::to_string(GetCurrentProcessId()) +
                          " --index " + std::to_string(index) +
                          " --threads " + std::to_string(threads) +
                          " --slot " + std::to_string(slot) +
                          " --seed " + std::to_string(cfg.seed) +
                          " --calls " + std::to_string(calls ? calls : cfg.calls) +
                          " --margin-ms " + std::to_string(cfg.margin_ms) +
                          " --q4-first " + std::to_string(srv.q4_first()) +
                          " --nq7-first " + std::to_string(srv.nq7_first()) +
                          " --infos \"" + srv.info_path() + "\" --out \"" + out + "\" --sent \"" + sent +
                          "\" " + extra;
        clients.push_back(client_proc{});
        clients.back().report_path = out;
        return cmd;
    }

    bool spawn_client(const std::string &mode, int threads, const std::string &extra, long calls = 0)
    {
        std::string cmd = client_cmd(mode, threads, extra, calls);
        clients.back().process = spawn(cmd);
        return clients.back().process != NULL;
    }

    // Waits until n more clients have loaded the library (or, with
    // --release, have come up to the point where they load).
    bool wait_ready(long n, DWORD ms = 60000)
    {
        for (long i = 0; i < n; i++)
            if (WaitForSingleObject(ready, ms) != WAIT_OBJECT_0)
                return false;
        return true;
    }

    double deadline() const { return now_ms() + 1000.0 * (double)cfg.deadline_s; }

    // Waits for every client to exit; sets the stop event at the deadline and
    // kills those that still run well after it.
    void finish_clients(double deadline)
    {
        bool stopped = false;
        for (client_proc &c : clients) {
            for (;;) {
                double left = deadline - now_ms();
                DWORD ms = left > 0 ? (DWORD)std::min(left, 200.0) : 200;
                if (WaitForSingleObject(c.process, ms) == WAIT_OBJECT_0) {
                    c.result.finished = true;
                    break;
                }
                if (now_ms() > deadline && !stopped) {
                    SetEvent(stop);
                    stopped = deadline_hit = true;
                }
                if (now_ms() > deadline + 30000) {
                    kob::end_process(c.process);
                    c.process = NULL;
                    break;
                }
            }
            c.result.complete = read_report(c.report_path, &c.result.report);
        }
    }

    // The clients told to stop now, and waited for (at most a minute).
    void stop_clients()
    {
        SetEvent(stop);
        finish_clients(now_ms() + 60000);
    }

    client_results results() const
    {
        client_results all;
        for (const client_proc &c : clients)
            all.push_back(c.result);
        return all;
    }

    // Adds the clients to the row and holds their calls to the fault's reach.
    void judge(outcome &o, const fault_reach &reach) const
    {
        client_results all = results();
        add_clients(o, all, deadline_hit);
        check_calls(o, all, reach, t0);
    }

    // The server's trace against what the clients sent, once the server
    // has stopped and every client has gone.
    void check_trace(outcome &o)
    {
        srv.stop();
        std::map<std::string, long> traced;
        if (!srv.traced(&traced)) {
            o.fail("the server's trace could not be read");
            return;
        }
        sent_tally sent;
        long unread = 0;
        for (const std::string &f : sent_files)
            unread += !read_sent(f, &sent);
        // A client that never loaded the library writes what it sent all the same.
        if (unread)
            o.fail(std::to_string(unread) + " clients left no whole record of what they sent");
        stress::check_trace(o, traced, sent);
    }

    // How often the server ran the late command.
    long late_traced()
    {
        std::map<std::string, long> traced;
        srv.traced(&traced);
        long n = 0;
        const std::string late = std::to_string(LATE_COMMAND) + ":";
        for (const auto &t : traced)
            n += t.first.compare(0, late.size(), late) == 0 ? t.second : 0;
        return n;
    }

    void end()
    {
        for (client_proc &c : clients) {
            if (c.process)
                CloseHandle(c.process);
            DeleteFileA(c.report_path.c_str());
        }
        for (const std::string &f : sent_files)
            DeleteFileA(f.c_str());
        srv.stop();
        srv.cleanup();
        for (const std::string &f : files)
            DeleteFileA(f.c_str());
        RemoveDirectoryA(dir.c_str());
        CloseHandle(stop);
        CloseHandle(ready);
    }
};

server_options plain_server(const settings &cfg)
{
    server_options opt;
    opt.kind = cfg.server;
    // Every thread of every client owns a Q4 device and an NQ7 channel;
    // holders and one-shot clients take a slot each as well.
    opt.devices = (int)(std::max(cfg.procs * cfg.threads, cfg.first_loaders * FIRST_LOAD_THREADS) +
                        cfg.cycle_procs + cfg.kills + 4);
    return opt;
}

server_options late_server(const settings &cfg, long late_ms)
{
    server_options opt = plain_server(cfg);
    opt.late_ms = late_ms;
    return opt;
}

server_options counting_server(const settings &cfg)
{
    server_options opt = plain_server(cfg);
    opt.count_clients = true;
    return opt;
}

std::string statuses_option(const char *list) { return std::string(" --failure-statuses ") + list; }

void scenario_load(run &r, outcome &o)
{
    for (long p = 0; p < r.cfg.procs; p++)
        r.spawn_client("load", (int)r.cfg.threads, "");
    r.finish_clients(r.deadline());
    r.judge(o, fault_reach{});
    require_no_leak(o, r.results());
}

struct kill_times {
    std::vector<double> held, killed;
    long sigkills = 0, terminated = 0;
    long after_reply = 0;           // in a call: the holder ended only after its reply was due
    double slowest_kill_ms = 0;     // from the kill's start to the holder's end
    bool sigkill_missing = false;   // no shell to send kill -9 from: TerminateProcess instead
    long sigkill_failed = 0;        // kill -9 sent, and the holder lived on
};

// Sends kill -9 from Linux to the process whose command line holds `token`
// (unique to the holder), through a shell that Wine starts as a Linux
// program: it finds the process id by the token and kills it. The
// pattern's bracket keeps the shell itself from matching. Wine gives no
// handle of a Linux program to wait on: the caller waits for the holder to
// end. false when no shell could be started (not under Wine).
bool sigkill(const std::string &token)
{
    std::string pattern = token.substr(0, token.size() - 1) + "[" + token.substr(token.size() - 1) + "]";
    std::string escaped;
    for (char ch : pattern)
        escaped += ch == '.' ? std::string("\\.") : std::string(1, ch);
    // One grep over every process's command line: fast enough to land
    // inside a call of a few hundred milliseconds.
    std::string cmd = "/bin/sh -c \"for f in $(grep -l -a -e '" + escaped +
                      "' /proc/[0-9]*/cmdline 2>/dev/null); do p=${f#/proc/}; kill -9 ${p%/cmdline}; done\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi))
        return false;
    if (pi.hThread)
        CloseHandle(pi.hThread);
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    return true;
}

// Waits until the block holds the request `code` for `device`: only the
// holder of the access lock writes it, so its sender holds the lock and
// has sent it (or is about to: the words go in first). false after ms.
bool request_in_block(int32_t code, int32_t device, DWORD ms)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK);
    const uint8_t *block = m ? (const uint8_t *)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : NULL;
    bool seen = false;
    for (double until = now_ms() + ms; block && !seen && now_ms() < until; Sleep(1))
        seen = kob_block_word(block, KOB_OFF_CODE) == code && kob_block_word(block, KOB_OFF_WORD4) == device;
    if (block)
        UnmapViewOfFile(block);
    if (m)
        CloseHandle(m);
    return seen;
}

// Starts a holder, lets it take the lock (directly, or inside a call the
// server answers late), kills it, and repeats. The kills take turns: kill
// -9 from Linux, then TerminateProcess (the row picks which comes first).
kill_times kill_holders_during_load(run &r, bool in_call)
{
    kill_times t;
    for (long k = 0; k < r.cfg.kills; k++) {
        // Unique on the machine: the kill -9 finds the holder by it.
        std::string held_name = "KOBStressHeld." + std::to_string(GetCurrentProcessId()) + "." +
                                std::to_string(k) + "." + std::to_string((unsigned long long)(now_ms() * 1000));
        HANDLE held = CreateEventA(NULL, TRUE, FALSE, held_name.c_str());
        int32_t device = (int32_t)(r.srv.q4_first() + r.next_slot);
        std::string cmd = r.client_cmd(in_call ? "hold-in-call" : "hold", 1, "--held " + held_name);
        r.clients.pop_back();   // the holder leaves no report (only what it sent)
        HANDLE holder = spawn(cmd);
        bool by_signal = (k + r.row) % 2 == 0;
        // A holder in a call holds the lock once its request is in the
        // block; its lock wait may run out first under load (then it is
        // not counted as a holder).
        if (holder && WaitForSingleObject(held, 20000) == WAIT_OBJECT_0 &&
            (!in_call || request_in_block(LATE_COMMAND, device, KOB_WAIT_LOCK_MS + 500))) {
            double in_at = now_ms();
            t.held.push_back(in_at);
            Sleep(in_call ? IN_CALL_KILL_MS : 100);   // others queue up on the lock meanwhile
            double kill_at = now_ms();
            t.killed.push_back(kill_at);
            if (by_signal && !sigkill(held_name))
                t.sigkill_missing = true, by_signal = false;
            if (!by_signal)
                TerminateProcess(holder, 1);
            if (WaitForSingleObject(holder, 10000) == WAIT_OBJECT_0) {
                (by_signal ? t.sigkills : t.terminated)++;
                double ended = now_ms();
                t.slowest_kill_ms = std::max(t.slowest_kill_ms, ended - kill_at);
                t.after_reply += in_call && ended - in_at >= (double)r.late_ms;
            } else {
                t.sigkill_failed++;
            }
        }
        kob::end_process(holder);   // also one that never got the lock
        CloseHandle(held);
        Sleep(in_call ? (DWORD)r.late_ms + 1000 : 500);   // the late reply is over
    }
    return t;
}

// Kills holders of the lock during the load and checks what the others saw.
// in_call: the holder is a client killed inside a library call of its own
// that the server answers late, so the reply to its request is still owed
// when the next caller takes the lock.
void kill_holders(run &r, outcome &o, bool in_call)
{
    long loaders = std::max(1L, r.cfg.procs - 1);
    for (long p = 0; p < loaders; p++)
        r.spawn_client("load", (int)r.cfg.threads,
                       statuses_option(in_call ? "258,1000100" : "1000100"),
                       UNTIL_STOPPED);   // until the kills are over
    r.wait_ready(loaders);
    kill_times t = kill_holders_during_load(r, in_call);
    SetEvent(r.stop);
    r.finish_clients(r.deadline());
    r.judge(o, holder_kill_reach(t.held, t.killed, in_call, (double)r.late_ms, (double)r.cfg.margin_ms));
    check_holder_kills(o, r.results(), t.killed.size(), r.cfg.kills);
    if (t.sigkill_failed)
        o.fail(std::to_string(t.sigkill_failed) + " holders lived on after kill -9");
    if (t.after_reply)
        o.fail(std::to_string(t.after_reply) + " holders ended only after their reply was due: not killed inside "
               "their call");
    o.notes.push_back(std::to_string(t.killed.size()) + " holders killed" +
                      (in_call ? " inside a call answered " + std::to_string(r.late_ms) + " ms late"
                               : std::string(" holding the lock")) +
                      " (" + std::to_string(t.sigkills) + " with kill -9, " + std::to_string(t.terminated) +
                      " with TerminateProcess; the slowest ended " +
                      std::to_string((long)t.slowest_kill_ms) + " ms after its kill began)" +
                      (t.sigkill_missing ? "; no shell for kill -9 here: TerminateProcess instead" : ""));
}

void scenario_kill_holder(run &r, outcome &o) { kill_holders(r, o, false); }
void scenario_kill_in_call(run &r, outcome &o) { kill_holders(r, o, true); }

// Load clients that call until told to stop, with the given failure
// statuses made correct: a server kill must come in the middle of their
// work, and the bound on their calls is the time.
void load_until_stopped(run &r, const char *statuses, const std::string &extra = "")
{
    for (long p = 0; p < r.cfg.procs; p++)
        r.spawn_client("load", (int)r.cfg.threads,
                       statuses_option(statuses) + " --kinds " + r.cfg.kill_server_kinds + extra, UNTIL_STOPPED);
    r.wait_ready(r.cfg.procs);
    Sleep((DWORD)r.cfg.kill_after_ms);
}

// The server is killed in the middle of the load: from then on calls time
// out (258) or their lock wait runs out behind one that does (1000100),
// each within its time-outs, and every client still unloads and exits.
void scenario_kill_server(run &r, outcome &o)
{
    load_until_stopped(r, "258,1000100");
    double killed_at = now_ms();
    r.srv.kill();
    Sleep(3 * KOB_WAIT_LOCK_MS);   // long enough for calls to find the server gone
    double stopped = now_ms();
    r.stop_clients();
    double unload_ms = now_ms() - stopped;
    r.judge(o, server_kill_reach(killed_at));
    check_noticed(o, r.results());
    char line[160];
    snprintf(line, sizeof line, "all clients out %.0f ms after stop", unload_ms);
    o.notes.push_back(line);
}

// One client alone: each late call returns 258, and the calls right after
// it, whether the late reply is still on its way or has arrived while
// nobody waited, get their own replies. When the late reply comes while
// the next call still has half its acknowledge wait left, only the late
// calls themselves may fail; a later reply may keep the calls made at once
// from being sent (258) until it has come.
void scenario_late_probe(run &r, outcome &o)
{
    r.spawn_client("probe", 1, statuses_option("258") + " --probes " + std::to_string(r.cfg.probes) +
                   " --settle-ms " + std::to_string(r.late_ms + 500));
    r.finish_clients(r.deadline());
    r.judge(o, late_reach(late_calls(r.results()), (double)r.late_ms, (double)r.cfg.margin_ms));
    // 100 ms to spare for the scheduling of both sides.
    bool every_check = r.late_ms + 100 <= KOB_WAIT_ACK_MS + KOB_WAIT_ACK_MS / 2;
    check_probes(o, r.results(), r.cfg.probes, every_check);
}

void scenario_late_load(run &r, outcome &o)
{
    for (long p = 0; p < r.cfg.procs; p++)
        r.spawn_client("load", (int)r.cfg.threads,
                       statuses_option("258,1000100") + " --pace-ms 10 --late " +
                           std::to_string(r.cfg.late_per_client),
                       std::min(r.cfg.calls, r.cfg.late_calls));
    r.finish_clients(r.deadline());
    std::vector<event> late = late_calls(r.results());
    r.judge(o, late_reach(late, (double)r.late_ms, (double)r.cfg.margin_ms));
    r.srv.stop();
    check_late_provoked(o, late, r.late_traced());
}

// Clients load and unload the library in a loop while others call: every
// register has its unregister and no cycle leaks a handle.
void scenario_cycles(run &r, outcome &o)
{
    // The loaders call until the last cycling client is done.
    long loaders = std::max(1L, r.cfg.procs - r.cfg.cycle_procs);
    for (long p = 0; p < loaders; p++)
        r.spawn_client("load", (int)r.cfg.threads, "", UNTIL_STOPPED);
    r.wait_ready(loaders);
    std::vector<HANDLE> cyclers;
    for (long p = 0; p < r.cfg.cycle_procs; p++) {
        r.spawn_client("cycle", 1, "--cycles " + std::to_string(r.cfg.cycles));
        cyclers.push_back(r.clients.back().process);
    }
    double deadline = r.deadline();
    for (HANDLE h : cyclers)
        WaitForSingleObject(h, (DWORD)std::max(0.0, deadline - now_ms()));
    SetEvent(r.stop);
    r.finish_clients(deadline);
    r.srv.stop();
    client_counts counts;
    bool counted = r.srv.counts(&counts);
    r.judge(o, fault_reach{});
    check_cycles(o, r.results(), counted, counts, loaders);
}

// The server starts recorded by the launcher: "launch <pid> <server pid>".
std::vector<DWORD> read_launches(const std::string &path)
{
    std::vector<DWORD> servers;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return servers;
    unsigned long launcher = 0, pid = 0;
    while (fscanf(f, " launch %lu %lu", &launcher, &pid) == 2)
        servers.push_back((DWORD)pid);
    fclose(f);
    return servers;
}

// No server runs; several processes load the library at the same moment,
// released together by one manual-reset event. Each finds no started
// signal, or finds the one another created a moment earlier; the library
// starts one server, and every load waits until that server's objects
// exist. Then each client checks calls as usual.
void scenario_first_loads(run &r, outcome &o)
{
    const settings &cfg = r.cfg;
    // The clients run from a folder of their own with the library and,
    // under the server's name, the launcher that records each start.
    std::string client = r.dir + "\\kobstress.exe", launcher = r.dir + "\\" KOB_SERVER_PROGRAM;
    std::string dll = r.dir + "\\KOBDrv32.dll", log = r.dir + "\\launches.txt";
    r.files = {client, launcher, dll, log};
    bool copied = r.srv.prepare(plain_server(cfg), r.dir) &&
                  CopyFileA(exe_path().c_str(), client.c_str(), FALSE) &&
                  CopyFileA(exe_path().c_str(), launcher.c_str(), FALSE) &&
                  CopyFileA((program_folder() + "KOBDrv32.dll").c_str(), dll.c_str(), FALSE);
    // The 64-bit clients beside them, their library starting the same launcher.
    if (copied && !cfg.client64.empty()) {
        std::string client64 = r.dir + "\\kobstress64.exe", dll64 = r.dir + "\\KOBDrv64.dll";
        std::string folder64 = cfg.client64.substr(0, cfg.client64.find_last_of("\\/") + 1);
        r.files.push_back(client64);
        r.files.push_back(dll64);
        copied = CopyFileA(cfg.client64.c_str(), client64.c_str(), FALSE) &&
                 CopyFileA((folder64 + "KOBDrv64.dll").c_str(), dll64.c_str(), FALSE);
        r.client_exe64 = client64;
    }
    if (!copied) {
        o.fail("the scenario's folder could not be set up (or a server still runs)");
        return;
    }
    r.client_exe = client;
    SetEnvironmentVariableA(LAUNCH_LOG_VARIABLE, log.c_str());
    SetEnvironmentVariableA(SERVER_COMMAND_VARIABLE, r.srv.command().c_str());
    DWORD pid = GetCurrentProcessId();
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, release_event_name(pid).c_str());
    HANDLE gate = CreateEventA(NULL, TRUE, FALSE, gate_event_name(pid).c_str());
    for (long p = 0; p < cfg.first_loaders; p++)
        r.spawn_client("load", FIRST_LOAD_THREADS,
                       "--release " + release_event_name(pid) + " --gate " + gate_event_name(pid),
                       std::min(cfg.calls, FIRST_LOAD_CALLS));
    bool all_there = r.wait_ready(cfg.first_loaders);
    Sleep(300);   // every client is in its wait on the release event
    SetEvent(release);
    bool all_loaded = r.wait_ready(cfg.first_loaders, 30000);
    SetEnvironmentVariableA(LAUNCH_LOG_VARIABLE, NULL);
    SetEnvironmentVariableA(SERVER_COMMAND_VARIABLE, NULL);
    std::vector<DWORD> servers = read_launches(log);
    if (!servers.empty() && servers[0])
        r.srv.take(servers[0]);
    check_first_loads(o, servers.size(), all_there && all_loaded);
    bool initialized = objects_exist() && r.initialize_bus();
    if (!initialized)
        o.fail("the bus could not be initialised after the loads");
    SetEvent(gate);
    r.finish_clients(r.deadline());
    r.judge(o, fault_reach{});
    if (initialized)
        require_no_leak(o, r.results());
    double slowest_load = 0;
    for (const client_proc &c : r.clients)
        slowest_load = std::max(slowest_load, c.result.report.load_ms);
    char line[160];
    snprintf(line, sizeof line, "%ld processes loaded at once; %zu server start(s); slowest load %.0f ms",
             cfg.first_loaders, servers.size(), slowest_load);
    o.notes.push_back(line);
    // Second servers, if any, found the objects and ended on their own.
    for (size_t i = 1; i < servers.size(); i++)
        if (HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, servers[i]))
            kob::wait_exit_code(h, 5000);
    CloseHandle(release);
    CloseHandle(gate);
}

// The server is killed under load and a new one is started by hand while
// the clients stay loaded (and so keep the named objects alive). The new
// server takes the objects over and announces itself; the bus is
// initialised again; every call that begins after the takeover gets its
// own reply (checks.h: recovery_deadline), and nothing reports success
// that was not carried out.
void scenario_replace_server(run &r, outcome &o)
{
    load_until_stopped(r, "258,1000100,3001", " --voids");
    replacement t;
    t.killed_at = now_ms();
    r.srv.kill();
    Sleep(3 * KOB_WAIT_LOCK_MS);   // calls find the server gone
    // The old server's setting of the started signal may still be pending:
    // take it, so that the wait below sees the new server's.
    HANDLE started = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    if (started)
        WaitForSingleObject(started, 0);
    DWORD takeover_ms = (DWORD)takeover_limit_ms();
    t.replaced_at = now_ms();
    if (!started || !r.srv.start_again()) {
        o.fail("the new server could not be started");
    } else {
        HANDLE both[2] = {started, r.srv.process};
        DWORD got = WaitForMultipleObjects(2, both, FALSE, takeover_ms);
        if (got == WAIT_OBJECT_0)
            t.announced_at = now_ms();
        else if (got == WAIT_OBJECT_0 + 1)
            o.fail("the new server exited with code " + std::to_string(r.srv.exit_code()) +
                   " instead of taking over the objects the clients still hold");
        else
            o.fail("the new server did not take over and announce itself within " +
                   std::to_string(takeover_ms) + " ms of its start");
    }
    if (started)
        CloseHandle(started);
    double recover_by = recovery_deadline(t);
    // A fresh server's bus is not initialised: device calls get 3001 from
    // it until the bus is initialised again.
    while (t.announced_at && !t.initialized_at && now_ms() < recover_by + 5000) {
        if (r.initialize_bus())
            t.initialized_at = now_ms();
        else
            Sleep(200);
    }
    if (t.announced_at && !t.initialized_at)
        o.fail("the bus could not be initialised on the new server");
    // Time for every thread's clean calls after the bus is set up again.
    double until = std::max(recover_by, t.initialized_at) + 2000;
    if (now_ms() < until)
        Sleep((DWORD)(until - now_ms()));
    r.stop_clients();
    r.judge(o, replace_reach(t, recover_by));
    check_recovered(o, r.results());
    takeover_seen seen = takeover_of(r.results(), t.replaced_at);
    if (!seen.first_answer_at)
        o.fail("no call was answered after the new server's start");
    double last_failure = 0, last_failed_start = 0;
    for (const client_proc &c : r.clients) {
        for (const auto &st : c.result.report.statuses)
            last_failure = std::max(last_failure, st.second.last);
        for (const event &e : c.result.report.events)
            if (e.kind == event_kind::timeout || e.kind == event_kind::lockfail || e.kind == event_kind::abandoned)
                last_failed_start = std::max(last_failed_start, e.start);
    }
    double first_answer_ms = seen.first_answer_at ? seen.first_answer_at - t.replaced_at : -1.0;
    char line[600];
    snprintf(line, sizeof line,
             "new server started %.0f ms after the kill; from its start: took over and announced itself "
             "after %.0f ms (within %lu ms), first call answered after %.0f ms, the slowest call around "
             "the takeover took %.0f ms, bus initialised after %.0f ms; the last call to get 258 or "
             "1000100 began %.0f ms after the start (calls beginning after the takeover must succeed), "
             "the last failure ended %.0f ms after it",
             t.replaced_at - t.killed_at, t.announced_at ? t.announced_at - t.replaced_at : -1.0,
             (unsigned long)takeover_ms, first_answer_ms, seen.slowest_ms,
             t.initialized_at ? t.initialized_at - t.replaced_at : -1.0, last_failed_start - t.replaced_at,
             last_failure - t.replaced_at);
    o.notes.push_back(line);
    o.measures["takeover_first_answer_ms"] = first_answer_ms;
    o.measures["takeover_slowest_call_ms"] = seen.slowest_ms;
    o.measures["takeover_announced_ms"] = t.announced_at ? t.announced_at - t.replaced_at : -1.0;
}

// The rows of a scenario whose fault answers late: one per value of a
// list of the settings, or one with a single value.
std::vector<long> probe_late(const settings &cfg) { return {cfg.late_ms}; }
std::vector<long> load_late(const settings &cfg) { return cfg.late_load_ms; }
std::vector<long> in_call_late(const settings &cfg) { return cfg.in_call_ms; }

struct scenario_entry {
    const char *name;
    const char *folder;
    // The scenario's server, started (and the bus initialised) before the
    // body runs; NULL: the body sees to its server itself.
    server_options (*server)(const settings &, long late_ms);
    void (*body)(run &, outcome &);
    // How late its fault answers, one row each (in the row's name); NULL:
    // one row, no late answers.
    std::vector<long> (*lates)(const settings &);
};

server_options plain(const settings &cfg, long) { return plain_server(cfg); }
server_options counting(const settings &cfg, long) { return counting_server(cfg); }

const scenario_entry SCENARIOS[] = {
    {"load", "load", plain, scenario_load, NULL},
    {"kill-lock-holder", "holder", plain, scenario_kill_holder, NULL},
    {"kill-client-in-call", "incall", late_server, scenario_kill_in_call, in_call_late},
    {"kill-server", "server", plain, scenario_kill_server, NULL},
    {"late-answer-probe", "probe", late_server, scenario_late_probe, probe_late},
    {"late-answers-under-load", "late", late_server, scenario_late_load, load_late},
    {"load-unload-cycles", "cycles", counting, scenario_cycles, NULL},
    {"concurrent-first-loads", "firstloads", NULL, scenario_first_loads, NULL},
    {"replace-server", "replace", plain, scenario_replace_server, NULL},
};

const scenario_entry *scenario_named(const std::string &name)
{
    for (const scenario_entry &e : SCENARIOS)
        if (name == e.name)
            return &e;
    return NULL;
}

// "3.5 s", "10 s", "0.6 s": how late, in a row's name.
std::string seconds_text(long ms)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", (double)ms / 1000.0);
    return text;
}

// Every scenario row: its folder and server, its body, the server's trace
// held to what the clients sent, the folder cleaned up.
outcome run_scenario(const settings &cfg, const scenario_entry &e, long late_ms, int row)
{
    outcome o;
    o.scenario = e.lates ? std::string(e.name) + " " + seconds_text(late_ms) : e.name;
    double began = now_ms();
    run r(cfg, late_ms, row);
    r.open(e.folder + std::to_string(row));
    if (e.server && !r.srv.start(e.server(cfg, late_ms), r.dir))
        o.fail("server did not start");
    else if (e.server && !r.initialize_bus())
        o.fail("the bus could not be initialised");
    else {
        r.t0 = now_ms();
        e.body(r, o);
        r.check_trace(o);
    }
    o.procs32 = r.procs32;
    o.procs64 = r.procs64;
    r.end();
    o.seconds = (now_ms() - began) / 1000.0;
    return o;
}

// The scenarios need the bus objects to themselves: a server that already
// runs in this Wine prefix would keep every scenario's own from starting.
bool prefix_is_free()
{
    if (wait_objects(false, 3000))
        return true;
    char prefix[MAX_PATH] = "";
    GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix);
    fprintf(stderr,
            "kobstress: a KOB server is already running in this Wine prefix%s%s%s: its objects exist\n"
            "  before any scenario has started, and each scenario needs them to itself.\n"
            "  Stop it first: ./kob --stop-server stops the simulator that ./kob started in the\n"
            "  project's prefix; WINEPREFIX=%s wineserver -k ends every program of this prefix.\n"
            "  make stress runs in a prefix of its own (build/wineprefix-stress), so a simulator\n"
            "  running in the project's prefix does not get in its way.\n",
            *prefix ? " (" : "", prefix, *prefix ? ")" : "", *prefix ? prefix : "<prefix>");
    return false;
}

} // namespace

int run_orchestrator(settings cfg)
{
    SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);   // the servers take only our options
    if (cfg.server == "auto")
        cfg.server = GetFileAttributesA((program_folder() + KOB_SERVER_PROGRAM).c_str()) != INVALID_FILE_ATTRIBUTES
                         ? "sim" : "standin";
    if (!cfg.client64.empty() && GetFileAttributesA(cfg.client64.c_str()) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "kobstress: --client64: there is no %s (build the 64-bit tree: make build)\n",
                cfg.client64.c_str());
        return 2;
    }
    printf("kobstress: %ld processes x %ld threads, %ld calls per thread, seed %ld, server %s, %s\n",
           cfg.procs, cfg.threads, cfg.calls, cfg.seed,
           cfg.server == "sim" ? "KOBSrv32.EXE (simulator)" : "stand-in",
           cfg.client64.empty() ? "32-bit clients" : "32- and 64-bit clients (every other process)");
    fflush(stdout);
    // Each thread owns a Q4 device and a quarter of an NQ7 device; the bus
    // holds at most 100 devices.
    int slots = plain_server(cfg).devices;
    if (slots + (slots + 3) / 4 > 100) {
        fprintf(stderr, "kobstress: %ld processes x %ld threads need more than the bus's 100 devices\n",
                cfg.procs, cfg.threads);
        return 2;
    }
    for (const std::string &name : scenario_names())
        if (!scenario_named(name)) {
            fprintf(stderr, "kobstress: scenario %s has no runner\n", name.c_str());
            return 2;
        }
    if (!prefix_is_free())
        return 2;
    std::vector<outcome> rows;
    for (const std::string &name : cfg.scenarios) {
        const scenario_entry &e = *scenario_named(name);
        std::vector<long> lates = e.lates ? e.lates(cfg) : std::vector<long>{0};
        for (size_t i = 0; i < lates.size(); i++) {
            rows.push_back(run_scenario(cfg, e, lates[i], (int)i));
            printf("  %-31s done in %.1f s\n", rows.back().scenario.c_str(), rows.back().seconds);
            fflush(stdout);
        }
    }
    printf("%s", closing_table(rows).c_str());
    if (!cfg.json_path.empty()) {
        std::ofstream f(cfg.json_path, std::ios::binary | std::ios::trunc);
        f << summary_json(rows) << '\n';
        f.close();
        if (f.fail()) {
            fprintf(stderr, "kobstress: cannot write the summary to %s\n", cfg.json_path.c_str());
            return 2;
        }
    }
    fflush(stdout);
    for (const outcome &o : rows)
        if (!o.passed())
            return 1;
    return 0;
}

} // namespace stress
