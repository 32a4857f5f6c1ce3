// Orchestrator role: runs each scenario (a server, client processes, the
// faults), collects the client reports, checks what must hold afterwards
// and prints one summary row per scenario.
//
// What every scenario holds its calls to: a call returns 0 with its own
// data, or a failure status. Status 0 with data that is not the call's own
// is a mismatch and fails the scenario, whatever fault runs. A failure
// status fails it too unless the scenario's fault makes that status correct
// for that call, and then only within the fault's reach: 258 and a lock
// wait that ran out (1000100) only while a reply owed to the fault can keep
// a call waiting, 1000100 at once only for the one waiter that finds the
// lock of a killed holder abandoned, and a server's result code only while
// a fresh server is not set up yet. Such calls are counted as failures in
// the table, never as mismatches.
#include "stress.h"
#include "server.h"
#include "KOBDrv32.h"
#include "channel/block.h"

#include <stdio.h>
#include <algorithm>
#include <functional>

namespace stress {
namespace {

struct settings {
    int procs = 8, threads = 4;
    long calls = 2000;
    long late_calls = 600;       // per thread in the paced late-answer load
    long cycles = 50;
    int cycle_procs = 3;
    int kills = 3;
    int first_loaders = 8;       // processes loading at once with no server
    long seed = 1;
    long margin_ms = 1500;
    long deadline_ms = 240000;
    long late_ms = 1500;         // how late the server answers Q4GetMode
    int late_per_client = 2;     // late-answered calls per client process
    long probes = 8;
    long kill_after_ms = 1000;   // load before the server is killed
    long recover_ms = 10000;     // a replaced server serves every client by then
    // After the kill a raw call holds the lock for its 10 s acknowledge
    // wait; the short form leaves raw calls out of the server kills.
    std::string kill_server_kinds = "q4,nq7,info,text,raw";
    std::string server = "auto";
    std::vector<std::string> scenarios;
};

const int FIRST_LOAD_THREADS = 2;
const long FIRST_LOAD_CALLS = 200;

// One row of the summary, and the reasons it failed.
struct outcome {
    std::string scenario;
    long calls = 0, failures = 0, mismatches = 0;
    double slowest_ms = 0;
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    void fail(const std::string &why) { problems.push_back(why); }
};

struct client_proc {
    HANDLE process = NULL;
    std::string report_path;
    client_report report;
    bool finished = false, complete = false;
};

// Everything one scenario run needs: its server, its clients, its folder.
struct run {
    const settings &cfg;
    std::string dir;
    server srv;
    HANDLE stop = NULL, ready = NULL;
    std::vector<client_proc> clients;
    int next_index = 0, next_slot = 0;
    bool deadline_hit = false;      // the clients were stopped by the deadline
    std::string client_exe;         // the client program, when not this one

    explicit run(const settings &c) : cfg(c) {}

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

    bool begin(const std::string &name, const server_options &opt)
    {
        open(name);
        return srv.start(opt, dir) && initialize_bus();
    }

    // One short-lived client initialises the bus before the load starts.
    bool initialize_bus()
    {
        std::string cmd = client_cmd("init", 1, "", exe_path());
        clients.pop_back();
        HANDLE h = spawn(cmd);
        DWORD code = 1;
        if (h && WaitForSingleObject(h, 60000) == WAIT_OBJECT_0)
            GetExitCodeProcess(h, &code);
        if (h)
            CloseHandle(h);
        return code == 0;
    }

    std::string client_cmd(const std::string &mode, int threads, const std::string &extra,
                           const std::string &exe = "")
    {
        int index = next_index++, slot = next_slot;
        next_slot += threads;
        std::string out = dir + "\\client" + std::to_string(index) + ".txt";
        std::string program = !exe.empty() ? exe : !client_exe.empty() ? client_exe : exe_path();
        std::string cmd = "\"" + program + "\" client --mode " + mode +
                          " --parent " + std::to_string(GetCurrentProcessId()) +
                          " --index " + std::to_string(index) +
                          " --threads " + std::to_string(threads) +
                          " --slot " + std::to_string(slot) +
                          " --seed " + std::to_string(cfg.seed) +
                          " --calls " + std::to_string(cfg.calls) +
                          " --margin-ms " + std::to_string(cfg.margin_ms) +
                          " --q4-first " + std::to_string(srv.q4_first()) +
                          " --nq7-first " + std::to_string(srv.nq7_first()) +
                          " --infos \"" + srv.info_path() + "\" --out \"" + out + "\" " + extra;
        clients.push_back(client_proc{});
        clients.back().report_path = out;
        return cmd;
    }

