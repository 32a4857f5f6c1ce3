// KOBSrv32.EXE: the bus simulator's Win32 side. Lets go of a caller's pipes
// (a detached copy serves), creates the named objects (or adopts those that
// a simulator which has ended left behind while clients still hold them),
// opens its control channel, announces itself through the started signal
// and answers each request through the server skeleton
// (support/win32/server.h): wait on the request signal, handle, write the
// reply, set the acknowledge signal (with the wait for the next request, in
// one call, unless --answer two-calls). It takes the access lock only once,
// when it adopts: otherwise the client holding it owns the block until it
// has read the reply. `--control` and `--stop` talk to a running one.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "bus_file.h"
#include "kob/block.h"
#include "commands.h"
#include "control.h"
#include "control_reply.h"
#include "control_win32.h"
#include "options.h"
#include "replay.h"
#include "sim_names.h"
#include "startup.h"
#include "trace.h"
#include "trace_json.h"
#include "win32/control_client.h"
#include "win32/server.h"

using namespace kobsim;

namespace {

// Set in the copy a simulator starts when it detaches from a caller's pipes:
// the process id of the simulator that started it, which waits on the event
// DETACHED_EVENT + that id until the copy has made its objects.
const char *const ENV_DETACHED = "KOBSIM_DETACHED";
const char *const DETACHED_EVENT = "KOB32SimDetached.";
const DWORD STOP_WAIT_MS = 5000;
const DWORD DETACH_WAIT_MS = 10000;
const size_t STATS_SAMPLES = 1u << 20;

// Documented in the README.
// --stop: 0 stopped, 3 none runs, 4 one runs but did not stop in time;
// --control: 4 a simulator runs but its channel stayed busy;
// --replay: 5 the session diverged from the log.
enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_OBJECTS = 2,
    EXIT_NO_SIMULATOR = 3,
    EXIT_CONTROL_BUSY = 4,
    EXIT_NOT_STOPPED = 4,
    EXIT_DIVERGED = 5
};

HANDLE g_stop;
sim_state g_state;         // the bus and the fault rules; large: kept out of the stack
CRITICAL_SECTION g_guard;  // held by the request loop and the control channel around every change

int64_t now_ns()
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / freq.QuadPart * 1000000000LL + c.QuadPart % freq.QuadPart * 1000000000LL / freq.QuadPart;
}

// Microseconds since 1970, UTC, as precisely as the system keeps them.
uint64_t utc_now_us()
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    const uint64_t FROM_1601_TO_1970 = 116444736000000000ULL;
    return t < FROM_1601_TO_1970 ? 0 : (t - FROM_1601_TO_1970) / 10;
}

BOOL WINAPI on_console_event(DWORD)
{
    SetEvent(g_stop);
    return TRUE;
}

// Every object the simulator makes (its running marker, and through the
// server skeleton the exchange's objects and its stop event) takes the
// default security of the account that runs it: every program of that
// account gets full access, other accounts none. (A NULL DACL would let any
// account stop the simulator or write into the request block.)

// Takes the running marker first, before anything else is looked at or
// created: of simulators started at the same moment only one can own it, so
// only one goes on to create or adopt the objects. It is ours when we
// created it, or when it existed and nobody owned it or its owner has ended
// (abandoned). A live simulator owns it: MARKER_HELD, and *running stays
// empty (not ours to release).
bool take_marker(HANDLE *running, marker_state &state)
{
    *running = CreateMutexA(NULL, TRUE, kob::SIM_RUNNING_NAME);
    if (!*running) {
        fprintf(stderr, "KOBSrv32: cannot create %s (error %lu)\n", kob::SIM_RUNNING_NAME, (unsigned long)GetLastError());
        return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        state = MARKER_NEW;
        return true;
    }
    DWORD w = WaitForSingleObject(*running, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        state = w == WAIT_OBJECT_0 ? MARKER_FREE : MARKER_ABANDONED;
        return true;
    }
    CloseHandle(*running);
    *running = NULL;
    if (w != WAIT_TIMEOUT) {
        fprintf(stderr, "KOBSrv32: cannot wait for %s (error %lu)\n", kob::SIM_RUNNING_NAME, (unsigned long)GetLastError());
        return false;
    }
    state = MARKER_HELD;
    return true;
}

// Released last, so that --stop returns once everything else is closed.
void release_marker(HANDLE running)
{
    if (!running) return;
    ReleaseMutex(running);
    CloseHandle(running);
}

