// KOBSrv32.EXE: the bus simulator's Win32 side. Creates the named objects
// (or adopts those that a simulator which has ended left behind while
// clients still hold them), announces itself through the started signal and
// answers each request:
// wait on the request signal, handle, write the reply, set the acknowledge
// signal. It never takes the access lock: the client holding it owns the
// block until it has read the reply.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus_file.h"
#include "channel/block.h"
#include "commands.h"
#include "options.h"
#include "startup.h"
#include "trace.h"

using namespace kobsim;

namespace {

const char *const NAME_STOP = "KOB32SimStop";
const char *const NAME_RUNNING = "KOB32SimRunning";
const DWORD STOP_WAIT_MS = 5000;
const size_t STATS_SAMPLES = 1u << 20;

enum exit_code { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_OBJECTS = 2, EXIT_NO_SIMULATOR = 3 };

HANDLE g_stop;
server g_server;   // large: kept out of the stack

int64_t now_ns()
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / freq.QuadPart * 1000000000LL + c.QuadPart % freq.QuadPart * 1000000000LL / freq.QuadPart;
}

BOOL WINAPI on_console_event(DWORD)
{
    SetEvent(g_stop);
    return TRUE;
}

// The objects take the default security of the account that runs the
// simulator: every client of that account gets all access rights, other
// accounts none (a NULL DACL would let any account stop the simulator or
// write into the request block).
struct open_security {
    SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), NULL, FALSE};
};

struct objects {
    HANDLE mapping = NULL, lock = NULL, request = NULL, acknowledge = NULL, started = NULL, running = NULL;
    uint8_t *block = NULL;
};

void close_objects(objects &o)
{
    if (o.block) UnmapViewOfFile(o.block);
    HANDLE hs[] = {o.mapping, o.lock, o.request, o.acknowledge, o.started};
    for (HANDLE h : hs)
        if (h) CloseHandle(h);
    if (g_stop) CloseHandle(g_stop);
    if (o.running) {   // last, so that --stop returns once everything else is closed
        ReleaseMutex(o.running);
        CloseHandle(o.running);
    }
}

// Takes the running marker first, before anything else is looked at or
// created: of simulators started at the same moment only one can own it, so
// only one goes on to create or adopt the objects. It is ours when we
// created it, or when it existed and nobody owned it or its owner has ended
// (abandoned). A live simulator owns it: MARKER_HELD, and o.running stays
// empty (not ours to release).
bool take_marker(objects &o, marker_state &state)
{
    open_security sec;
    o.running = CreateMutexA(&sec.sa, TRUE, NAME_RUNNING);
    if (!o.running) {
        fprintf(stderr, "KOBSrv32: cannot create %s (error %lu)\n", NAME_RUNNING, (unsigned long)GetLastError());
        return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        state = MARKER_NEW;
        return true;
    }
    DWORD w = WaitForSingleObject(o.running, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        state = w == WAIT_OBJECT_0 ? MARKER_FREE : MARKER_ABANDONED;
        return true;
    }
    CloseHandle(o.running);
    o.running = NULL;
    if (w != WAIT_TIMEOUT) {
        fprintf(stderr, "KOBSrv32: cannot wait for %s (error %lu)\n", NAME_RUNNING, (unsigned long)GetLastError());
        return false;
    }
    state = MARKER_HELD;
    return true;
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

bool cannot(const char *what, const char *name)
{
    fprintf(stderr, "KOBSrv32: cannot %s %s (error %lu)\n", what, name, (unsigned long)GetLastError());
    return false;
}

// Creates the objects, or opens those that exist (adoption: CreateXxx then
// returns the existing object). The request block comes last, so that a
// client that finds it can open everything else too.
bool create_objects(objects &o)
{
    open_security sec;
    if (!(o.lock = CreateMutexA(&sec.sa, FALSE, KOB_NAME_LOCK))) return cannot("create or open", KOB_NAME_LOCK);
    // Both signals are auto-reset events.
    if (!(o.request = CreateEventA(&sec.sa, FALSE, FALSE, KOB_NAME_REQUEST)))
        return cannot("create or open", KOB_NAME_REQUEST);
    if (!(o.acknowledge = CreateEventA(&sec.sa, FALSE, FALSE, KOB_NAME_ACKNOWLEDGE)))
        return cannot("create or open", KOB_NAME_ACKNOWLEDGE);
    if (!(g_stop = CreateEventA(&sec.sa, FALSE, FALSE, NAME_STOP))) return cannot("create or open", NAME_STOP);
    o.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sec.sa, PAGE_READWRITE, 0, SIM_BLOCK_SIZE, KOB_NAME_BLOCK);
    if (!o.mapping) return cannot("create or open", KOB_NAME_BLOCK);
    if (!(o.block = (uint8_t *)MapViewOfFile(o.mapping, FILE_MAP_WRITE, 0, 0, 0))) return cannot("map", KOB_NAME_BLOCK);
    stamp_block(o.block, (uint32_t)GetCurrentProcessId());
    return true;
}

