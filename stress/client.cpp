// Client role: one process that loads the library at run time and makes
// verifiable calls from several threads. Every set is followed by a get on
// a device (or NQ7 channel) that only this thread uses, so the value read
// back must be the value just written; device information must match the
// bus the orchestrator described, a raw command must come back as its
// echo, and the shared error text must always be one whole message. A call
// either returns 0 with its own data or a failure status; a failure status
// that the scenario's fault does not make correct is counted as unexpected,
// and a failed call must leave its out-parameters as they were. Other
// modes: initialise the bus, load and unload in a loop, provoke a late
// answer and check the calls after it, or hold the lock until killed.
#include "stress.h"
#include "checks.h"
#include "KOBDrv32.h"
#include "exports.h"
#include "kob/block.h"

#include <stdio.h>
#include <string.h>
#include <set>
#include <sstream>

namespace stress {
namespace {

struct info_words { int32_t w[4]; };

// The request an export sends with these words (and raw bytes), as the
// server's trace shows it; per-channel calls add their channel to the code.
std::string key_of(const char *export_name, std::vector<int32_t> words, int32_t channel = 0,
                   const unsigned char *bytes = nullptr, size_t n = 0)
{
    return request_key(kob::export_named(export_name)->code + channel, words, bytes, n);
}

// The client identifier of the register and unregister requests: the
// library's module handle, as its 32-bit word.
int32_t client_id(const kob::library &lib)
{
    return (int32_t)(uint32_t)(uintptr_t)lib.module;
}

// What every thread of a client works from: the options the orchestrator
// passed, the bus's device information, and the shared events.
struct client_setup {
    const client_options *o = NULL;
    std::map<int32_t, info_words> infos;
    // The failure statuses this scenario's fault makes correct: 258 (a
    // reply, the call's own or one owed by an earlier call, did not come in
    // time), 1000100 (the lock wait ran out or found the lock abandoned), or
    // a server's result code a fresh server gives. Any other non-zero
    // status is unexpected.
    std::set<int32_t> failure_statuses;
    HANDLE stop = NULL;
    HANDLE gate = NULL;           // when set: threads start calling once it is set
    bool voids = false;           // a takeover may void a request (judge_call)
};

// Every 258 and 1000100 is kept with its times so the orchestrator can
// check each one against the faults it injected; each of these takes a
// whole wait, except a lock found abandoned, so the store fills only when
// something is badly wrong (and then says so).
const unsigned FAILURE_EVENTS_PER_THREAD = 4000;
const unsigned NOTES_PER_KIND = 20;   // unexpected, mismatch, slow: examples only

struct worker {
    const client_setup *setup = NULL;
    const kob::library *lib = NULL;
    int thread = 0;
    int32_t q4_device = 0, nq7_device = 0, nq7_channel = 0;
    uint32_t sequence = 0;
    long clean_since_failure = 0;   // checks right since this thread's last failure
    bool unanswered = false;        // the last call failed without a reply
    client_report out;
    sent_tally sent;                // what this thread's calls sent
    HANDLE handle = NULL;
    std::map<event_kind, unsigned> noted;

    // Examples of what went wrong: a few of each kind.
    void note(event_kind kind, double start, double end, int32_t status, const std::string &detail)
    {
        if (noted[kind]++ < NOTES_PER_KIND)
            out.events.push_back(event{kind, start, end, status, detail});
    }

    // Calls the orchestrator checks one by one against its faults.
    void record(event_kind kind, double start, double end, int32_t status, const char *name)
    {
        if (noted[kind]++ < FAILURE_EVENTS_PER_THREAD)
            out.events.push_back(event{kind, start, end, status, name});
        else
            out.events_dropped++;
    }

    // One DLL call: timed, counted and judged (checks.h), its request (key;
    // empty for a call that sends none) noted. Returns its status.
    template <class F> int32_t call(const char *name, const std::string &key, F f, call_waits w = CALL_WAITS)
    {
        double start = now_ms();
        int32_t status = f();
        double end = now_ms();
        double took = end - start;
        out.calls++;
        if (took > out.slowest_ms)
            out.slowest_ms = took;
        // A lock wait that failed sent nothing; any other call may have.
        if (!key.empty() && status != KOB_ERR_LOCK_TIMEOUT) {
            sent[key].sent++;
            sent[key].ok += status == KOB_OK;
        }
        // The first reply after calls that got none: when the server (a new
        // one, after a takeover) answered again.
        bool replied = !failed_without_reply(status);
        if (!key.empty() && replied && unanswered)
            record(event_kind::answered, start, end, status, name);
        if (!key.empty())
            unanswered = !replied;
        call_verdict v = judge_call(status, took, w, (double)setup->o->margin_ms, setup->failure_statuses,
                                    setup->voids);
        if (v.slow) {
            out.slow++;
            note(event_kind::slow, start, end, status, name);
        }
        if (status == KOB_OK)
            return status;
        out.failures++;
        clean_since_failure = 0;
        out.statuses[status].add(start, end);
        if (v.unexpected) {
            out.unexpected++;
            note(event_kind::unexpected, start, end, status, name + v.why);
        }
        if (v.recorded) {
            out.ack_timeouts += v.kind == event_kind::timeout;
            out.lock_timeouts += v.kind == event_kind::lockfail;
            out.lock_abandoned += v.kind == event_kind::abandoned;
            record(v.kind, start, end, status, name);
        }
        return status;
    }