// Does a kernel object of this name exist? A name taken by an object of
// another kind counts too (the open then fails with ERROR_INVALID_HANDLE).
bool object_exists(sim_object which)
{
    const char *name = sim_object_name(which);
    HANDLE h = which == OBJ_BLOCK  ? OpenFileMappingA(FILE_MAP_READ, FALSE, name)
               : which == OBJ_LOCK ? OpenMutexA(SYNCHRONIZE, FALSE, name)
                                   : OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_INVALID_HANDLE;
}

// Which objects exist, and whether the request block carries a simulator's
// stamp. Looks only: opens and closes again.
startup_survey survey_objects(marker_state marker)
{
    startup_survey s = {marker, 0, BLOCK_ABSENT, 0};
    for (int i = 0; i < OBJ_COUNT; i++)
        if (object_exists((sim_object)i)) s.existing |= object_bit((sim_object)i);
    if (!(s.existing & object_bit(OBJ_BLOCK))) return s;
    s.block = BLOCK_FOREIGN;
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK);
    const uint8_t *view = m ? (const uint8_t *)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : NULL;
    MEMORY_BASIC_INFORMATION mbi;
    if (view && VirtualQuery(view, &mbi, sizeof mbi) == sizeof mbi && mbi.RegionSize >= SIM_BLOCK_SIZE &&
        read_stamp(view, s.block_owner))
        s.block = BLOCK_SIMULATOR;
    if (view) UnmapViewOfFile(view);
    if (m) CloseHandle(m);
    return s;
}

int stop_running()
{
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, kob::SIM_STOP_NAME);
    if (!stop) {
        fprintf(stderr, "KOBSrv32: no simulator is running\n");
        return EXIT_NO_SIMULATOR;
    }
    HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, kob::SIM_RUNNING_NAME);
    SetEvent(stop);
    CloseHandle(stop);
    DWORD w = running ? WaitForSingleObject(running, STOP_WAIT_MS) : WAIT_OBJECT_0;
    if (running && (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)) ReleaseMutex(running);
    if (running) CloseHandle(running);
    if (w == WAIT_TIMEOUT) {
        // It runs, but has not let go of its running marker: not the same as
        // none running, so a script can tell.
        fprintf(stderr, "KOBSrv32: the simulator did not stop within %lu ms\n", (unsigned long)STOP_WAIT_MS);
        return EXIT_NOT_STOPPED;
    }
    printf("KOBSrv32: the simulator stopped\n");
    return EXIT_OK;
}

std::string exe_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string p(path, n < sizeof path ? n : 0);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

enum bus_read { BUS_READ, BUS_MISSING, BUS_REFUSED };

// Reads a bus file (or a call log to replay), which must be a regular file:
// a device (NUL, nul.bus, COM1), a folder or a pipe is refused with the
// reason in `why`, so that a mistyped name never loads an empty bus or
// waits on a port. The name is looked at first (opening a pipe would
// connect to its server), then the handle that is read.
bus_read read_bus_file(const std::string &path, std::string &text, std::string &why)
{
    why = bus_path_device(path);
    if (!why.empty()) return BUS_REFUSED;
    // Under Wine a Unix FIFO or device has no attributes (error 87): its
    // handle tells what it is.
    DWORD attributes = GetFileAttributesA(path.c_str());
    DWORD err = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        why = "no such file";
        return BUS_MISSING;
    }
    if (!err && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "it is a folder, not a file";
        return BUS_REFUSED;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        why = "it cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return BUS_REFUSED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    if (!regular) {
        CloseHandle(h);
        why = "it is not a regular file (a device or a pipe)";
        return BUS_REFUSED;
    }
    char buf[4096];
    DWORD n;
    bool ok;
    while ((ok = ReadFile(h, buf, sizeof buf, &n, NULL)) && n > 0) text.append(buf, n);
    if (!ok) why = "error " + std::to_string(GetLastError());
    CloseHandle(h);
    return ok ? BUS_READ : BUS_REFUSED;
}