// The library creates the started signal before it starts a server; a
// simulator started by hand creates it itself, so that clients loading
// later see a running server.
bool announce(objects &o, bool set_it)
{
    o.started = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    if (!o.started) {
        open_security sec;
        o.started = CreateEventA(&sec.sa, FALSE, FALSE, KOB_NAME_STARTED);
    }
    if (!o.started) {
        fprintf(stderr, "KOBSrv32: cannot open or create %s\n", KOB_NAME_STARTED);
        return false;
    }
    if (set_it) SetEvent(o.started);
    return true;
}

int stop_running()
{
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, NAME_STOP);
    if (!stop) {
        fprintf(stderr, "KOBSrv32: no simulator is running\n");
        return EXIT_NO_SIMULATOR;
    }
    HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, NAME_RUNNING);
    SetEvent(stop);
    CloseHandle(stop);
    if (!running) return EXIT_OK;
    DWORD w = WaitForSingleObject(running, STOP_WAIT_MS);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(running);
    CloseHandle(running);
    if (w == WAIT_TIMEOUT) {
        fprintf(stderr, "KOBSrv32: the simulator did not stop within %lu ms\n", (unsigned long)STOP_WAIT_MS);
        return EXIT_NO_SIMULATOR;
    }
    return EXIT_OK;
}

bool read_file(const std::string &path, std::string &text)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return true;
}

std::string exe_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string p(path, n < sizeof path ? n : 0);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// --bus FILE, else KOBSrv32.bus beside the exe, else the built-in bus.
bool load_bus(const sim_options &o, bus_setup &setup)
{
    std::string path = o.bus_file, text;
    bool explicit_file = !path.empty();
    if (!explicit_file) path = exe_folder() + "KOBSrv32.bus";
    if (!read_file(path, text)) {
        if (explicit_file) {
            fprintf(stderr, "KOBSrv32: cannot read bus file %s\n", path.c_str());
            return false;
        }
        setup = default_bus_setup();
        return true;
    }
    char error[512];
    if (!parse_bus_text(text.data(), text.size(), setup, error, sizeof error)) {
        fprintf(stderr, "KOBSrv32: bus file %s %s\n", path.c_str(), error);
        return false;
    }
    return true;
}

struct run_context {
    const sim_options &opt;
    objects &o;
    FILE *trace;
    handling_stats stats;
    int64_t start_ns;
};

void serve(run_context &rc)
{
    const fault_rule *rules = rc.opt.faults.data();
    int nrules = (int)rc.opt.faults.size();
    HANDLE waits[2] = {g_stop, rc.o.request};
    static exchange e;
    static char line[TRACE_LINE_MAX];
    for (;;) {
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) return;   // stop, or the wait itself failed
        int64_t t0 = now_ns();
        action a = serve_request(g_server, rc.o.block, t0, rules, nrules, e);
        int64_t handled = now_ns() - t0;
        if (rc.trace) format_trace_line(line, sizeof line, t0 - rc.start_ns, rc.o.block, e, a);
        if (a.answer) {
            if (a.delay_ms) Sleep(a.delay_ms);
            int64_t t1 = now_ns();
            write_reply(rc.o.block, e.r);
            handled += now_ns() - t1;
            SetEvent(rc.o.acknowledge);
        }
        if (rc.stats.samples) stats_add(rc.stats, (uint64_t)handled);
        if (rc.trace) {
            fputs(line, rc.trace);
            fflush(rc.trace);
        }
        if (rc.opt.exit_when_idle && g_server.idle) return;
    }
}