    // The call succeeded with its own data: one more clean check.
    void clean() { out.checks++, clean_since_failure++; }

    int32_t next_value()
    {
        // Unique per process, thread and call: a reply meant for another
        // call can never look right by chance.
        sequence++;
        return (int32_t)(((uint32_t)(setup->o->index & 0xFF) << 23) |
                         ((uint32_t)(thread & 0x3F) << 17) | (sequence & 0x1FFFF));
    }

    void mismatch(double start, const std::string &what, int32_t want, int32_t got)
    {
        out.mismatches++;
        clean_since_failure = 0;
        std::ostringstream s;
        s << what << " want=" << want << " got=" << got;
        note(event_kind::mismatch, start, now_ms(), 0, s.str());
    }

    // A call that failed without a reply wrote nothing to its out-parameters.
    void untouched(double start, int32_t status, bool same, const char *what)
    {
        if (failed_without_reply(status) && !same) {
            out.mismatches++;
            note(event_kind::mismatch, start, now_ms(), status,
                 std::string(what) + " written by a call that returned " + std::to_string(status));
        }
    }

    // A set, then a get of the same value: the get's status, and whether the
    // value read back is the one just set.
    // device and channel: what the two calls send (the channel picks the
    // code of a per-channel call).
    template <class Set, class Get>
    void check_position(const char *set_name, const char *get_name, const char *what, int32_t device,
                        int32_t channel, Set set, Get get)
    {
        int32_t v = next_value(), got = -1;
        double start = now_ms();
        if (call(set_name, key_of(set_name, {device, v}, channel), [&] { return set(v); }) != KOB_OK)
            return;
        int32_t st = call(get_name, key_of(get_name, {device}, channel), [&] { return get(&got); });
        if (st != KOB_OK)
            untouched(start, st, got == -1, what);
        else if (got != v)
            mismatch(start, what, v, got);
        else
            clean();
    }

    void check_q4()
    {
        int32_t d = q4_device;
        check_position("Q4SetPosition", "Q4GetPosition", "Q4Position", d, 0,
                       [&](int32_t v) { return lib->Q4SetPosition(d, v); },
                       [&](int32_t *got) { return lib->Q4GetPosition(d, got); });
    }

    void check_nq7()
    {
        int32_t d = nq7_device, ch = nq7_channel;
        check_position("NQ7SetPosition", "NQ7GetPosition", "NQ7Position", d, ch,
                       [&](int32_t v) { return lib->NQ7SetPosition(d, ch, v); },
                       [&](int32_t *got) { return lib->NQ7GetPosition(d, ch, got); });
    }

    void check_info()
    {
        auto it = setup->infos.find(q4_device);
        if (it == setup->infos.end())
            return;
        int32_t w[4] = {-1, -1, -1, -1};
        double start = now_ms();
        int32_t d = q4_device;
        int32_t st = call("GetDeviceInfo", key_of("GetDeviceInfo", {d}),
                          [&] { return lib->GetDeviceInfo(d, &w[0], &w[1], &w[2], &w[3]); });
        if (st != KOB_OK) {
            untouched(start, st, w[0] == -1 && w[1] == -1 && w[2] == -1 && w[3] == -1, "DeviceInfo");
            return;
        }
        for (int i = 0; i < 4; i++)
            if (w[i] != it->second.w[i]) {
                mismatch(start, "DeviceInfo" + std::to_string(i + 1), it->second.w[i], w[i]);
                return;
            }
        clean();
    }