// --bus FILE, else KOBSrv32.bus beside the exe, else the built-in bus (only
// when that file does not exist: one that cannot be read is an error).
bool load_bus(const sim_options &o, bus_setup &setup)
{
    std::string path = o.bus_file, text, why;
    bool explicit_file = !path.empty();
    if (!explicit_file) path = exe_folder() + "KOBSrv32.bus";
    switch (read_bus_file(path, text, why)) {
    case BUS_READ:
        break;
    case BUS_MISSING:
        if (!explicit_file) {
            setup = default_bus_setup();
            return true;
        }
        // fall through
    case BUS_REFUSED:
        fprintf(stderr, "KOBSrv32: cannot read bus file %s: %s%s\n", path.c_str(), why.c_str(),
                explicit_file ? "" : " (without --bus the simulator reads this file when it exists)");
        return false;
    }
    char error[512];
    if (!parse_bus_text(text.data(), text.size(), setup, error, sizeof error)) {
        fprintf(stderr, "KOBSrv32: bus file %s %s\n", path.c_str(), error);
        return false;
    }
    return true;
}

// The trace: one write per line, so that a line is never split or mixed
// with what another program writes to the same output (--trace -), nor with
// a line of the control channel's threads. A file is opened for appending.
class trace_sink {
public:
    // crlf: lines end in "\r\n" (the text trace); otherwise in "\n" (the
    // JSON trace, one object a line).
    explicit trace_sink(bool crlf = true) : crlf_(crlf) { InitializeCriticalSection(&lock_); }
    // "-": standard output, else the console this process shares with the
    // one that started it. The library starts its server without standard
    // handles, so a simulator it started traces to its caller's console (a
    // terminal, under Wine) when there is one.
    bool open(const std::string &path)
    {
        if (path == "-") {
            h_ = GetStdHandle(STD_OUTPUT_HANDLE);
            if (h_ && h_ != INVALID_HANDLE_VALUE)
                return true;
            h_ = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, NULL);
            own_ = h_ != INVALID_HANDLE_VALUE;
            return own_;
        }
        h_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        own_ = h_ != INVALID_HANDLE_VALUE;
        return own_;
    }
    explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    // A line that ends in "\n", written ending in "\r\n".
    void write(const char *line, size_t n)
    {
        if (!*this || n == 0) return;
        std::string out(line, n);
        if (crlf_ && out.back() == '\n') out.insert(out.size() - 1, "\r");
        EnterCriticalSection(&lock_);
        DWORD written;
        WriteFile(h_, out.data(), (DWORD)out.size(), &written, NULL);
        LeaveCriticalSection(&lock_);
    }
    void write(const std::string &line) { write(line.data(), line.size()); }
    void close()
    {
        if (own_) CloseHandle(h_);
        h_ = NULL;
        own_ = false;
    }

private:
    bool crlf_;
    HANDLE h_ = NULL;
    bool own_ = false;
    CRITICAL_SECTION lock_;
};

// The JSON trace, when asked for, and its line count.
trace_sink g_json(false);
std::atomic<uint64_t> g_json_lines;

trace_clock clock_of(int64_t ns, int64_t start_ns)
{
    trace_clock t;
    t.utc_us = utc_now_us() - (uint64_t)((now_ns() - ns) / 1000);
    t.mono_us = (uint64_t)ns / 1000;
    t.elapsed_ns = ns - start_ns;
    return t;
}

// Formats one JSON trace line with format(buffer, size, line number) and
// writes it.
template <class F> void trace_json(F format)
{
    if (!g_json) return;
    char line[TRACE_JSON_LINE_MAX];
    size_t n = format(line, sizeof line, g_json_lines++);
    g_json.write(line, n);
}

struct run_context {
    const sim_options &opt;
    kob::server_objects o;
    trace_sink &trace;
    handling_stats stats;
    int64_t start_ns;
};

// What both the simulator's and the replay's handlers trace of one
// exchange: the text line and the JSON line, formatted while the request
// is still in the block and written just before the acknowledge signal is
// set (or, for a request left unanswered, after it was handled): every
// request a client saw answered is in the trace, even when the simulator
// is killed right after.
class traced_handler : public kob::server_handler {
public:
    explicit traced_handler(run_context &rc) : rc_(rc) {}