    bool spawn_client(const std::string &mode, int threads, const std::string &extra)
    {
        std::string cmd = client_cmd(mode, threads, extra);
        clients.back().process = spawn(cmd);
        return clients.back().process != NULL;
    }

    // Waits until n more clients have loaded the library (or, with
    // --release, have come up to the point where they load).
    bool wait_ready(int n, DWORD ms = 60000)
    {
        for (int i = 0; i < n; i++)
            if (WaitForSingleObject(ready, ms) != WAIT_OBJECT_0)
                return false;
        return true;
    }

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
                    c.finished = true;
                    break;
                }
                if (now_ms() > deadline && !stopped) {
                    SetEvent(stop);
                    stopped = deadline_hit = true;
                }
                if (now_ms() > deadline + 30000) {
                    TerminateProcess(c.process, 99);
                    WaitForSingleObject(c.process, 5000);
                    break;
                }
            }
            c.complete = c.report.read(c.report_path);
        }
    }

    void end()
    {
        for (client_proc &c : clients) {
            if (c.process)
                CloseHandle(c.process);
            DeleteFileA(c.report_path.c_str());
        }
        srv.stop();
        srv.cleanup();
        RemoveDirectoryA(dir.c_str());
        CloseHandle(stop);
        CloseHandle(ready);
    }
};

void add_clients(outcome &o, const run &r, bool require_complete = true)
{
    if (r.deadline_hit)
        o.notes.push_back("stopped at the --deadline-s limit before every thread had made its calls");
    long load_failed = 0;
    for (const client_proc &c : r.clients) {
        o.calls += c.report.calls;
        o.failures += c.report.failures;
        o.mismatches += c.report.mismatches;
        o.slowest_ms = std::max(o.slowest_ms, c.report.slowest_ms);
        load_failed += c.report.load_failed;
        if (c.report.hung_threads)
            o.fail(std::to_string(c.report.hung_threads) + " thread(s) hung");
        if (require_complete && (!c.finished || !c.complete))
            o.fail("a client did not finish or left no report");
    }
    if (load_failed)
        o.fail(std::to_string(load_failed) + " of " + std::to_string(r.clients.size()) +
               " clients could not load the library");
}

// Threads and the library come and go; the process's handles must not.
void require_no_leak(outcome &o, const run &r)
{
    for (const client_proc &c : r.clients)
        if (c.report.handles_before != c.report.handles_after)
            o.fail("a load client held " + std::to_string(c.report.handles_before) +
                   " handles before the load and " + std::to_string(c.report.handles_after) +
                   " after the unload");
}

// Where a scenario's fault makes failure statuses correct.
struct span {
    double from, to;
};

struct fault_reach {
    // 258, and 1000100 after a whole lock wait: the call overlapped one of
    // these spans.
    std::vector<span> waits;
    // 1000100 at once: at most one call after each of these kills.
    std::vector<double> kills;
    // Other statuses (a server's result codes): every such call started
    // after the span's start and ended before its end.
    std::map<int32_t, span> server_statuses;
};

bool overlaps(const event &e, const std::vector<span> &spans)
{
    for (const span &s : spans)
        if (e.start <= s.to && e.end >= s.from)
            return true;
    return false;
}

std::string describe(const event &e)
{
    char line[256];
    snprintf(line, sizeof line, "%s status %ld after %.1f ms", e.detail.c_str(), (long)e.status,
             e.end - e.start);
    return line;
}

