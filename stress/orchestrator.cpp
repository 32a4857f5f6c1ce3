// Orchestrator role: runs each scenario (a server, client processes, the
// faults), collects the client reports, checks what must hold afterwards
// and prints one summary row per scenario.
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
    long seed = 1;
    long margin_ms = 1500;
    long deadline_ms = 240000;
    long late_ms = 1500;         // how late the server answers Q4GetMode
    int late_per_client = 2;     // late-answered calls per client process
    long probes = 5;
    long kill_after_ms = 1000;   // load before the server is killed
    // After the kill a raw call holds the lock for its 10 s acknowledge
    // wait; the short form leaves raw calls out of that scenario.
    std::string kill_server_kinds = "q4,nq7,info,text,raw";
    std::string server = "auto";
    std::vector<std::string> scenarios;
};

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

    explicit run(const settings &c) : cfg(c) {}

    bool begin(const std::string &name, const server_options &opt)
    {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir = std::string(temp) + "kobstress-" + std::to_string(GetCurrentProcessId()) + "-" + name;
        CreateDirectoryA(dir.c_str(), NULL);
        stop = CreateEventA(NULL, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
        ResetEvent(stop);   // a client of an earlier scenario may still hold it open
        ready = CreateSemaphoreA(NULL, 0, 1000, ready_semaphore_name(GetCurrentProcessId()).c_str());
        return srv.start(opt, dir) && initialize_bus();
    }

    // One short-lived client initialises the bus before the load starts.
    bool initialize_bus()
    {
        std::string cmd = client_cmd("init", 1, "");
        clients.pop_back();
        HANDLE h = spawn(cmd);
        DWORD code = 1;
        if (h && WaitForSingleObject(h, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(h, &code);
        if (h)
            CloseHandle(h);
        return code == 0;
    }

    std::string client_cmd(const std::string &mode, int threads, const std::string &extra)
    {
        int index = next_index++, slot = next_slot;
        next_slot += threads;
        std::string out = dir + "\\client" + std::to_string(index) + ".txt";
        std::string cmd = "\"" + exe_path() + "\" client --mode " + mode +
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

    // Waits until n more clients have loaded the library.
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

// Every call answered as expected: no failure, no wrong reply.
void require_clean(outcome &o)
{
    if (o.failures)
        o.fail(std::to_string(o.failures) + " calls failed or took longer than their time-outs");
    if (o.mismatches)
        o.fail(std::to_string(o.mismatches) + " replies did not belong to their call");
}

void add_clients(outcome &o, const run &r, bool require_complete = true)
{
    if (r.deadline_hit)
        o.notes.push_back("stopped at the --deadline-s limit before every thread had made its calls");
    for (const client_proc &c : r.clients) {
        o.calls += c.report.calls;
        o.failures += c.report.failures;
        o.mismatches += c.report.mismatches;
        o.slowest_ms = std::max(o.slowest_ms, c.report.slowest_ms);
        if (c.report.hung_threads)
            o.fail(std::to_string(c.report.hung_threads) + " thread(s) hung");
        if (c.report.load_failed)
            o.fail("a client could not load the library");
        if (require_complete && (!c.finished || !c.complete))
            o.fail("a client did not finish or left no report");
    }
}

// The first failures of each kind, for the log below the table.
void note_events(outcome &o, const run &r, size_t max_each = 3)
{
    std::map<std::string, size_t> shown;
    for (const client_proc &c : r.clients)
        for (const event &e : c.report.events) {
            if (e.kind != "mismatch" && e.kind != "unexpected" && e.kind != "slow")
                continue;
            if (shown[e.kind]++ >= max_each)
                continue;
            char line[256];
            snprintf(line, sizeof line, "%s: %s status %ld after %.1f ms", e.kind.c_str(),
                     e.detail.c_str(), (long)e.status, e.end - e.start);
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
    opt.devices = cfg.procs * cfg.threads + cfg.cycle_procs + cfg.kills + 4;
    return opt;
}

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
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, "");
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    // Threads and the library come and go; the process's handles must not.
    for (const client_proc &c : r.clients)
        if (c.report.handles_before != c.report.handles_after)
            o.fail("a load client held " + std::to_string(c.report.handles_before) +
                   " handles before the load and " + std::to_string(c.report.handles_after) +
                   " after the unload");
    require_clean(o);
    note_events(o, r);
    r.end();
    return o;
}

server_options late_server(const settings &cfg);
bool near_late_reply(const event &a, const std::vector<event> &timeouts, const settings &cfg);
const DWORD IN_CALL_KILL_MS = 300;   // from the holder's call to its kill

// Wrong replies and odd statuses are allowed only while a late reply can be
// in flight (anchors: requests that were answered late); slow calls never.
// Sets the row's failures to the calls outside that rule.
long classify_anomalies(outcome &o, const run &r, const std::vector<event> &anchors,
                        const settings &cfg, const char *near_what)
{
    long close_by = 0, clear = 0, slow = 0;
    for (const client_proc &c : r.clients)
        for (const event &e : c.report.events) {
            if (e.kind == "slow")
                slow++;
            if (e.kind != "mismatch" && e.kind != "unexpected")
                continue;
            if (near_late_reply(e, anchors, cfg))
                close_by++;
            else
                clear++;
        }
    o.failures = clear + slow;
    if (clear)
        o.fail(std::to_string(clear) + " wrong replies or statuses with no late reply in flight");
    if (slow)
        o.fail(std::to_string(slow) + " calls took longer than their two time-outs");
    o.notes.push_back(std::to_string(close_by) + " wrong replies/statuses " + near_what +
                      " (allowed), " + std::to_string(clear) + " clear");
    return clear;
}

// Starts a holder, lets it take the lock (directly, or inside a call the
// server answers late), kills it, and repeats; returns the kill times.
std::vector<double> kill_holders_during_load(run &r, const settings &cfg, bool in_call)
{
    std::vector<double> killed_at;
    for (int k = 0; k < cfg.kills; k++) {
        std::string held_name = "KOBStressHeld." + std::to_string(GetCurrentProcessId());
        HANDLE held = CreateEventA(NULL, TRUE, FALSE, held_name.c_str());
        std::string cmd = r.client_cmd(in_call ? "hold-in-call" : "hold", 1, "--held " + held_name);
        r.clients.pop_back();   // the holder leaves no report
        HANDLE holder = spawn(cmd);
        if (holder && WaitForSingleObject(held, 20000) == WAIT_OBJECT_0) {
            Sleep(in_call ? IN_CALL_KILL_MS : 100);   // others queue up on the lock meanwhile
            killed_at.push_back(now_ms());
            TerminateProcess(holder, 9);
            WaitForSingleObject(holder, 5000);
        }
        if (holder)
            CloseHandle(holder);
        CloseHandle(held);
        Sleep(in_call ? (DWORD)cfg.late_ms + 1000 : 500);   // the late reply is over
    }
    return killed_at;
}

// Each abandoned lock is found by one waiter, whose call returns 1000100
// at once: after each kill at most one such call in all, and none before
// the first. With in_call, lock waits that run out (the server is busy
// with the killed call's late reply) take the whole wait and are apart.
long check_abandoned(outcome &o, const run &r, std::vector<double> killed_at, bool in_call)
{
    int kills = (int)killed_at.size();
    killed_at.push_back(1e300);
    std::vector<long> per_kill(kills, 0);
    long total = 0, early = 0, ran_out = 0;
    for (const client_proc &c : r.clients) {
        std::vector<long> mine(kills, 0);
        for (const event &e : c.report.events) {
            if (e.kind != "lockfail")
                continue;
            if (in_call && e.end - e.start >= 0.9 * KOB_WAIT_LOCK_MS) {
                ran_out++;
                continue;
            }
            total++;
            if (kills == 0 || e.end < killed_at[0]) {
                early++;
                continue;
            }
            int k = 0;
            while (k < kills && e.end >= killed_at[k + 1])
                k++;
            mine[k]++;
            per_kill[k]++;
        }
        for (int k = 0; k < kills; k++)
            if (mine[k] > 1)
                o.fail("a client got 1000100 " + std::to_string(mine[k]) + " times after kill " +
                       std::to_string(k + 1));
    }
    for (int k = 0; k < kills; k++)
        if (per_kill[k] > 1)
            o.fail(std::to_string(per_kill[k]) + " calls got 1000100 after kill " + std::to_string(k + 1));
    if (early)
        o.fail(std::to_string(early) + " calls got 1000100 before any holder was killed");
    o.notes.push_back(std::to_string(kills) + " holders killed, " + std::to_string(total) +
                      " calls found the lock abandoned (at most one per kill is allowed)" +
                      (in_call ? "; " + std::to_string(ran_out) + " lock waits ran out while a late reply was due" : ""));
    return total;
}

// Kills holders of the lock during the load and checks what the others saw.
// in_call: the holder is inside a library call that the server answers
// late, so its late reply also lands while others own the block.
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
    int loaders = std::max(1, cfg.procs - 1);
    for (int p = 0; p < loaders; p++)
        r.spawn_client("load", cfg.threads,
                       std::string(in_call ? "--allow 258,1000100" : "--allow 1000100") +
                           " --calls 1000000");   // until the kills are over
    r.wait_ready(loaders);
    std::vector<double> killed_at = kill_holders_during_load(r, cfg, in_call);
    SetEvent(r.stop);
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    if ((int)killed_at.size() != cfg.kills)
        o.fail("only " + std::to_string(killed_at.size()) + " of " + std::to_string(cfg.kills) +
               " holders got the lock");
    long abandoned = check_abandoned(o, r, killed_at, in_call);
    if (in_call) {
        // Each killed call sent its request about IN_CALL_KILL_MS before
        // the kill and is answered late, like a request that timed out one
        // acknowledge wait after it was sent.
        std::vector<event> anchors;
        for (double t : killed_at)
            anchors.push_back(event{"timeout", t - IN_CALL_KILL_MS, t - IN_CALL_KILL_MS + KOB_WAIT_ACK_MS, 0, ""});
        classify_anomalies(o, r, anchors, cfg, "near a kill");
        if (!abandoned)
            o.fail("no kill left the lock abandoned");
    } else {
        require_clean(o);
    }
    note_events(o, r);
    r.end();
    return o;
}

outcome scenario_kill_holder(const settings &cfg) { return kill_holders(cfg, false); }
outcome scenario_kill_in_call(const settings &cfg) { return kill_holders(cfg, true); }

// The server is killed in the middle of the load: from then on calls time
// out (258) or find the lock busy (1000100), each within its time-outs, and
// every client still unloads and exits.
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
    // Clients call until told to stop: the kill must come in the middle of
    // their work, and the bound on calls is the time.
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, "--allow 258,1000100 --calls 1000000 --kinds " +
                       cfg.kill_server_kinds);
    r.wait_ready(cfg.procs);
    Sleep((DWORD)cfg.kill_after_ms);
    r.srv.kill();
    Sleep(3 * KOB_WAIT_LOCK_MS);   // long enough for calls to find the server gone
    double stopped = now_ms();
    SetEvent(r.stop);
    r.finish_clients(now_ms() + 60000);
    double unload_ms = now_ms() - stopped;
    add_clients(o, r);
    long timeouts = 0, lockfails = 0;
    for (const client_proc &c : r.clients) {
        timeouts += c.report.ack_timeouts;
        lockfails += c.report.lock_timeouts;
    }
    if (!timeouts)
        o.fail("no call noticed that the server was gone");
    char line[160];
    snprintf(line, sizeof line, "after the kill: %ld x 258, %ld x 1000100; all clients out %.0f ms after stop",
             timeouts, lockfails, unload_ms);
    o.notes.push_back(line);
    require_clean(o);
    note_events(o, r);
    r.end();
    return o;
}