    // A setting of the request signal for a request already taken (set
    // again by a client settling it, or left by one that died), and a
    // request its client cancelled: neither is run.
    void skipped(uint32_t n) override { trace_sequence("skip", n); }
    void voided(uint32_t n) override { trace_sequence("void", n); }

protected:
    // e_ and a_ hold the exchange taken at t0_.
    void note_request(const uint8_t *block)
    {
        if (rc_.trace) n_ = format_trace_line(line_, sizeof line_, t0_ - rc_.start_ns, block, e_, a_);
        if (g_json) {
            copy_request(block, req_);
            sent_seq_ = rc_.o.record ? kob_record_load(&rc_.o.record->taken) : 0;
            clock_ = clock_of(t0_, rc_.start_ns);
        }
    }
    void write_lines()
    {
        if (rc_.trace) rc_.trace.write(line_, n_);
        trace_json([&](char *out, size_t size, uint64_t seq) {
            return format_trace_json_exchange(out, size, seq, clock_, GetCurrentProcessId(), sent_seq_, e_, req_, a_,
                                              (uint64_t)handled_);
        });
    }
    void trace_sequence(const char *what, uint32_t n)
    {
        int64_t ns = now_ns();
        if (rc_.trace) {
            char line[96];
            int64_t us = (ns - rc_.start_ns) / 1000;
            int len = snprintf(line, sizeof line, "%lld.%06lld %s seq=%lu\n", (long long)(us / 1000000),
                               (long long)(us % 1000000), what, (unsigned long)n);
            if (len > 0) rc_.trace.write(line, (size_t)len);
        }
        trace_json([&](char *out, size_t size, uint64_t seq) {
            return format_trace_json_sequence(out, size, seq, clock_of(ns, rc_.start_ns), GetCurrentProcessId(), what,
                                              n);
        });
    }

    run_context &rc_;
    exchange e_;
    action a_ = {true, 0, false};
    int64_t t0_ = 0, handled_ = 0;

private:
    char line_[TRACE_LINE_MAX];
    size_t n_ = 0;
    request_copy req_;
    uint32_t sent_seq_ = 0;
    trace_clock clock_ = {};
};

// One exchange: the request handled against the bus (with the fault rules
// of its code), the reply written after the rules' delay, then the trace
// lines (traced_handler).
class sim_handler : public traced_handler {
public:
    explicit sim_handler(run_context &rc) : traced_handler(rc) {}

    kob::server_action handle(uint8_t *block) override
    {
        // The control channel changes the bus and the rules only between two
        // requests, never during one.
        EnterCriticalSection(&g_guard);
        t0_ = now_ns();
        a_ = serve_request(g_state.s, block, t0_, g_state.rules.data(), (int)g_state.rules.size(), e_);
        handled_ = now_ns() - t0_;
        bool idle = g_state.s.idle;
        LeaveCriticalSection(&g_guard);
        note_request(block);
        kob::server_action next;
        next.answer = a_.answer;
        next.delay_ms = a_.delay_ms;
        next.stop = rc_.opt.exit_when_idle && idle;
        return next;
    }
    void reply(uint8_t *block) override
    {
        int64_t t1 = now_ns();
        write_reply(block, e_.r);
        handled_ += now_ns() - t1;
        write_lines();
    }
    void done(const kob::server_action &a) override
    {
        if (rc_.stats.samples) stats_add(rc_.stats, (uint64_t)handled_);
        if (!a.answer) write_lines();
    }
};

// --replay: every request answered from the log (replay.h). A request that
// matches nothing is answered with the divergence and traced; the session
// ends after the unregister that empties the client list once every
// recorded session has come and gone (or every recorded call was served).
class replay_handler : public traced_handler {
public:
    replay_handler(run_context &rc, const replay_log &log, replay_matcher &m)
        : traced_handler(rc), log_(log), m_(m) {}

    kob::server_action handle(uint8_t *block) override
    {
        t0_ = now_ns();
        replay_key k = key_of_request(block);
        e_.code = k.code;
        e_.w4 = kob_block_word(block, KOB_OFF_WORD4);
        e_.w8 = kob_block_word(block, KOB_OFF_WORD8);
        e_.row = nullptr;
        replay_answer ans = m_.answer(k);
        e_.r = ans.r;
        a_ = {true, ans.delay_ms, false};
        if (k.code == KOB_CMD_REGISTER) clients_.push_back(e_.w4);
        bool emptied = false;
        if (k.code == KOB_CMD_UNREGISTER) {
            for (size_t i = clients_.size(); i-- > 0;)
                if (clients_[i] == e_.w4) {
                    clients_.erase(clients_.begin() + (long)i);
                    break;
                }
            unregisters_++;
            emptied = clients_.empty();
        }
        handled_ = now_ns() - t0_;
        note_request(block);
        if (!ans.matched) diverged(ans);
        kob::server_action next;
        next.delay_ms = ans.delay_ms;
        next.stop = emptied && (rc_.opt.exit_when_idle || m_.finished() || unregisters_ >= log_.sessions);
        return next;
    }
    void reply(uint8_t *block) override
    {
        write_reply(block, e_.r);
        write_lines();
    }
    void done(const kob::server_action &a) override
    {
        if (!a.answer) write_lines();
    }