// Holds every call of the run to the rule at the top of this file and
// leaves one note with the failure statuses seen.
void check_calls(outcome &o, const run &r, const fault_reach &reach, double t0)
{
    long mismatches = 0, unexpected = 0, slow = 0, dropped = 0;
    long outside = 0, abandoned = 0, early = 0;
    std::vector<long> per_kill(reach.kills.size(), 0);
    std::map<int32_t, status_span> statuses;
    std::map<int32_t, long> late_statuses;
    std::map<std::string, int> shown;
    auto example = [&](const std::string &kind, const std::string &text) {
        if (shown[kind]++ < 3)
            o.notes.push_back(kind + ": " + text);
    };
    for (const client_proc &c : r.clients) {
        const client_report &rep = c.report;
        mismatches += rep.mismatches;
        unexpected += rep.unexpected;
        slow += rep.slow;
        dropped += rep.events_dropped;
        for (const auto &st : rep.statuses)
            statuses[st.first].merge(st.second);
        for (const event &e : rep.events) {
            if (e.kind == "mismatch" || e.kind == "unexpected" || e.kind == "slow")
                example(e.kind, e.detail + " (status " + std::to_string(e.status) + ")");
            if ((e.kind == "timeout" || e.kind == "lockfail") && !overlaps(e, reach.waits)) {
                outside++;
                char at[64];
                snprintf(at, sizeof at, " at %.0f ms", e.start - t0);
                example("outside", describe(e) + at);
            }
            if (e.kind == "abandoned") {
                abandoned++;
                size_t k = 0;
                while (k < reach.kills.size() && e.end >= reach.kills[k])
                    k++;
                if (k == 0)
                    early++;
                else
                    per_kill[k - 1]++;
            }
        }
        for (const auto &st : rep.statuses) {
            if (st.first == KOB_WAIT_TIMEOUT || st.first == KOB_ERR_LOCK_TIMEOUT)
                continue;
            auto it = reach.server_statuses.find(st.first);
            if (it == reach.server_statuses.end())
                continue;   // counted as unexpected by the client
            if (st.second.first < it->second.from || st.second.last > it->second.to)
                late_statuses[st.first]++;
        }
    }
    for (const auto &ls : late_statuses)
        o.fail("status " + std::to_string(ls.first) + " came outside the time its fault makes it correct (" +
               std::to_string(ls.second) + " clients)");
    if (mismatches)
        o.fail(std::to_string(mismatches) + " calls returned 0 with data that was not their own");
    if (unexpected)
        o.fail(std::to_string(unexpected) + " calls returned a status that this scenario's fault does not make correct");
    if (slow)
        o.fail(std::to_string(slow) + " calls took longer than their lock and acknowledge time-outs");
    if (dropped)
        o.fail(std::to_string(dropped) + " failures too many to check one by one");
    if (outside)
        o.fail(std::to_string(outside) + " calls got 258 or ran out of their lock wait with no fault in reach");
    if (early)
        o.fail(std::to_string(early) + " calls found the lock abandoned before any holder was killed");
    for (size_t k = 0; k < per_kill.size(); k++)
        if (per_kill[k] > 1)
            o.fail(std::to_string(per_kill[k]) + " calls found the lock abandoned after kill " +
                   std::to_string(k + 1) + " (one can)");
    if (!statuses.empty()) {
        std::string line = "failure statuses:";
        for (const auto &st : statuses)
            line += " " + std::to_string(st.first) + " x " + std::to_string(st.second.count);
        if (abandoned)
            line += " (" + std::to_string(abandoned) + " of the 1000100 found the lock abandoned)";
        o.notes.push_back(line);
    }
}

double scenario_deadline(const settings &cfg) { return now_ms() + (double)cfg.deadline_ms; }

server_options plain_server(const settings &cfg)
{
    server_options opt;
    opt.kind = cfg.server;
    // Every thread of every client owns a Q4 device and an NQ7 channel;
    // holders and one-shot clients take a slot each as well.
    opt.devices = std::max(cfg.procs * cfg.threads, cfg.first_loaders * FIRST_LOAD_THREADS) +
                  cfg.cycle_procs + cfg.kills + 4;
    return opt;
}

server_options late_server(const settings &cfg)
{
    server_options opt = plain_server(cfg);
    opt.late_ms = cfg.late_ms;
    return opt;
}

std::string statuses_option(const char *list) { return std::string(" --failure-statuses ") + list; }

