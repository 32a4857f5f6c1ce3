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
#include "KOBDrv32.h"
#include "channel/block.h"
#include "messages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <set>
#include <sstream>

namespace stress {
namespace {

typedef int32_t(KOB_CALL *set_fn)(int32_t, int32_t);
typedef int32_t(KOB_CALL *get_fn)(int32_t, int32_t *);
typedef int32_t(KOB_CALL *chan_set_fn)(int32_t, int32_t, int32_t);
typedef int32_t(KOB_CALL *chan_get_fn)(int32_t, int32_t, int32_t *);
typedef int32_t(KOB_CALL *info_fn)(int32_t, int32_t *, int32_t *, int32_t *, int32_t *);
typedef int32_t(KOB_CALL *text_fn)(char *);
typedef int32_t(KOB_CALL *raw_fn)(const unsigned char *, int32_t, unsigned char *, int32_t);

struct library {
    HMODULE module = NULL;
    set_fn q4_set = NULL;
    get_fn q4_get = NULL;
    chan_set_fn nq7_set = NULL;
    chan_get_fn nq7_get = NULL;
    info_fn info = NULL;
    get_fn q4_get_mode = NULL;
    set_fn initialize = NULL;
    text_fn error_text = NULL;
    raw_fn raw = NULL;

    bool load(const std::string &path)
    {
        module = LoadLibraryA(path.c_str());
        if (!module)
            return false;
        q4_set = (set_fn)(void *)GetProcAddress(module, "Q4SetPosition");
        q4_get = (get_fn)(void *)GetProcAddress(module, "Q4GetPosition");
        nq7_set = (chan_set_fn)(void *)GetProcAddress(module, "NQ7SetPosition");
        nq7_get = (chan_get_fn)(void *)GetProcAddress(module, "NQ7GetPosition");
        info = (info_fn)(void *)GetProcAddress(module, "GetDeviceInfo");
        q4_get_mode = (get_fn)(void *)GetProcAddress(module, "Q4GetMode");
        initialize = (set_fn)(void *)GetProcAddress(module, "InitializeKOB");
        error_text = (text_fn)(void *)GetProcAddress(module, "GetLastErrorText");
        raw = (raw_fn)(void *)GetProcAddress(module, "Mcommand");
        return q4_set && q4_get && nq7_set && nq7_get && info && q4_get_mode && initialize &&
               error_text && raw;
    }
    void unload()
    {
        if (module)
            FreeLibrary(module);
        module = NULL;
    }
};

struct info_words { int32_t w[4]; };

// Settings the orchestrator passes to every client.
struct client_setup {
    std::string dll;
    int index = 0, threads = 1;
    int slot = 0;                 // first device slot of this process's threads
    int late = 0;                 // late-answered calls thread 0 mixes in
    int pace_ms = 0;              // non-zero: a pause of 0..2*pace_ms between checks
    long seed = 1;
    long calls = 1000;            // DLL calls per thread
    int q4_first = 1, nq7_first = 1;
    std::vector<std::string> kinds;
    std::map<int32_t, info_words> infos;
    // The failure statuses this scenario's fault makes correct: 258 (a
    // reply, the call's own or one owed by an earlier call, did not come in
    // time), 1000100 (the lock wait ran out or found the lock abandoned), or
    // a server's result code a fresh server gives. Any other non-zero
    // status is unexpected.
    std::set<int32_t> failure_statuses;
    double margin_ms = 1500;      // on top of a call's two time-outs
    HANDLE stop = NULL;
    HANDLE gate = NULL;           // when set: threads start calling once it is set
};

// Every 258 and 1000100 is kept with its times so the orchestrator can
// check each one against the faults it injected; each of these takes a
// whole wait, except a lock found abandoned, so the store fills only when
// something is badly wrong (and then says so).
const unsigned FAILURE_EVENTS_PER_THREAD = 4000;
const unsigned NOTES_PER_KIND = 20;   // unexpected, mismatch, slow: examples only

struct waits {
    double lock_ms, ack_ms;
};
const waits CALL_WAITS = {KOB_WAIT_LOCK_MS, KOB_WAIT_ACK_MS};
const waits RAW_WAITS = {KOB_WAIT_LOCK_RAW_MS, KOB_WAIT_ACK_MCOMMAND_MS};
// A wait that gave up took at least nearly its whole time-out.
const double WHOLE_WAIT = 0.9;

// Built before main: a function-level static would be guarded at its first
// use, and the guard's lazily made handle would count against the library.
const std::string &BANNER = kob::BANNER;
const std::string *const FIXED_MESSAGES[] = {&kob::MSG_LOCK_TIMEOUT, &kob::MSG_WAIT};
const double LONGEST_CALL_MS = KOB_WAIT_LOCK_RAW_MS + KOB_WAIT_ACK_MCOMMAND_MS;   // Mcommand

bool failed_without_reply(int32_t status)
{
    return status == KOB_WAIT_TIMEOUT || status == KOB_ERR_LOCK_TIMEOUT || status == KOB_WAIT_FAILED;
}

struct worker {
    const client_setup *setup = NULL;
    const library *lib = NULL;
    int thread = 0;
    int32_t q4_device = 0, nq7_device = 0, nq7_channel = 0;
    uint32_t sequence = 0;
    long clean_since_failure = 0;   // checks right since this thread's last failure
    client_report out;
    HANDLE handle = NULL;
    std::map<std::string, unsigned> noted;