    const std::string &first_difference() const { return first_; }

private:
    void diverged(const replay_answer &ans)
    {
        if (first_.empty()) first_ = ans.difference;
        fprintf(stderr, "KOBSrv32: replay diverged: %s\n", ans.difference.c_str());
        if (rc_.trace) {
            int64_t us = (t0_ - rc_.start_ns) / 1000;
            char head[48];
            snprintf(head, sizeof head, "%lld.%06lld diverged ", (long long)(us / 1000000), (long long)(us % 1000000));
            rc_.trace.write(std::string(head) + ans.difference + "\n");
        }
        trace_json([&](char *out, size_t size, uint64_t seq) {
            return format_trace_json_diverged(out, size, seq, clock_of(t0_, rc_.start_ns), GetCurrentProcessId(),
                                              ans.difference, ans.expected_line);
        });
    }

    const replay_log &log_;
    replay_matcher &m_;
    std::vector<int32_t> clients_;
    int unregisters_ = 0;
    std::string first_;
};

// Adoption of the objects of a simulator that has ended (killed, crashed)
// while clients still hold them. The skeleton has begun on the exchange
// record when it created the objects, without waiting for the access lock
// (which a client may hold for up to 15 s in an Mcommand): a request the
// ended simulator took and never answered was voided, and its client, if it
// still waits, woke and returned; a request it never took is the first
// this simulator takes, and its client gets its own reply. The request
// block is left as it is: clients read it only after an acknowledgement,
// and the next request overwrites it. What was found goes to standard
// error and the trace.
void adopt(run_context &rc, const startup_survey &found)
{
    channel_found c = {};
    c.record = rc.o.record != nullptr;
    c.epoch = rc.o.begun.epoch;
    c.voided = rc.o.begun.voided;
    c.pending = rc.o.begun.pending;
    fputs(adoption_message(found, c).c_str(), stderr);
    fflush(stderr);
    int64_t ns = now_ns();
    if (rc.trace) {
        char line[512];
        rc.trace.write(line, format_adoption_trace(line, sizeof line, ns - rc.start_ns, found, c));
    }
    trace_json([&](char *out, size_t size, uint64_t seq) {
        return format_adoption_trace_json(out, size, seq, clock_of(ns, rc.start_ns), GetCurrentProcessId(), found, c);
    });
}

// Why a trace file could not be opened, for its message.
std::string open_failure(const std::string &path, DWORD error)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "it is a folder, not a file";
    switch (error) {
    case ERROR_PATH_NOT_FOUND: return "its folder does not exist";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_SHARING_VIOLATION: return "another program holds it";
    default: return "error " + std::to_string(error);
    }
}

// --replay LOG: the log read and checked before anything is created; false
// (the reason printed) when it cannot be read or is refused.
bool load_replay(const sim_options &o, replay_log &log)
{
    std::string text, why;
    if (read_bus_file(o.replay_file, text, why) != BUS_READ) {
        fprintf(stderr, "KOBSrv32: cannot read the log %s: %s\n", o.replay_file.c_str(), why.c_str());
        return false;
    }
    if (!read_replay_log(text, log, &why)) {
        fprintf(stderr, "KOBSrv32: the log %s is refused: %s\n", o.replay_file.c_str(), why.c_str());
        return false;
    }
    return true;
}

// What a replay says when it ends, and its exit code: 0 when every request
// matched and every recorded call was made, EXIT_DIVERGED otherwise.
int report_replay(const sim_options &o, const replay_log &log, const replay_matcher &m, const replay_handler &h)
{
    std::vector<std::string> missing = m.unserved();
    const char *how = m.order() == REPLAY_STRICT ? "in order" : m.order() == REPLAY_BY_KEY ? "by request" : "anywhere";
    if (m.divergences() == 0 && missing.empty()) {
        fprintf(stderr, "KOBSrv32: replayed %s: all %zu recorded calls matched (%s)\n", o.replay_file.c_str(),
                log.calls.size(), how);
        return EXIT_OK;
    }
    fprintf(stderr, "KOBSrv32: the replay of %s diverged: %d request(s) did not match the log%s%s; %zu of %zu "
                    "recorded calls were not made%s%s\n",
            o.replay_file.c_str(), m.divergences(), m.divergences() ? " (the first: " : "",
            m.divergences() ? (h.first_difference() + ")").c_str() : "", missing.size(), log.calls.size(),
            missing.empty() ? "" : " (the first: ", missing.empty() ? "" : (missing[0] + ")").c_str());
    return EXIT_DIVERGED;
}