// Adoption of the objects of a simulator that has ended (killed, crashed)
// while clients still hold them. What it left behind:
// - the request block with the last request (perhaps half answered) and
//   its reply area: left alone, clients read it only after an acknowledgement;
// - the acknowledge signal, perhaps set for a reply its client stopped
//   waiting for: left alone, the library accounts for late replies itself;
// - the request signal, perhaps set for a request nobody took. Its sender
//   has given up (or will, at its time-out) and the library counts the reply
//   as owed. Answering it now is unsafe: without the access lock the
//   simulator cannot know whether a client is just writing a new request
//   into the block behind that old signal, and an acknowledgement for a
//   request read half-written, or one more than the library counts as owed,
//   would be taken by some client as the reply to its own request. So the
//   signal is cleared unanswered, before the first wait: every request this
//   simulator answers was signalled after it started, and so written whole
//   before it is read. The client that sent it got (or gets) 258, and the
//   library stops owing its reply when that reply's window ends.
void adopt(run_context &rc, const startup_survey &found)
{
    bool pending = WaitForSingleObject(rc.o.request, 0) == WAIT_OBJECT_0;   // takes the signal (auto-reset)
    fputs(adoption_message(found, pending).c_str(), stderr);
    fflush(stderr);
    if (rc.trace) {
        char line[512];
        format_adoption_trace(line, sizeof line, now_ns() - rc.start_ns, found, pending);
        fputs(line, rc.trace);
        fflush(rc.trace);
    }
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

std::vector<std::string> option_words(int argc, char **argv)
{
    std::vector<std::string> words;
    if (const char *env = getenv("KOBSIM_OPTIONS")) words = split_option_words(env);
    for (int i = 1; i < argc; i++) words.push_back(argv[i]);
    return words;
}

}  // namespace

int main(int argc, char **argv)
{
    sim_options opt;
    std::string message;
    switch (parse_options(option_words(argc, argv), opt, message)) {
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

    static bus_setup setup;
    if (!load_bus(opt, setup)) return EXIT_USAGE;
    if (opt.print_bus) {
        static char text[BUS_MAX_DEVICES * 400 + 64];
        format_bus_text(setup, text, sizeof text);
        fputs(text, stdout);
        return EXIT_OK;
    }

    FILE *trace = NULL;
    if (!opt.trace_file.empty()) {
        trace = opt.trace_file == "-" ? stdout : fopen(opt.trace_file.c_str(), "a");
        if (!trace) {
            fprintf(stderr, "KOBSrv32: cannot open trace file %s\n", opt.trace_file.c_str());
            return EXIT_USAGE;
        }
    }
    run_context rc{opt, *new objects, trace, {0, 0, 0, NULL, 0}, now_ns()};
    if (opt.stats || !opt.stats_file.empty()) {
        rc.stats.samples = new uint32_t[STATS_SAMPLES];
        rc.stats.capacity = STATS_SAMPLES;
    }
    server_load(g_server, setup, rc.start_ns);
    marker_state marker;
    if (!take_marker(rc.o, marker)) {
        close_objects(rc.o);
        return EXIT_OBJECTS;
    }
    startup_survey found = survey_objects(marker);
    startup_plan plan = plan_startup(found);
    if (plan == PLAN_REFUSE || plan == PLAN_REFUSE_FOREIGN) {
        fputs(refusal_message(found).c_str(), stderr);
        close_objects(rc.o);
        return EXIT_OBJECTS;
    }
    if (!create_objects(rc.o)) {
        close_objects(rc.o);
        return EXIT_OBJECTS;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (plan == PLAN_ADOPT) adopt(rc, found);
    if (!announce(rc.o, !opt.no_started)) {
        close_objects(rc.o);
        return EXIT_OBJECTS;
    }
    serve(rc);
    report_stats(rc);
    if (trace && trace != stdout) fclose(trace);
    close_objects(rc.o);
    return EXIT_OK;
}