    // The error text is shared by every thread of the process and written
    // by failing calls on any of them: a fetch must always show the banner
    // and then one whole message (error_text_whole).
    void check_text()
    {
        char buf[KOB_ERROR_TEXT_SIZE + 16];
        memset(buf, TEXT_GUARD, sizeof buf);
        double start = now_ms();
        call("GetLastErrorText", "", [&] { return lib->GetLastErrorText(buf); });
        std::string message;
        if (!error_text_whole(buf, sizeof buf, &message)) {
            out.mismatches++;
            clean_since_failure = 0;
            note(event_kind::mismatch, start, now_ms(), 0, "error text: " + message.substr(0, 80));
        } else {
            clean();
        }
    }

    // Mcommand through the simulator's echo device: the reply bytes are the
    // request bytes, which carry this call's own value.
    void check_raw()
    {
        const int32_t n = 24;
        unsigned char request[n], reply[n];
        int32_t v = next_value();
        for (int i = 0; i < n; i++)
            request[i] = (unsigned char)((uint32_t)v >> (8 * (i % 4))) ^ (unsigned char)(i * 37);
        memset(reply, 0xA5, sizeof reply);
        double start = now_ms();
        int32_t st = call("Mcommand", key_of("Mcommand", {n, n}, 0, request, n),
                          [&] { return lib->Mcommand(request, n, reply, n); }, RAW_WAITS);
        if (st != KOB_OK) {
            bool same = true;
            for (int i = 0; i < n; i++)
                same = same && reply[i] == 0xA5;
            untouched(start, st, same, "Mcommand reply");
            return;
        }
        if (memcmp(request, reply, n) != 0)
            mismatch(start, "Mcommand echo", v, (int32_t)(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24));
        else
            clean();
    }

    void check(const std::string &kind)
    {
        if (kind == "q4")
            check_q4();
        else if (kind == "nq7")
            check_nq7();
        else if (kind == "info")
            check_info();
        else if (kind == "text")
            check_text();
        else if (kind == "raw")
            check_raw();
    }

    bool stopped() const { return WaitForSingleObject(setup->stop, 0) == WAIT_OBJECT_0; }

    // The server answers Q4GetMode only after more than its time-out, so
    // each of these calls leaves a late reply behind it. It can never
    // return 0: a 0 is some other request's reply taken for its own.
    int32_t late_call()
    {
        int32_t mode = -1, d = q4_device;
        double start = now_ms();
        int32_t st = call("Q4GetMode", key_of("Q4GetMode", {d}), [&] { return lib->Q4GetMode(d, &mode); });
        if (noted[event_kind::late]++ < FAILURE_EVENTS_PER_THREAD)
            out.events.push_back(event{event_kind::late, start, now_ms(), st, "Q4GetMode"});
        if (st == KOB_OK)
            mismatch(start, "Q4GetMode answered only after its time-out, yet returned 0 with mode", -1, mode);
        else
            untouched(start, st, mode == -1, "Q4GetMode mode");
        return st;
    }