void report_stats(run_context &rc)
{
    if (!rc.stats.samples) return;
    char line[256];
    format_stats(line, sizeof line, rc.stats);
    if (rc.opt.stats) fputs(line, stderr);
    if (!rc.opt.stats_file.empty()) {
        FILE *f = fopen(rc.opt.stats_file.c_str(), "w");
        if (f) {
            fputs(line, f);
            fclose(f);
        }
    }
}

// KOBSIM_OPTIONS's words, then the command line's; *environment_words says
// how many came from KOBSIM_OPTIONS. false with `error` when its quotes do
// not pair up.
bool option_words(int argc, char **argv, std::vector<std::string> &words, size_t *environment_words,
                  std::string &error)
{
    words.clear();
    if (const char *env = getenv("KOBSIM_OPTIONS"))
        if (!split_option_words(env, words, error)) return false;
    *environment_words = words.size();
    for (int i = 1; i < argc; i++) words.push_back(argv[i]);
    return true;
}

// --control COMMAND: one request to the running simulator's control
// channel. The result for people on standard output, an error reply on
// standard error; --json prints the reply line as it came.
int send_control(const sim_options &opt)
{
    std::string line, error;
    kob::control_status s = kob::control_request(opt.control, line, kob::CONTROL_TIMEOUT_MS, &error);
    if (s != kob::CONTROL_OK) {
        fprintf(stderr, "KOBSrv32: %s\n", error.c_str());
        // Busy is not "no simulator": one runs, and a later try may get in.
        return s == kob::CONTROL_BAD_REQUEST ? EXIT_USAGE
               : s == kob::CONTROL_BUSY      ? EXIT_CONTROL_BUSY
                                             : EXIT_NO_SIMULATOR;
    }
    kob::control_reply reply;
    if (!kob::parse_control_reply(line, reply, &error)) {
        fprintf(stderr, "KOBSrv32: %s\n", error.c_str());
        return EXIT_NO_SIMULATOR;
    }
    if (opt.json) {
        printf("%s\n", line.c_str());
        return reply.ok ? EXIT_OK : EXIT_USAGE;
    }
    if (!reply.ok) {
        fprintf(stderr, "KOBSrv32: %s\n", reply.error.c_str());
        return EXIT_USAGE;
    }
    fputs(kob::control_result_text(reply.result).c_str(), stdout);
    return EXIT_OK;
}

// Under Wine a program started by another keeps that program's standard
// handles, even when it was started without inheritance, and closing them
// does not let go of the pipes behind them: `kobctl scan | grep Q4` would
// wait until the simulator the library started there stops. A pipe ends
// only when every writer has let go, so a simulator handed pipes it does
// not use (no --trace - or --trace-json -, no --stats, no --replay;
// handles given on purpose through the start-up information are kept, as
// are consoles and files) starts a copy
// of itself detached from them, with the same command line and environment
// (KOBSIM_OPTIONS included), and exits once the copy has made its objects.
// The library starts its server with no standard handles (a start-up
// information that names none), so a simulator it starts serves in the one
// process; the copy is for a simulator started by hand, or by a program
// that hands it its pipes without saying so (`KOBSrv32.EXE | tee`).
bool is_pipe(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE;
}

bool should_detach(const sim_options &opt)
{
    // A replay is started by hand and reports when it ends: it keeps its
    // handles.
    if (opt.foreground || opt.trace_file == "-" || opt.trace_json_file == "-" || opt.stats || !opt.replay_file.empty() ||
        getenv(ENV_DETACHED))
        return false;
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    if (si.dwFlags & STARTF_USESTDHANDLES) return false;
    return is_pipe(STD_INPUT_HANDLE) || is_pipe(STD_OUTPUT_HANDLE) || is_pipe(STD_ERROR_HANDLE);
}