server_options late_server(const settings &cfg)
{
    server_options opt = plain_server(cfg);
    opt.late_ms = cfg.late_ms;
    return opt;
}

// One client alone: after each late reply it waits until the stale
// acknowledgement has surely arrived, then its next call must get its own
// reply.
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
    r.spawn_client("probe", 1, "--allow 258 --probes " + std::to_string(cfg.probes) +
                   " --settle-ms " + std::to_string(cfg.late_ms + 500));
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    long probes = r.clients.empty() ? 0 : r.clients[0].report.cycles;
    if (probes < cfg.probes)
        o.fail(std::to_string(probes) + " of " + std::to_string(cfg.probes) + " late answers provoked");
    o.notes.push_back(std::to_string(probes) + " stale acknowledgements left pending, next call checked each time");
    require_clean(o);
    note_events(o, r);
    r.end();
    return o;
}

// Could a late reply still have been on its way while this call ran? A
// request that timed out at e.end was sent one acknowledge wait earlier, so
// its reply comes by e.end + late - wait; the server then answers the
// request signal that was left over, at once. Two seconds of margin cover
// that and a busy machine. A call that started after the window sent its
// request after the stale acknowledgement had arrived: it must be clean.
bool near_late_reply(const event &a, const std::vector<event> &timeouts, const settings &cfg)
{
    double reach = (double)(cfg.late_ms - KOB_WAIT_ACK_MS) + 2000.0;
    for (const event &e : timeouts)
        if (e.start <= a.end && a.start <= e.end + reach)
            return true;
    return false;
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
    for (int p = 0; p < cfg.procs; p++)
        r.spawn_client("load", cfg.threads, "--allow 258,1000100 --pace-ms 10 --late " +
                       std::to_string(cfg.late_per_client) + " --calls " +
                       std::to_string(std::min(cfg.calls, cfg.late_calls)));
    r.finish_clients(scenario_deadline(cfg));
    add_clients(o, r);
    std::vector<event> timeouts;
    for (const client_proc &c : r.clients)
        for (const event &e : c.report.events)
            if (e.kind == "timeout")
                timeouts.push_back(e);
    // A late reply lands in the block while another call owns it, and the
    // server may then answer an overwritten request.
    o.notes.push_back(std::to_string(timeouts.size()) + " calls answered late");
    classify_anomalies(o, r, timeouts, cfg, "while a late reply was in flight");
    note_events(o, r);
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
    long cycles = 0, leaks = 0;
    for (const client_proc &c : r.clients) {
        cycles += c.report.cycles;
        if (c.report.cycles && c.report.handles_before < 0)
            o.fail("handle count not available");
        if (c.report.cycles && c.report.handles_before != c.report.handles_after) {
            leaks++;
            o.fail("handles " + std::to_string(c.report.handles_before) + " before, " +
                   std::to_string(c.report.handles_after) + " after " +
                   std::to_string(c.report.cycles) + " cycles");
        }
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
    require_clean(o);
    note_events(o, r);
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
        s.probes = 1;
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
    s.seed = a.num("seed", s.seed);
    s.margin_ms = a.num("margin-ms", s.margin_ms);
    s.deadline_ms = a.num("deadline-s", s.deadline_ms / 1000) * 1000;
    s.late_ms = a.num("late-ms", s.late_ms);
    s.late_per_client = (int)a.num("late-per-client", s.late_per_client);
    s.probes = a.num("probes", s.probes);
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