    // Checks in turn; thread 0 mixes in the late calls at seeded random
    // points of its run. Paced runs leave the bus idle now and then, so a
    // late acknowledgement can arrive while nobody waits for one.
    void run()
    {
        const client_options &o = *setup->o;
        std::set<long> late_at;
        uint32_t rng = ((uint32_t)o.seed * 7919u + (uint32_t)o.index * 104729u) | 1;
        long checks_planned = o.calls / 2 + 1;
        while (thread == 0 && (long)late_at.size() < o.late && (long)late_at.size() < checks_planned) {
            rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
            late_at.insert((long)(rng % (uint32_t)checks_planned));
        }
        if (setup->gate) {
            HANDLE both[2] = {setup->gate, setup->stop};
            WaitForMultipleObjects(2, both, FALSE, INFINITE);
        }
        size_t k = (size_t)thread;
        for (long i = 0; out.calls < o.calls && !stopped(); i++) {
            if (late_at.count(i))
                late_call();
            check(o.kinds[k++ % o.kinds.size()]);
            if (o.pace_ms) {
                rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
                Sleep(rng % (uint32_t)(2 * o.pace_ms + 1));
            }
        }
        out.clean_tail = clean_since_failure;
    }
};

DWORD WINAPI worker_main(void *p)
{
    ((worker *)p)->run();
    return 0;
}

// Device information file: one "device w1 w2 w3 w4" line per device.
std::map<int32_t, info_words> read_infos(const std::string &path)
{
    std::map<int32_t, info_words> infos;
    FILE *f = path.empty() ? NULL : fopen(path.c_str(), "r");
    if (!f)
        return infos;
    long d, a, b, c, e;
    while (fscanf(f, "%ld %ld %ld %ld %ld", &d, &a, &b, &c, &e) == 5)
        infos[(int32_t)d] = info_words{{(int32_t)a, (int32_t)b, (int32_t)c, (int32_t)e}};
    fclose(f);
    return infos;
}

void release_ready(const client_options &o)
{
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, ready_semaphore_name((DWORD)o.parent).c_str());
    if (ready) {
        ReleaseSemaphore(ready, 1, NULL);
        CloseHandle(ready);
    }
}

void place(worker &w, const client_setup &s, int t)
{
    int global = (int)s.o->slot + t;
    w.setup = &s;
    w.thread = t;
    w.q4_device = (int32_t)s.o->q4_first + global;
    w.nq7_device = (int32_t)s.o->nq7_first + global / KOB_NQ7_CHANNELS;
    w.nq7_channel = global % KOB_NQ7_CHANNELS;
}

// Waits for the threads; once the stop event is set a thread has the
// longest call's worth of time (plus margin) to come back, then it is hung.
long join(std::vector<worker> &workers, HANDLE stop, double margin_ms)
{
    double stop_seen = 0;
    long hung = 0;
    for (worker &w : workers) {
        while (WaitForSingleObject(w.handle, 200) == WAIT_TIMEOUT) {
            if (!stop_seen && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
                stop_seen = now_ms();
            if (stop_seen && now_ms() - stop_seen > LONGEST_CALL_MS + margin_ms) {
                hung++;
                break;
            }
        }
    }
    return hung;
}

// The register request of a load and the unregister request of an unload
// (each sent when the library gets the lock in time).
void note_load(sent_tally &sent, const kob::library &lib)
{
    sent[request_key(KOB_CMD_REGISTER, {client_id(lib)})].sent++;
}

void note_unload(sent_tally &sent, const kob::library &lib)
{
    sent[request_key(KOB_CMD_UNREGISTER, {client_id(lib)})].sent++;
}

int run_load(const client_setup &s, const kob::library &lib, client_report &report, sent_tally &sent)
{
    std::vector<worker> workers((size_t)s.o->threads);
    for (int t = 0; t < (int)workers.size(); t++) {
        place(workers[t], s, t);
        workers[t].lib = &lib;
    }
    release_ready(*s.o);
    for (worker &w : workers)
        w.handle = CreateThread(NULL, 0, worker_main, &w, 0, NULL);
    report.hung_threads = join(workers, s.stop, (double)s.o->margin_ms);
    for (worker &w : workers) {
        merge_report(report, w.out);
        add_sent(sent, w.sent);
    }
    if (report.hung_threads)
        return 1;   // a hung thread may be inside the library: no unload
    for (worker &w : workers)
        CloseHandle(w.handle);
    return 0;
}

bool load(const client_options &o, kob::library *lib, sent_tally &sent)
{
    if (kob::load_library(o.dll, lib, NULL) != kob::LOAD_OK)
        return false;
    note_load(sent, *lib);
    return true;
}

void unload(kob::library *lib, sent_tally &sent)
{
    note_unload(sent, *lib);
    kob::unload_library(lib);
}

// Loads and unloads the library over and over, one checked call each time.
int run_cycles(const client_setup &s, client_report &report, sent_tally &sent)
{
    worker w;
    place(w, s, 0);
    release_ready(*s.o);
    for (long i = 0; i < s.o->cycles && !w.stopped(); i++) {
        kob::library lib;
        if (!load(*s.o, &lib, sent)) {
            report.load_failed++;
            continue;
        }
        w.lib = &lib;
        w.check_q4();
        unload(&lib, sent);
        report.cycles++;
    }
    merge_report(report, w.out);
    add_sent(sent, w.sent);
    return 0;
}

// Makes calls that the server answers too late, each followed by one check
// of every kind: at once, while the late reply is still on its way, or
// after it has surely arrived while nobody waited. The kind that meets the
// late reply first changes from probe to probe, so eight probes cover each
// kind both ways.
int run_probe(const client_setup &s, const kob::library &lib, client_report &report, sent_tally &sent)
{
    static const char *const kinds[] = {"info", "q4", "nq7", "raw"};
    const long n = 4;
    worker w;
    place(w, s, 0);
    w.lib = &lib;
    release_ready(*s.o);
    long done = 0;
    for (long i = 0; i < s.o->probes && !w.stopped(); i++) {
        w.late_call();
        bool settled = i % 2;
        if (settled)
            Sleep((DWORD)s.o->settle_ms);
        long first = (i + i / n) % n, right_before = w.out.checks;
        for (long j = 0; j < n; j++)
            w.check(kinds[(first + j) % n]);
        if (settled)
            w.out.settled_checks += w.out.checks - right_before;
        done++;
    }
    w.out.clean_tail = w.clean_since_failure;
    report.cycles = done;
    merge_report(report, w.out);
    add_sent(sent, w.sent);
    return 0;
}

// A holder is killed: what it sent is written before it takes the lock.
bool write_sent_now(const client_options &o, const sent_tally &sent)
{
    return o.sent.empty() || write_sent(o.sent, sent);
}

// A client that takes the access lock itself and keeps it until it is
// killed: the lock is left abandoned.
int run_holder(const client_options &o, const sent_tally &sent)
{
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, KOB_NAME_LOCK);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, o.held.c_str());
    if (!write_sent_now(o, sent))
        return 2;
    DWORD got = lock && held ? WaitForSingleObject(lock, 10000) : WAIT_FAILED;
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED)
        return 2;
    SetEvent(held);
    Sleep(INFINITE);
    return 0;
}