// Starts the detached copy and waits until it has made its objects (then
// 0) or has exited (then its exit code); -1 when it could not be started,
// and this process serves itself.
int detach()
{
    std::string pid = std::to_string(GetCurrentProcessId());
    HANDLE ready = CreateEventA(NULL, TRUE, FALSE, (DETACHED_EVENT + pid).c_str());
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
    if (!ready || n == 0 || n >= sizeof exe) {
        if (ready) CloseHandle(ready);
        return -1;
    }
    const char *cmdline = GetCommandLineA();
    std::vector<char> line(cmdline, cmdline + strlen(cmdline) + 1);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    SetEnvironmentVariableA(ENV_DETACHED, pid.c_str());
    BOOL started = CreateProcessA(exe, line.data(), NULL, NULL, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                                  NULL, NULL, &si, &pi);
    SetEnvironmentVariableA(ENV_DETACHED, NULL);
    if (!started) {
        CloseHandle(ready);
        return -1;
    }
    HANDLE waits[2] = {ready, pi.hProcess};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, DETACH_WAIT_MS);
    DWORD code = EXIT_OK;
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) {
        fprintf(stderr, "KOBSrv32: the detached simulator did not report its objects made within %lu ms\n",
                (unsigned long)DETACH_WAIT_MS);
        code = EXIT_OBJECTS;
    } else if (w == WAIT_OBJECT_0 + 1) {
        GetExitCodeProcess(pi.hProcess, &code);
        if (code == EXIT_OBJECTS)
            fprintf(stderr, "KOBSrv32: the simulator did not start: another simulator runs, or the objects belong to "
                            "another server or cannot be created (KOBSrv32.EXE --foreground says which)\n");
        else
            fprintf(stderr, "KOBSrv32: the simulator exited at once with code %lu\n", (unsigned long)code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
    return (int)code;
}

// In the detached copy: tells the process that started it that the
// objects are made, and waits (briefly) until it has exited, so that a
// client that sees the started signal finds one simulator process.
void tell_detached_parent(const std::string &parent_pid)
{
    if (parent_pid.empty()) return;
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)strtoul(parent_pid.c_str(), NULL, 10));
    if (HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, (DETACHED_EVENT + parent_pid).c_str())) {
        SetEvent(e);
        CloseHandle(e);
    }
    if (parent) {
        WaitForSingleObject(parent, 2000);
        CloseHandle(parent);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    sim_options opt;
    std::string message;
    std::vector<std::string> words;
    size_t environment_words = 0;
    if (!option_words(argc, argv, words, &environment_words, message)) {
        fprintf(stderr, "KOBSrv32: %s\n", message.c_str());
        return EXIT_USAGE;
    }
    switch (parse_options(words, opt, message, environment_words)) {
    case OPTIONS_HELP:
        fputs(message.c_str(), stdout);
        return EXIT_OK;
    case OPTIONS_ERROR:
        fprintf(stderr, "KOBSrv32: %s\n", message.c_str());
        return EXIT_USAGE;
    case OPTIONS_RUN:
        break;
    }
    if (opt.stop) return stop_running();
    if (opt.control_given) return send_control(opt);

    static bus_setup setup;
    static replay_log replayed;
    bool replay = !opt.replay_file.empty();
    if (replay ? !load_replay(opt, replayed) : !load_bus(opt, setup)) return EXIT_USAGE;
    if (opt.print_bus) {
        static char text[BUS_MAX_DEVICES * 400 + 64];
        format_bus_text(setup, text, sizeof text);
        fputs(text, stdout);
        return EXIT_OK;
    }

    // Options and bus are known good: a detached copy would start.
    std::string detached_from;   // in the detached copy: the pid of the simulator that started it
    if (const char *e = getenv(ENV_DETACHED)) {
        detached_from = e;
        SetEnvironmentVariableA(ENV_DETACHED, NULL);
        _putenv((std::string(ENV_DETACHED) + "=").c_str());
    } else if (should_detach(opt)) {
        int code = detach();
        if (code >= 0) return code;
    }

    static trace_sink trace;
    // Without standard output and console (the library's start from a
    // program that has no console) a trace to "-" has nowhere to go; the
    // program that started the simulator must still get a server. A file
    // that cannot be opened stops it, with the reason.
    const struct {
        trace_sink &sink;
        const std::string &path;
        const char *option;
    } traces[] = {{trace, opt.trace_file, "--trace"}, {g_json, opt.trace_json_file, "--trace-json"}};
    for (const auto &t : traces) {
        if (t.path.empty() || t.sink.open(t.path)) continue;
        DWORD error = GetLastError();
        if (t.path == "-") {
            fprintf(stderr, "KOBSrv32: no standard output and no console for %s -: serving without it\n", t.option);
        } else {
            fprintf(stderr, "KOBSrv32: cannot open trace file %s: %s\n", t.path.c_str(),
                    open_failure(t.path, error).c_str());
            return EXIT_USAGE;
        }
    }
    InitializeCriticalSection(&g_guard);
    run_context rc{opt, kob::server_objects(), trace, {0, 0, 0, NULL, 0}, now_ns()};
    trace_json([&](char *out, size_t size, uint64_t seq) {
        return format_trace_json_start(out, size, seq, clock_of(rc.start_ns, rc.start_ns), GetCurrentProcessId(),
                                       replay ? "replay" : "simulator", opt.replay_file);
    });
    if (opt.stats || !opt.stats_file.empty()) {
        rc.stats.samples = new uint32_t[STATS_SAMPLES];
        rc.stats.capacity = STATS_SAMPLES;
    }
    server_load(g_state.s, setup, rc.start_ns);
    g_state.rules = opt.faults;
    marker_state marker;
    HANDLE running = NULL;
    if (!take_marker(&running, marker)) return EXIT_OBJECTS;
    startup_survey found = survey_objects(marker);
    startup_plan plan = plan_startup(found);
    if (plan == PLAN_REFUSE || plan == PLAN_REFUSE_FOREIGN) {
        fputs(refusal_message(found).c_str(), stderr);
        release_marker(running);
        return EXIT_OBJECTS;
    }
    kob::server_options so;
    so.answer = opt.answer == ANSWER_IN_TWO_CALLS ? kob::ANSWER_TWO_CALLS : kob::ANSWER_ONE_CALL;
    so.block_size = SIM_BLOCK_SIZE;
    so.stop_name = kob::SIM_STOP_NAME;
    // A simulator's objects (the block has its stamp): their request signal
    // is auto-reset. Of objects without a block, the kind is not known.
    so.adopts_own_objects = plan == PLAN_ADOPT && found.block == BLOCK_SIMULATOR;
    std::string error;
    if (!kob::server_create(rc.o, so, &error)) {
        fprintf(stderr, "KOBSrv32: %s\n", error.c_str());
        release_marker(running);
        return EXIT_OBJECTS;
    }
    stamp_block(rc.o.block, (uint32_t)GetCurrentProcessId());
    g_stop = rc.o.stop;
    tell_detached_parent(detached_from);
    SetConsoleCtrlHandler(on_console_event, TRUE);

    // The control channel, before the started signal: a client that sees the
    // simulator started can steer it. A replay has none: it answers from its
    // log, not from a bus.
    control_host host;
    host.state = &g_state;
    host.guard = &g_guard;
    host.now_ns = now_ns;
    host.stop = rc.o.stop;
    int64_t start_ns = rc.start_ns;
    host.traced = [start_ns](const std::string &request, const control_outcome &o) {
        int64_t ns = now_ns();
        if (trace) trace.write(control_trace_line(ns - start_ns, request, o));
        trace_json([&](char *out, size_t size, uint64_t seq) {
            return format_trace_json_control(out, size, seq, clock_of(ns, start_ns), GetCurrentProcessId(), request,
                                             o.ok, o.error);
        });
    };
    bool controlled = !replay && control_start(host, &error);
    if (!replay && !controlled) fprintf(stderr, "KOBSrv32: %s; serving without it\n", error.c_str());

    if (plan == PLAN_ADOPT) adopt(rc, found);
    int code = EXIT_OK;
    if (!kob::server_announce(rc.o, !opt.no_started, 0, &error)) {
        fprintf(stderr, "KOBSrv32: %s\n", error.c_str());
        code = EXIT_OBJECTS;
    } else if (replay) {
        replay_order order = opt.replay_any ? REPLAY_ANY : replayed.one_at_a_time ? REPLAY_STRICT : REPLAY_BY_KEY;
        replay_matcher matcher(replayed, order, opt.replay_fast);
        replay_handler handler(rc, replayed, matcher);
        // Clients may load now: a script waits for this line.
        fprintf(stderr, "KOBSrv32: replaying %s: %zu recorded call(s) of %d session(s), %s, %s\n",
                opt.replay_file.c_str(), replayed.calls.size(), replayed.sessions,
                order == REPLAY_STRICT ? "in order" : order == REPLAY_BY_KEY ? "by request" : "anywhere",
                opt.replay_fast ? "as fast as possible" : "at the recorded speed");
        fflush(stderr);
        kob::server_serve(rc.o, handler);
        code = report_replay(opt, replayed, matcher, handler);
    } else {
        sim_handler handler(rc);
        kob::server_serve(rc.o, handler);
        report_stats(rc);
    }
    kob::server_stop(rc.o);   // also ends the control channel's threads
    if (controlled) control_join();
    trace.close();
    g_json.close();
    kob::server_close(rc.o);
    release_marker(running);
    return code;
}