    void note(const char *kind, double start, double end, int32_t status, const std::string &detail)
    {
        if (noted[kind]++ < NOTES_PER_KIND)
            out.events.push_back(event{kind, start, end, status, detail});
    }

    void record(const char *kind, double start, double end, int32_t status, const char *name)
    {
        if (noted[kind]++ < FAILURE_EVENTS_PER_THREAD)
            out.events.push_back(event{kind, start, end, status, name});
        else
            out.events_dropped++;
    }

    void unexpected(double start, double end, int32_t status, const std::string &why)
    {
        out.unexpected++;
        note("unexpected", start, end, status, why);
    }

    // One DLL call: timed, counted and classified. Returns its status.
    template <class F> int32_t call(const char *name, F f, waits w = CALL_WAITS)
    {
        double start = now_ms();
        int32_t status = f();
        double end = now_ms();
        double took = end - start;
        out.calls++;
        if (took > out.slowest_ms)
            out.slowest_ms = took;
        if (took > w.lock_ms + w.ack_ms + setup->margin_ms) {
            out.slow++;
            note("slow", start, end, status, name);
        }
        if (status == KOB_OK)
            return status;
        out.failures++;
        clean_since_failure = 0;
        out.statuses[status].add(start, end);
        if (!setup->failure_statuses.count(status)) {
            unexpected(start, end, status, name);
        } else if (status == KOB_WAIT_TIMEOUT) {
            // Whether its own reply or an owed one did not come, the call
            // waited for it a whole acknowledge time-out.
            if (took < WHOLE_WAIT * w.ack_ms)
                unexpected(start, end, status, std::string(name) + " (258 before its acknowledge time-out)");
            out.ack_timeouts++;
            record("timeout", start, end, status, name);
        } else if (status == KOB_ERR_LOCK_TIMEOUT) {
            if (took >= WHOLE_WAIT * w.lock_ms) {
                out.lock_timeouts++;
                record("lockfail", start, end, status, name);
            } else {
                out.lock_abandoned++;
                record("abandoned", start, end, status, name);
            }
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
        return (int32_t)(((uint32_t)(setup->index & 0xFF) << 23) |
                         ((uint32_t)(thread & 0x3F) << 17) | (sequence & 0x1FFFF));
    }

    void mismatch(double start, const std::string &what, int32_t want, int32_t got)
    {
        out.mismatches++;
        clean_since_failure = 0;
        std::ostringstream s;
        s << what << " want=" << want << " got=" << got;
        note("mismatch", start, now_ms(), 0, s.str());
    }

    // A call that failed without a reply wrote nothing to its out-parameters.
    bool untouched(double start, int32_t status, bool same, const char *what)
    {
        if (failed_without_reply(status) && !same) {
            out.mismatches++;
            note("mismatch", start, now_ms(), status,
                 std::string(what) + " written by a call that returned " + std::to_string(status));
            return false;
        }
        return true;
    }

    void check_q4()
    {
        int32_t v = next_value(), got = -1;
        double start = now_ms();
        int32_t d = q4_device;
        if (call("Q4SetPosition", [&] { return lib->q4_set(d, v); }) != KOB_OK)
            return;
        int32_t st = call("Q4GetPosition", [&] { return lib->q4_get(d, &got); });
        if (st != KOB_OK) {
            untouched(start, st, got == -1, "Q4Position");
            return;
        }
        if (got != v)
            mismatch(start, "Q4Position", v, got);
        else
            clean();
    }

    void check_nq7()
    {
        int32_t v = next_value(), got = -1;
        double start = now_ms();
        int32_t d = nq7_device, ch = nq7_channel;
        if (call("NQ7SetPosition", [&] { return lib->nq7_set(d, ch, v); }) != KOB_OK)
            return;
        int32_t st = call("NQ7GetPosition", [&] { return lib->nq7_get(d, ch, &got); });
        if (st != KOB_OK) {
            untouched(start, st, got == -1, "NQ7Position");
            return;
        }
        if (got != v)
            mismatch(start, "NQ7Position", v, got);
        else
            clean();
    }

    void check_info()
    {
        auto it = setup->infos.find(q4_device);
        if (it == setup->infos.end())
            return;
        int32_t w[4] = {-1, -1, -1, -1};
        double start = now_ms();
        int32_t d = q4_device;
        int32_t st = call("GetDeviceInfo", [&] { return lib->info(d, &w[0], &w[1], &w[2], &w[3]); });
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
    // and then one whole message within the 512 bytes, never the start of
    // one fixed message run into another (the server's messages vary, so
    // only the library's own two can be checked whole).
    void check_text()
    {
        char buf[KOB_ERROR_TEXT_SIZE + 16];
        memset(buf, 0x7E, sizeof buf);
        double start = now_ms();
        call("GetLastErrorText", [&] { return lib->error_text(buf); });
        bool ok = true;
        for (size_t i = KOB_ERROR_TEXT_SIZE; i < sizeof buf; i++)
            ok = ok && buf[i] == 0x7E;
        size_t len = strnlen(buf, KOB_ERROR_TEXT_SIZE);
        std::string text(buf, len);
        ok = ok && len < KOB_ERROR_TEXT_SIZE && text.compare(0, BANNER.size(), BANNER) == 0;
        std::string message = ok ? text.substr(BANNER.size()) : text;
        for (const std::string *fixed : FIXED_MESSAGES) {
            const std::string &f = *fixed;
            bool starts_like = message.compare(0, 16, f, 0, 16) == 0;
            size_t inside = message.find(f.substr(0, 16), 1);
            ok = ok && (!starts_like || message == f) && inside == std::string::npos;
        }
        if (!ok) {
            out.mismatches++;
            clean_since_failure = 0;
            note("mismatch", start, now_ms(), 0, "error text: " + message.substr(0, 80));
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
        int32_t st = call("Mcommand", [&] { return lib->raw(request, n, reply, n); }, RAW_WAITS);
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
        int32_t st = call("Q4GetMode", [&] { return lib->q4_get_mode(d, &mode); });
        if (noted["late"]++ < FAILURE_EVENTS_PER_THREAD)
            out.events.push_back(event{"late", start, now_ms(), st, "Q4GetMode"});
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
        std::set<long> late_at;
        uint32_t rng = (uint32_t)(setup->seed * 7919 + setup->index * 104729) | 1;
        long checks_planned = setup->calls / 2 + 1;
        while (thread == 0 && (long)late_at.size() < setup->late && (long)late_at.size() < checks_planned) {
            rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
            late_at.insert((long)(rng % (uint32_t)checks_planned));
        }
        if (setup->gate) {
            HANDLE both[2] = {setup->gate, setup->stop};
            WaitForMultipleObjects(2, both, FALSE, INFINITE);
        }
        size_t k = (size_t)thread;
        for (long i = 0; out.calls < setup->calls && !stopped(); i++) {
            if (late_at.count(i))
                late_call();
            check(setup->kinds[k++ % setup->kinds.size()]);
            if (setup->pace_ms) {
                rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
                Sleep(rng % (uint32_t)(2 * setup->pace_ms + 1));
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

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty())
            parts.push_back(part);
    return parts;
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

client_setup read_setup(const args &a)
{
    client_setup s;
    s.dll = a.get("dll", exe_dir() + "KOBDrv32.dll");
    s.index = (int)a.num("index", 0);
    s.threads = (int)a.num("threads", 1);
    s.slot = (int)a.num("slot", 0);
    s.late = (int)a.num("late", 0);
    s.pace_ms = (int)a.num("pace-ms", 0);
    s.seed = a.num("seed", 1);
    s.calls = a.num("calls", 1000);
    s.q4_first = (int)a.num("q4-first", 1);
    s.nq7_first = (int)a.num("nq7-first", 1);
    s.kinds = split(a.get("kinds", "q4,nq7,info,text,raw"), ',');
    s.infos = read_infos(a.get("infos"));
    for (const std::string &st : split(a.get("failure-statuses"), ','))
        s.failure_statuses.insert((int32_t)strtol(st.c_str(), NULL, 10));
    s.margin_ms = (double)a.num("margin-ms", 1500);
    return s;
}

void release_ready(const args &a)
{
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE,
                                  ready_semaphore_name((DWORD)a.num("parent", 0)).c_str());
    if (ready) {
        ReleaseSemaphore(ready, 1, NULL);
        CloseHandle(ready);
    }
}

void merge(client_report &into, const client_report &from)
{
    into.calls += from.calls;
    into.failures += from.failures;
    into.mismatches += from.mismatches;
    into.unexpected += from.unexpected;
    into.slow += from.slow;
    into.lock_timeouts += from.lock_timeouts;
    into.lock_abandoned += from.lock_abandoned;
    into.ack_timeouts += from.ack_timeouts;
    into.checks += from.checks;
    into.events_dropped += from.events_dropped;
    if (from.clean_tail >= 0 && (into.clean_tail < 0 || from.clean_tail < into.clean_tail))
        into.clean_tail = from.clean_tail;
    if (from.slowest_ms > into.slowest_ms)
        into.slowest_ms = from.slowest_ms;
    for (const auto &st : from.statuses)
        into.statuses[st.first].merge(st.second);
    into.events.insert(into.events.end(), from.events.begin(), from.events.end());
}

void place(worker &w, const client_setup &s, int t)
{
    int global = s.slot + t;
    w.setup = &s;
    w.thread = t;
    w.q4_device = s.q4_first + global;
    w.nq7_device = s.nq7_first + global / KOB_NQ7_CHANNELS;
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

int run_load(const args &a, client_setup &s, library &lib, client_report &report)
{
    std::vector<worker> workers(s.threads);
    for (int t = 0; t < s.threads; t++) {
        place(workers[t], s, t);
        workers[t].lib = &lib;
    }
    release_ready(a);
    for (worker &w : workers)
        w.handle = CreateThread(NULL, 0, worker_main, &w, 0, NULL);
    report.hung_threads = join(workers, s.stop, s.margin_ms);
    for (worker &w : workers)
        merge(report, w.out);
    if (report.hung_threads)
        return 1;   // a hung thread may be inside the library: no unload
    for (worker &w : workers)
        CloseHandle(w.handle);
    return 0;
}

// Loads and unloads the library over and over, one checked call each time.
int run_cycles(const args &a, client_setup &s, client_report &report)
{
    long cycles = a.num("cycles", 20);
    worker w;
    place(w, s, 0);
    release_ready(a);
    for (long i = 0; i < cycles && !w.stopped(); i++) {
        library lib;
        if (!lib.load(s.dll)) {
            report.load_failed++;
            lib.unload();
            continue;
        }
        w.lib = &lib;
        w.check_q4();
        lib.unload();
        report.cycles++;
    }
    merge(report, w.out);
    return 0;
}

// Makes calls that the server answers too late, each followed by one check
// of every kind: at once, while the late reply is still on its way, or
// after it has surely arrived while nobody waited. The kind that meets the
// late reply first changes from probe to probe, so eight probes cover each
// kind both ways.
int run_probe(const args &a, client_setup &s, library &lib, client_report &report)
{
    long probes = a.num("probes", 8);
    DWORD settle = (DWORD)a.num("settle-ms", 2500);
    static const char *const kinds[] = {"info", "q4", "nq7", "raw"};
    const long n = 4;
    worker w;
    place(w, s, 0);
    w.lib = &lib;
    release_ready(a);
    long done = 0;
    for (long i = 0; i < probes && !w.stopped(); i++) {
        w.late_call();
        if (i % 2)
            Sleep(settle);
        long first = (i + i / n) % n;
        for (long j = 0; j < n; j++)
            w.check(kinds[(first + j) % n]);
        done++;
    }
    w.out.clean_tail = w.clean_since_failure;
    report.cycles = done;
    merge(report, w.out);
    return 0;
}

// A client that takes the access lock itself and keeps it until it is
// killed: the lock is left abandoned.
int run_holder(const args &a)
{
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, KOB_NAME_LOCK);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, a.get("held").c_str());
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
int run_holder_in_call(const args &a, const library &lib)
{
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, a.get("held").c_str());
    if (!held)
        return 2;
    SetEvent(held);
    int32_t mode = 0;
    lib.q4_get_mode((int32_t)a.num("q4-first", 1) + (int32_t)a.num("slot", 0), &mode);
    Sleep(INFINITE);
    return 0;
}

} // namespace

int run_client(const args &a)
{
    client_setup s = read_setup(a);
    std::string mode = a.get("mode", "load");
    std::string out_path = a.get("out");
    // USER32 is loaded once up front so its own handles do not count
    // against the library in the before/after handle comparison.
    LoadLibraryA("user32.dll");
    s.stop = OpenEventA(SYNCHRONIZE, FALSE, stop_event_name((DWORD)a.num("parent", 0)).c_str());
    if (!s.stop)
        s.stop = CreateEventA(NULL, TRUE, FALSE, NULL);

    client_report report;
    library lib;
    if (mode == "init") {
        // The bus is initialised once, before the load, so that no client
        // resets the devices another is checking.
        if (!lib.load(s.dll))
            return 3;
        int32_t st = lib.initialize(1, 0);
        lib.unload();
        return st == KOB_OK ? 0 : 4;
    }
    if (mode == "hold" || mode == "hold-in-call") {
        if (!lib.load(s.dll))
            return 3;
        return mode == "hold" ? run_holder(a) : run_holder_in_call(a, lib);
    }
    report.handles_before = process_handle_count();
    int rc = 0;
    bool loaded = false;
    if (mode != "cycle") {
        // With --release the client first says it is there, then loads
        // when the orchestrator releases every such client at once.
        std::string release = a.get("release");
        if (!release.empty()) {
            HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, release.c_str());
            release_ready(a);
            if (go) {
                WaitForSingleObject(go, 60000);
                CloseHandle(go);
            }
        }
        std::string gate = a.get("gate");
        if (!gate.empty())
            s.gate = OpenEventA(SYNCHRONIZE, FALSE, gate.c_str());
        double t0 = now_ms();
        loaded = lib.load(s.dll);
        report.load_ms = now_ms() - t0;
    }
    if (mode == "cycle") {
        rc = run_cycles(a, s, report);
    } else if (!loaded) {
        report.load_failed = 1;
        release_ready(a);
    } else {
        rc = mode == "probe" ? run_probe(a, s, lib, report) : run_load(a, s, lib, report);
        if (rc == 0)
            lib.unload();
    }
    if (s.gate)
        CloseHandle(s.gate);
    report.handles_after = process_handle_count();
    if (!out_path.empty())
        report.write(out_path);
    else
        printf("calls %ld failures %ld mismatches %ld slowest %.1f ms\n", report.calls,
               report.failures, report.mismatches, report.slowest_ms);
    fflush(stdout);
    if (rc)
        TerminateProcess(GetCurrentProcess(), (UINT)rc);
    return rc;
}

} // namespace stress