// A client killed in the middle of a call: the server answers this
// Q4GetMode late, so the library holds the access lock while it waits, and
// the orchestrator kills the process during that wait.
int run_holder_in_call(const client_options &o, const kob::library &lib, sent_tally &sent)
{
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, o.held.c_str());
    int32_t device = (int32_t)(o.q4_first + o.slot);
    sent[key_of("Q4GetMode", {device})].sent++;
    if (!held || !write_sent_now(o, sent))
        return 2;
    SetEvent(held);
    int32_t mode = 0;
    lib.Q4GetMode(device, &mode);
    Sleep(INFINITE);
    return 0;
}

} // namespace

int run_client(const client_options &given)
{
    client_options o = given;
    if (o.dll.empty())
        o.dll = program_folder() + kob::library_file_name();
    client_setup s;
    s.o = &o;
    s.infos = read_infos(o.infos);
    s.failure_statuses.insert(o.failure_statuses.begin(), o.failure_statuses.end());
    s.voids = o.voids;
    sent_tally sent;
    // USER32 is loaded once up front so its own handles do not count
    // against the library in the before/after handle comparison.
    LoadLibraryA("user32.dll");
    s.stop = OpenEventA(SYNCHRONIZE, FALSE, stop_event_name((DWORD)o.parent).c_str());
    if (!s.stop)
        s.stop = CreateEventA(NULL, TRUE, FALSE, NULL);

    client_report report;
    kob::library lib;
    if (o.mode == "init") {
        // The bus is initialised once, before the load, so that no client
        // resets the devices another is checking.
        if (!load(o, &lib, sent))
            return write_sent_now(o, sent) ? 3 : 2;
        int32_t st = lib.InitializeKOB(1, 0);
        if (st != KOB_ERR_LOCK_TIMEOUT)
            sent[key_of("InitializeKOB", {1, 0})].sent++;
        unload(&lib, sent);
        if (!write_sent_now(o, sent))
            return 2;
        return st == KOB_OK ? 0 : 4;
    }
    if (o.mode == "hold" || o.mode == "hold-in-call") {
        if (!load(o, &lib, sent))
            return write_sent_now(o, sent) ? 3 : 2;
        return o.mode == "hold" ? run_holder(o, sent) : run_holder_in_call(o, lib, sent);
    }
    report.handles_before = process_handle_count();
    int rc = 0;
    bool loaded = false;
    if (o.mode != "cycle") {
        // With --release the client first says it is there, then loads
        // when the orchestrator releases every such client at once.
        if (!o.release.empty()) {
            HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, o.release.c_str());
            release_ready(o);
            if (go) {
                WaitForSingleObject(go, 60000);
                CloseHandle(go);
            }
        }
        if (!o.gate.empty())
            s.gate = OpenEventA(SYNCHRONIZE, FALSE, o.gate.c_str());
        double t0 = now_ms();
        loaded = load(o, &lib, sent);
        report.load_ms = now_ms() - t0;
    }
    if (o.mode == "cycle") {
        rc = run_cycles(s, report, sent);
    } else if (!loaded) {
        report.load_failed = 1;
        release_ready(o);
    } else {
        rc = o.mode == "probe" ? run_probe(s, lib, report, sent) : run_load(s, lib, report, sent);
        if (rc == 0)
            unload(&lib, sent);
    }
    if (s.gate)
        CloseHandle(s.gate);
    report.handles_after = process_handle_count();
    // What it sent first: a report without it is no report.
    if (!write_sent_now(o, sent))
        rc = rc ? rc : 2;
    else if (!o.out.empty())
        write_report(o.out, report);
    else
        printf("calls %ld failures %ld mismatches %ld slowest %.1f ms\n", report.calls,
               report.failures, report.mismatches, report.slowest_ms);
    fflush(stdout);
    if (rc)
        TerminateProcess(GetCurrentProcess(), (UINT)rc);
    return rc;
}

} // namespace stress