outcome scenario_load(const settings &cfg)
{
    outcome o;
    o.scenario = "load";
    run r(cfg);
    if (!r.begin("load", plain_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, "");
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    require_no_leak(o, r);
    check_calls(o, r, fault_reach{}, t0);
    r.end();
    return o;
}

const DWORD IN_CALL_KILL_MS = 300;   // from the holder's call to its kill

struct kill_times {
    std::vector<double> held, killed;
};

// Starts a holder, lets it take the lock (directly, or inside a call the
// server answers late), kills it, and repeats.
kill_times kill_holders_during_load(run &r, const settings &cfg, bool in_call)
{
    kill_times t;
    for (int k = 0; k < cfg.kills; k++) {
        std::string held_name = "KOBStressHeld." + std::to_string(GetCurrentProcessId());
        HANDLE held = CreateEventA(NULL, TRUE, FALSE, held_name.c_str());
        std::string cmd = r.client_cmd(in_call ? "hold-in-call" : "hold", 1, "--held " + held_name);
        r.clients.pop_back();   // the holder leaves no report
        HANDLE holder = spawn(cmd);
        if (holder && WaitForSingleObject(held, 20000) == WAIT_OBJECT_0) {
            t.held.push_back(now_ms());
            Sleep(in_call ? IN_CALL_KILL_MS : 100);   // others queue up on the lock meanwhile
            t.killed.push_back(now_ms());
            TerminateProcess(holder, 9);
            WaitForSingleObject(holder, 5000);
        }
        if (holder)
            CloseHandle(holder);
        CloseHandle(held);
        Sleep(in_call ? (DWORD)cfg.late_ms + 1000 : 500);   // the late reply is over
    }
    return t;
}

// Kills holders of the lock during the load and checks what the others saw.
// in_call: the holder is a client killed inside a library call of its own
// that the server answers late, so the reply to its request is still owed
// when the next caller takes the lock. The others see no wrong data; each
// kill leaves the lock abandoned for one waiter (1000100 at once); with
// in_call, calls may also wait out the owed reply (258, or a lock wait that
// runs out behind such a call) while it can still be on its way.
outcome kill_holders(const settings &cfg, bool in_call)
{
    outcome o;
    o.scenario = in_call ? "kill-client-in-call" : "kill-lock-holder";
    run r(cfg);
    if (!r.begin(in_call ? "incall" : "holder", in_call ? late_server(cfg) : plain_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    int loaders = std::max(1, cfg.procs - 1);
    for (int p = 0; p < loaders; p++)
        r.spawn_client("load", cfg.threads,
                       statuses_option(in_call ? "258,1000100" : "1000100") +
                           " --calls 1000000");   // until the kills are over
    r.wait_ready(loaders);
    kill_times t = kill_holders_during_load(r, cfg, in_call);
    SetEvent(r.stop);
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    if ((int)t.killed.size() != cfg.kills)
        o.fail("only " + std::to_string(t.killed.size()) + " of " + std::to_string(cfg.kills) +
               " holders got the lock");
    fault_reach reach;
    reach.kills = t.killed;
    for (size_t k = 0; k < t.killed.size(); k++) {
        // A direct holder keeps others waiting until its kill. A killed
        // call's request is answered late_ms after it was sent (just after
        // "held"); until then, and a lock and an acknowledge wait beyond,
        // callers can wait it out.
        double to = in_call ? t.held[k] + (double)cfg.late_ms + KOB_WAIT_LOCK_MS + KOB_WAIT_ACK_MS
                            : t.killed[k];
        reach.waits.push_back(span{t.held[k], to + (double)cfg.margin_ms});
    }
    check_calls(o, r, reach, t0);
    long abandoned = 0;
    for (const client_proc &c : r.clients)
        abandoned += c.report.lock_abandoned;
    if (!t.killed.empty() && !abandoned)
        o.fail("no kill left the lock abandoned");
    o.notes.push_back(std::to_string(t.killed.size()) + " holders killed" +
                      (in_call ? " inside a late-answered call" : " holding the lock"));
    r.end();
    return o;
}

outcome scenario_kill_holder(const settings &cfg) { return kill_holders(cfg, false); }
outcome scenario_kill_in_call(const settings &cfg) { return kill_holders(cfg, true); }

// The server is killed in the middle of the load: from then on calls time
// out (258) or their lock wait runs out behind one that does (1000100),
// each within its time-outs, and every client still unloads and exits.
outcome scenario_kill_server(const settings &cfg)
{
    outcome o;
    o.scenario = "kill-server";
    run r(cfg);
    if (!r.begin("server", plain_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    // Clients call until told to stop: the kill must come in the middle of
    // their work, and the bound on calls is the time.
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, statuses_option("258,1000100") +
                       " --calls 1000000 --kinds " + cfg.kill_server_kinds);
    r.wait_ready(cfg.procs);
    Sleep((DWORD)cfg.kill_after_ms);
    double killed_at = now_ms();
    r.srv.kill();
    Sleep(3 * KOB_WAIT_LOCK_MS);   // long enough for calls to find the server gone
    double stopped = now_ms();
    SetEvent(r.stop);
    r.finish_clients(now_ms() + 60000);
    double unload_ms = now_ms() - stopped;
    add_clients(o, r);
    fault_reach reach;
    reach.waits.push_back(span{killed_at, 1e300});
    check_calls(o, r, reach, t0);
    long timeouts = 0;
    for (const client_proc &c : r.clients)
        timeouts += c.report.ack_timeouts;
    if (!timeouts)
        o.fail("no call noticed that the server was gone");
    char line[160];
    snprintf(line, sizeof line, "all clients out %.0f ms after stop", unload_ms);
    o.notes.push_back(line);
    r.end();
    return o;
}

// The late calls of the run: each leaves a reply owed for late_ms.
std::vector<event> late_calls(const run &r)
{
    std::vector<event> late;
    for (const client_proc &c : r.clients)
        for (const event &e : c.report.events)
            if (e.kind == "late")
                late.push_back(e);
    return late;
}

// One client alone: each late call returns 258, and the calls right after
// it, whether the late reply is still on its way or has arrived while
// nobody waited, get their own replies. The late reply comes within their
// acknowledge wait, so only the late calls themselves may fail.
outcome scenario_late_probe(const settings &cfg)
{
    outcome o;
    o.scenario = "late-answer-probe";
    run r(cfg);
    if (!r.begin("probe", late_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    r.spawn_client("probe", 1, statuses_option("258") + " --probes " + std::to_string(cfg.probes) +
                   " --settle-ms " + std::to_string(cfg.late_ms + 500));
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    fault_reach reach;
    for (const event &e : late_calls(r))
        reach.waits.push_back(span{e.start, e.end});
    check_calls(o, r, reach, t0);
    long probes = r.clients.empty() ? 0 : r.clients[0].report.cycles;
    long checks = r.clients.empty() ? 0 : r.clients[0].report.checks;
    if (probes < cfg.probes)
        o.fail(std::to_string(probes) + " of " + std::to_string(cfg.probes) + " late answers provoked");
    if (checks != 4 * probes)
        o.fail(std::to_string(checks) + " of " + std::to_string(4 * probes) +
               " checks after the late answers came back right");
    o.notes.push_back(std::to_string(probes) + " late answers, each followed by 4 checks (half at once, half after the late reply had arrived)");
    r.end();
    return o;
}

outcome scenario_late_load(const settings &cfg)
{
    outcome o;
    o.scenario = "late-answers-under-load";
    run r(cfg);
    if (!r.begin("late", late_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, statuses_option("258,1000100") + " --pace-ms 10 --late " +
                       std::to_string(cfg.late_per_client) + " --calls " +
                       std::to_string(std::min(cfg.calls, cfg.late_calls)));
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    // A late call holds the lock for its whole acknowledge wait; the next
    // caller waits for the reply it owes, which comes late_ms after the
    // request; callers queued behind them can run out of their lock wait.
    fault_reach reach;
    long answered_late = 0;
    for (const event &e : late_calls(r)) {
        reach.waits.push_back(span{e.start, e.start + (double)cfg.late_ms + KOB_WAIT_LOCK_MS +
                                                KOB_WAIT_ACK_MS + (double)cfg.margin_ms});
        answered_late += e.status == KOB_WAIT_TIMEOUT;
    }
    check_calls(o, r, reach, t0);
    if (!answered_late)
        o.fail("no late answer provoked");
    o.notes.push_back(std::to_string(answered_late) + " calls answered late");
    r.end();
    return o;
}

// Clients load and unload the library in a loop while others call: every
// register has its unregister and no cycle leaks a handle.
outcome scenario_cycles(const settings &cfg)
{
    outcome o;
    o.scenario = "load-unload-cycles";
    run r(cfg);
    server_options opt = plain_server(cfg);
    opt.count_clients = true;
    if (!r.begin("cycles", opt)) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    // The loaders call until the last cycling client is done.
    int loaders = std::max(1, cfg.procs - cfg.cycle_procs);
    for (int p = 0; p < loaders; p++)
        r.spawn_client("load", cfg.threads, "--calls 1000000");
    r.wait_ready(loaders);
    std::vector<HANDLE> cyclers;
    for (int p = 0; p < cfg.cycle_procs; p++) {
        r.spawn_client("cycle", 1, "--cycles " + std::to_string(cfg.cycles));
        cyclers.push_back(r.clients.back().process);
    }
    double deadline = scenario_deadline(cfg);
    for (HANDLE h : cyclers)
        WaitForSingleObject(h, (DWORD)std::max(0.0, deadline - now_ms()));
    SetEvent(r.stop);
    r.finish_clients(deadline);
    add_clients(o, r);
    long cycles = 0;
    for (const client_proc &c : r.clients) {
        cycles += c.report.cycles;
        if (c.report.cycles && c.report.handles_before < 0)
            o.fail("handle count not available");
        if (c.report.cycles && c.report.handles_before != c.report.handles_after)
            o.fail("handles " + std::to_string(c.report.handles_before) + " before, " +
                   std::to_string(c.report.handles_after) + " after " +
                   std::to_string(c.report.cycles) + " cycles");
    }
    r.srv.stop();
    client_counts counts;
    if (!r.srv.counts(&counts)) {
        o.fail("the server's client counts could not be read");
    } else {
        if (counts.registers != counts.unregisters)
            o.fail("registers " + std::to_string(counts.registers) + " != unregisters " +
                   std::to_string(counts.unregisters));
        long expected = cycles + loaders + 1;   // and the client that initialised the bus
        if (counts.registers != expected)
            o.fail("registers " + std::to_string(counts.registers) + ", expected " +
                   std::to_string(expected));
        o.notes.push_back(std::to_string(cycles) + " load/unload cycles; server saw " +
                          std::to_string(counts.registers) + " registers, " +
                          std::to_string(counts.unregisters) + " unregisters");
    }
    check_calls(o, r, fault_reach{}, t0);
    r.end();
    return o;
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
outcome scenario_first_loads(const settings &cfg)
{
    outcome o;
    o.scenario = "concurrent-first-loads";
    run r(cfg);
    r.open("firstloads");
    // The clients run from a folder of their own with the library and,
    // under the server's name, the launcher that records each start.
    std::string bin = exe_dir();
    std::string client = r.dir + "\\kobstress.exe", launcher = r.dir + "\\" KOB_SERVER_PROGRAM;
    std::string dll = r.dir + "\\KOBDrv32.dll", log = r.dir + "\\launches.txt";
    if (!r.srv.prepare(plain_server(cfg), r.dir) ||
        !CopyFileA(exe_path().c_str(), client.c_str(), FALSE) ||
        !CopyFileA(exe_path().c_str(), launcher.c_str(), FALSE) ||
        !CopyFileA((bin + "KOBDrv32.dll").c_str(), dll.c_str(), FALSE)) {
        o.fail("the scenario's folder could not be set up (or a server still runs)");
        r.end();
        return o;
    }
    r.client_exe = client;
    SetEnvironmentVariableA(LAUNCH_LOG_VARIABLE, log.c_str());
    SetEnvironmentVariableA(SERVER_COMMAND_VARIABLE, r.srv.command().c_str());
    DWORD pid = GetCurrentProcessId();
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, release_event_name(pid).c_str());
    HANDLE gate = CreateEventA(NULL, TRUE, FALSE, gate_event_name(pid).c_str());
    double t0 = now_ms();
    for (int p = 0; p < cfg.first_loaders; p++)
        r.spawn_client("load", FIRST_LOAD_THREADS,
                       "--release " + release_event_name(pid) + " --gate " + gate_event_name(pid) +
                           " --calls " + std::to_string(std::min(cfg.calls, FIRST_LOAD_CALLS)));
    bool all_there = r.wait_ready(cfg.first_loaders);
    Sleep(300);   // every client is in its wait on the release event
    SetEvent(release);
    bool all_loaded = r.wait_ready(cfg.first_loaders, 30000);
    SetEnvironmentVariableA(LAUNCH_LOG_VARIABLE, NULL);
    SetEnvironmentVariableA(SERVER_COMMAND_VARIABLE, NULL);
    std::vector<DWORD> servers = read_launches(log);
    if (!servers.empty() && servers[0])
        r.srv.take(servers[0]);
    if (!all_there || !all_loaded)
        o.fail("not every client came back from its load");
    if (servers.size() != 1)
        o.fail("the library started " + std::to_string(servers.size()) + " servers (one must start)");
    bool initialized = objects_exist() && r.initialize_bus();
    if (!initialized)
        o.fail("the bus could not be initialised after the loads");
    SetEvent(gate);
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    if (initialized)
        require_no_leak(o, r);
    check_calls(o, r, fault_reach{}, t0);
    double slowest_load = 0;
    for (const client_proc &c : r.clients)
        slowest_load = std::max(slowest_load, c.report.load_ms);
    char line[160];
    snprintf(line, sizeof line, "%d processes loaded at once; %zu server start(s); slowest load %.0f ms",
             cfg.first_loaders, servers.size(), slowest_load);
    o.notes.push_back(line);
    // Second servers, if any, found the objects and ended on their own.
    for (size_t i = 1; i < servers.size(); i++)
        if (HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, servers[i])) {
            if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0)
                TerminateProcess(h, 9);
            CloseHandle(h);
        }
    r.end();
    CloseHandle(release);
    CloseHandle(gate);
    DeleteFileA(log.c_str());
    DeleteFileA(launcher.c_str());
    DeleteFileA(client.c_str());
    DeleteFileA(dll.c_str());
    RemoveDirectoryA(r.dir.c_str());
    return o;
}

// The server is killed under load and a new one is started by hand while
// the clients stay loaded (and so keep the named objects alive). The new
// server takes the objects over and announces itself; the bus is
// initialised again; the clients' calls recover, and nothing reports
// success that was not carried out.
//
// How soon they recover: a request sent before the new server took over may
// never be answered (the simulator drops a request signal left from before
// it took over), and the library gives its owed reply up twice that call's
// acknowledge time-out after the request. With calls of a 1000 ms wait that
// is over well within recover_ms (10 s) of the new server's start; an
// Mcommand (10000 ms) keeps its owed reply for 20 s, so with raw calls in
// the mix the calls must recover by then instead.
outcome scenario_replace_server(const settings &cfg)
{
    outcome o;
    o.scenario = "replace-server";
    run r(cfg);
    if (!r.begin("replace", plain_server(cfg))) {
        o.fail("server did not start");
        r.end();
        return o;
    }
    double t0 = now_ms();
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, statuses_option("258,1000100,3001") +
                       " --calls 1000000 --kinds " + cfg.kill_server_kinds);
    r.wait_ready(cfg.procs);
    Sleep((DWORD)cfg.kill_after_ms);
    double killed_at = now_ms();
    r.srv.kill();
    Sleep(3 * KOB_WAIT_LOCK_MS);   // calls find the server gone
    // The old server's setting of the started signal may still be pending:
    // take it, so that the wait below sees the new server's.
    HANDLE started = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    if (started)
        WaitForSingleObject(started, 0);
    double replaced_at = now_ms(), announced_at = 0, initialized_at = 0;
    if (!started || !r.srv.start_again()) {
        o.fail("the new server could not be started");
    } else {
        HANDLE both[2] = {started, r.srv.process};
        DWORD got = WaitForMultipleObjects(2, both, FALSE, KOB_WAIT_SERVER_START_MS);
        if (got == WAIT_OBJECT_0)
            announced_at = now_ms();
        else if (got == WAIT_OBJECT_0 + 1)
            o.fail("the new server exited with code " + std::to_string(r.srv.exit_code()) +
                   " instead of taking over the objects the clients still hold");
        else
            o.fail("the new server did not announce itself within " +
                   std::to_string(KOB_WAIT_SERVER_START_MS) + " ms");
    }
    if (started)
        CloseHandle(started);
    bool raw = cfg.kill_server_kinds.find("raw") != std::string::npos;
    double longest_ack = raw ? KOB_WAIT_ACK_MCOMMAND_MS : KOB_WAIT_ACK_MS;
    double recover_by = std::max(replaced_at + (double)cfg.recover_ms,
                                 (announced_at ? announced_at : replaced_at) + 2 * longest_ack);
    // A fresh server's bus is not initialised: device calls get 3001 from
    // it until the bus is initialised again. The initialising client may
    // find the lock taken by calls that wait out an owed reply: it tries
    // again until well after those are over.
    while (announced_at && !initialized_at && now_ms() < recover_by + 5000) {
        if (r.initialize_bus())
            initialized_at = now_ms();
        else
            Sleep(200);
    }
    if (announced_at && !initialized_at)
        o.fail("the bus could not be initialised on the new server");
    double until = recover_by + 2000;
    if (now_ms() < until)
        Sleep((DWORD)(until - now_ms()));
    SetEvent(r.stop);
    r.finish_clients(now_ms() + 60000);
    add_clients(o, r);
    fault_reach reach;
    reach.waits.push_back(span{killed_at, recover_by});
    // 3001 only from the new server before the bus is initialised again (a
    // call that gets it may have started waiting before the new server did).
    reach.server_statuses[3001] =
        span{killed_at, (initialized_at ? initialized_at : replaced_at) + (double)cfg.margin_ms};
    check_calls(o, r, reach, t0);
    long timeouts = 0, stuck = 0;
    double last_failure = 0;
    for (const client_proc &c : r.clients) {
        timeouts += c.report.ack_timeouts;
        for (const auto &st : c.report.statuses)
            last_failure = std::max(last_failure, st.second.last);
        stuck += c.report.clean_tail < 1;
    }
    if (stuck)
        o.fail(std::to_string(stuck) + " of " + std::to_string(r.clients.size()) +
               " clients have a thread that made no clean call after its last failure");
    if (!timeouts)
        o.fail("no call noticed that the server was gone");
    char line[300];
    snprintf(line, sizeof line,
             "new server started %.0f ms after the kill, announced itself after %.0f ms, bus "
             "initialised after %.0f ms; last failure ended %.0f ms after its start (calls must "
             "recover within %.0f ms)",
             replaced_at - killed_at, announced_at ? announced_at - replaced_at : -1.0,
             initialized_at ? initialized_at - replaced_at : -1.0, last_failure - replaced_at,
             recover_by - replaced_at);
    o.notes.push_back(line);
    r.end();
    return o;
}

struct scenario_entry {
    const char *name;
    std::function<outcome(const settings &)> run;
};

const std::vector<scenario_entry> &scenario_table()
{
    static const std::vector<scenario_entry> table = {
        {"load", scenario_load},
        {"kill-lock-holder", scenario_kill_holder},
        {"kill-client-in-call", scenario_kill_in_call},
        {"kill-server", scenario_kill_server},
        {"late-answer-probe", scenario_late_probe},
        {"late-answers-under-load", scenario_late_load},
        {"load-unload-cycles", scenario_cycles},
        {"concurrent-first-loads", scenario_first_loads},
        {"replace-server", scenario_replace_server},
    };
    return table;
}

void print_table(const std::vector<outcome> &rows)
{
    printf("\n%-26s %10s %9s %11s %14s  %s\n", "scenario", "calls", "failures", "mismatches",
           "slowest (ms)", "result");
    for (const outcome &o : rows)
        printf("%-26s %10ld %9ld %11ld %14.1f  %s\n", o.scenario.c_str(), o.calls, o.failures,
               o.mismatches, o.slowest_ms, o.problems.empty() ? "ok" : "FAILED");
    printf("\n");
    for (const outcome &o : rows) {
        for (const std::string &n : o.notes)
            printf("  %s: %s\n", o.scenario.c_str(), n.c_str());
        for (const std::string &p : o.problems)
            printf("  %s: FAILED: %s\n", o.scenario.c_str(), p.c_str());
    }
    fflush(stdout);
}

settings read_settings(const args &a)
{
    settings s;
    if (a.has("short")) {
        s.procs = 3;
        s.threads = 2;
        s.calls = 300;
        s.late_calls = 200;
        s.cycles = 5;
        s.cycle_procs = 1;
        s.kills = 1;
        s.probes = 2;
        s.kill_after_ms = 300;
        s.kill_server_kinds = "q4,nq7,info,text";
        s.late_per_client = 1;
    }
    s.procs = (int)a.num("procs", s.procs);
    s.threads = (int)a.num("threads", s.threads);
    s.calls = a.num("calls", s.calls);
    s.cycles = a.num("cycles", s.cycles);
    s.cycle_procs = (int)a.num("cycle-procs", s.cycle_procs);
    s.kills = (int)a.num("kills", s.kills);
    s.first_loaders = (int)a.num("first-loaders", s.first_loaders);
    s.seed = a.num("seed", s.seed);
    s.margin_ms = a.num("margin-ms", s.margin_ms);
    s.deadline_ms = a.num("deadline-s", s.deadline_ms / 1000) * 1000;
    s.late_ms = a.num("late-ms", s.late_ms);
    s.late_per_client = (int)a.num("late-per-client", s.late_per_client);
    s.probes = a.num("probes", s.probes);
    s.recover_ms = a.num("recover-s", s.recover_ms / 1000) * 1000;
    s.server = a.get("server", s.server);
    std::string list = a.get("scenarios", "all");
    if (list == "all") {
        for (const scenario_entry &e : scenario_table())
            s.scenarios.push_back(e.name);
    } else {
        size_t at = 0;
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            if (comma > at)
                s.scenarios.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    return s;
}

} // namespace

int run_orchestrator(const args &a)
{
    settings cfg = read_settings(a);
    SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);   // the servers take only our options
    std::string kind = cfg.server;
    if (kind == "auto")
        kind = GetFileAttributesA((exe_dir() + "KOBSrv32.EXE").c_str()) != INVALID_FILE_ATTRIBUTES
                   ? "sim" : "standin";
    cfg.server = kind;
    printf("kobstress: %d processes x %d threads, %ld calls per thread, seed %ld, server %s\n",
           cfg.procs, cfg.threads, cfg.calls, cfg.seed,
           kind == "sim" ? "KOBSrv32.EXE (simulator)" : "stand-in");
    fflush(stdout);
    // Each thread owns a Q4 device and a quarter of an NQ7 device; the bus
    // holds at most 100 devices.
    int slots = plain_server(cfg).devices;
    if (slots + (slots + 3) / 4 > 100) {
        fprintf(stderr, "kobstress: %d processes x %d threads need more than the bus's 100 devices\n",
                cfg.procs, cfg.threads);
        return 2;
    }
    std::vector<outcome> rows;
    for (const std::string &name : cfg.scenarios) {
        auto it = std::find_if(scenario_table().begin(), scenario_table().end(),
                               [&](const scenario_entry &e) { return name == e.name; });
        if (it == scenario_table().end()) {
            fprintf(stderr, "kobstress: unknown scenario %s\n", name.c_str());
            return 2;
        }
        double t0 = now_ms();
        rows.push_back(it->run(cfg));
        printf("  %-26s done in %.1f s\n", name.c_str(), (now_ms() - t0) / 1000.0);
        fflush(stdout);
    }
    print_table(rows);
    long failed = 0;
    for (const outcome &o : rows)
        if (!o.problems.empty())
            failed++;
    printf("stress: %ld passed, %ld failed\n", (long)rows.size() - failed, failed);
    return failed ? 1 : 0;
}

} // namespace stress
