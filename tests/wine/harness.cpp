// Wine test harness: the recording server's control block, the request
// block as a test sees it, the library loaded at run time, helper
// processes, folders and the message-box watcher.
#include "harness.h"
#include "channel/block.h"

#include <stdio.h>
#include <string.h>
#include <algorithm>

#ifndef KOB_TEST_DLL_NAME
// Drives the tests from outside the library: it runs the recording server, scripts its answers and
// reads back the requests it recorded, all through one named shared block guarded by a mutex.
// Starting a server stops the previous one and clears that block first, so the flags a test waits
// for belong to the new server. A separate view of the library's request block is mapped on demand
// and dropped with the server. Around this sit helpers that start and wait for processes, hold
// several clients at agreed points, and dismiss message boxes from a thread of their own.
#define KOB_TEST_DLL_NAME "KOBDrv32.dll"
#endif
#ifndef KOB_TEST_SIMULATOR
#define KOB_TEST_SIMULATOR ""
#endif

namespace {

// ---- control block of the recording server ------------------------------

HANDLE control_mapping, control_mutex;
rec_control *control_view;

// Maps the block on first use and keeps it for the rest of the process. Both objects are named, so
// the create calls open an existing one if another process made it first.
rec_control *control()
{
    if (!control_view) {
        // Created here too, so it outlives every server the test starts.
        control_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                             sizeof(rec_control), REC_CONTROL_NAME);
        control_mutex = CreateMutexA(NULL, FALSE, REC_CONTROL_LOCK);
        if (control_mapping && control_mutex)
            control_view = (rec_control *)MapViewOfFile(control_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    }
    return control_view;
}

// Holds the control lock for one scope. A server killed while holding it
// leaves it abandoned; the wait then hands it over all the same.
struct control_guard {
    rec_control *c;
    // The initializer must call control() before the body waits: the first call is what creates
    // control_mutex.
    control_guard() : c(control()) { WaitForSingleObject(control_mutex, INFINITE); }
    ~control_guard() { ReleaseMutex(control_mutex); }
};

// Clears the script, the records, the counters and the server's pid together. Call it after
// stop_server, which needs that pid to find a server it has no handle to.
void reset_control()
{
    control_guard g;
    memset(g.c, 0, sizeof *g.c);
}

// The flags tell the server which parts of the answer apply; result and delay are filled in
// regardless. Text and raw bytes share w.text, so with both set the raw bytes overwrite the start
// of the text. Raw data carries its own length because it may contain zero bytes, and both are cut
// to the size of the field.
rec_answer to_wire(const rec::answer &a)
{
    rec_answer w;
    memset(&w, 0, sizeof w);
    w.result = a.result;
    w.delay_ms = a.delay_ms;
    if (a.set_words) {
        w.flags |= REC_SET_WORDS;
        memcpy(w.words, a.words, sizeof w.words);
    }
    if (a.set_text) {
        w.flags |= REC_SET_TEXT;
        snprintf(w.text, sizeof w.text, "%s", a.text.c_str());
    }
    if (a.set_raw) {
        w.flags |= REC_SET_RAW;
        w.raw_len = (uint32_t)std::min<size_t>(a.raw.size(), sizeof w.text);
        memcpy(w.text, a.raw.data(), w.raw_len);
    }
    if (a.no_answer)
        w.flags |= REC_NO_ANSWER;
    return w;
}

// Builds one comma-separated argument, with an omit entry for each bit set. A started delay of 200
// with the lock and acknowledge bits gives "run,started-delay=200,omit=lock,omit=ack".
std::string options_text(const rec::server_options &opt)
{
    static const struct { unsigned bit; const char *name; } omit_names[] = {
        {REC_OMIT_BLOCK, "block"}, {REC_OMIT_LOCK, "lock"},
        {REC_OMIT_REQUEST, "request"}, {REC_OMIT_ACKNOWLEDGE, "ack"},
    };
    std::string s = "run";   // never empty, so the argument is always there
    if (opt.never_set_started)
        s += ",never-start";
    if (opt.started_delay_ms)
        s += ",started-delay=" + std::to_string(opt.started_delay_ms);
    if (opt.objects_delay_ms)
        s += ",objects-delay=" + std::to_string(opt.objects_delay_ms);
    for (const auto &o : omit_names)
        if (opt.omit & o.bit)
            s += std::string(",omit=") + o.name;
    return s;
}

HANDLE server_process;   // the server this harness started, if any

uint8_t *block_view;
HANDLE block_mapping;

// An open view or handle keeps the named mapping alive after its server has gone, so objects_left
// would go on listing the block until this has run.
void close_block()
{
    if (block_view)
        UnmapViewOfFile(block_view);
    if (block_mapping)
        CloseHandle(block_mapping);
    block_view = NULL;
    block_mapping = NULL;
}

// ---- message-box watcher -------------------------------------------------

struct box_watch {
    HANDLE thread = NULL, running = NULL;
    volatile LONG stop = 0;
    std::vector<std::string> titles;
    std::vector<harness::box_seen> seen;
    std::vector<HWND> open_boxes;   // found and dismissed, maybe not gone yet
};

// Shared without a lock: titles is set before the thread starts, and while the thread runs only it
// touches seen and open_boxes. box_watch_stop waits for the thread before it takes the results.
box_watch watch;

// Drops a carriage return only in front of a line feed: "a\r\nb\rc" becomes "a\nb\rc". Looking at
// p[1] stays inside the string, since p[0] is not the terminator.
std::string without_cr(const char *text)
{
    std::string s;
    for (const char *p = text; *p; p++)
        if (!(p[0] == '\r' && p[1] == '\n'))
            s += *p;
    return s;
}

// One look for each title. A box stays findable until it has processed the
// dismissal, so a window already dismissed is not counted again; once it is
// gone its handle may come back as a new box.
void poll_boxes()
{
    auto &open = watch.open_boxes;
    open.erase(std::remove_if(open.begin(), open.end(), [](HWND h) { return !IsWindow(h); }),
               open.end());
    for (const std::string &title : watch.titles) {
        HWND h = FindWindowA(NULL, title.c_str());
        if (!h || std::find(open.begin(), open.end(), h) != open.end())
            continue;
        char text[1024] = "";
        GetDlgItemTextA(h, 0xFFFF, text, sizeof text);
        if (!text[0])
            continue;   // not filled in yet: look again on the next round
        watch.seen.push_back({title, without_cr(text), harness::now_ms()});
        open.push_back(h);
        // Posted rather than sent, so that this thread does not wait for the one that owns the
        // box.
        PostMessageA(h, WM_COMMAND, IDOK, 0);
    }
}

DWORD WINAPI watch_thread(void *)
{
    SetEvent(watch.running);
    while (!watch.stop) {
        poll_boxes();
        Sleep(20);
    }
    return 0;
}

// Returns a process handle the caller must close, or NULL. With a job, the process is created
// suspended and resumed only once it is in the job, so it cannot start a child outside it. If
// either step fails it is killed, not left suspended.
HANDLE spawn_process(const std::string &cmdline, const char *dir = NULL, HANDLE job = NULL)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    // CreateProcessA takes a writable buffer, hence the copy with its own terminator.
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    DWORD flags = job ? CREATE_SUSPENDED : 0;
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, flags, NULL, dir, &si, &pi))
        return NULL;
    if (job && (!AssignProcessToJobObject(job, pi.hProcess) || ResumeThread(pi.hThread) == (DWORD)-1)) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return NULL;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace

// ---- rec: the recording server --------------------------------------------

namespace rec {

int32_t request::word(unsigned offset) const
{
    return kob_block_word(block, offset);
}

// Returns once the server reports its objects ready and, unless it was told never to, its started
// event set. It gives up when the process ends or after 15 seconds, and then cleans up through
// stop_server.
bool start_server(const server_options &opt)
{
    stop_server();
    reset_control();
    std::string cmd = "\"" + harness::exe_dir() + "recsrv.exe\" " + options_text(opt);
    server_process = spawn_process(cmd);
    if (!server_process)
        return false;
    for (uint32_t start = harness::now_ms(); harness::now_ms() - start < 15000;) {
        {
            // The inner scope releases the lock before the wait below; held across it, the lock
            // would keep the server from reporting its progress.
            control_guard g;
            if (g.c->objects_ready && (opt.never_set_started || g.c->started_set))
                return true;
        }
        if (WaitForSingleObject(server_process, 10) == WAIT_OBJECT_0)
            break;   // the server gave up
    }
    stop_server();
    return false;
}

// Also stops a server that the library started: there is no handle for that one, so it is opened
// by the pid in the control block.
void stop_server()
{
    close_block();
    DWORD pid = server_pid();
    HANDLE p = server_process;
    if (!p && pid)
        p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (p) {
        TerminateProcess(p, 0);
        // TerminateProcess only begins the termination. The named objects the server held go away
        // when the process has really ended, and the next start relies on that.
        WaitForSingleObject(p, 10000);
        CloseHandle(p);
    }
    server_process = NULL;
    control_guard g;
    g.c->pid = 0;
}

DWORD server_pid()
{
    control_guard g;
    return g.c->pid;
}

// For tests where the library starts the server itself. The options go into this process's
// environment, which child processes inherit by default, and stay there until clear_library_start.
void prepare_library_start(const server_options &opt)
{
    stop_server();
    reset_control();
    SetEnvironmentVariableA(REC_OPTIONS_ENV, options_text(opt).c_str());
}

void clear_library_start()
{
    SetEnvironmentVariableA(REC_OPTIONS_ENV, NULL);
}

server_facts facts()
{
    control_guard g;
    server_facts f;
    f.command_line = g.c->command_line;
    f.current_dir = g.c->current_dir;
    f.startup_flags = g.c->startup_flags;
    f.startup_show = g.c->startup_show;
    return f;
}

uint32_t answered()
{
    control_guard g;
    return g.c->answered;
}

// n is compared with the running total, not with the answers since this call: to wait for two
// more, pass an earlier answered() plus 2. The lock is taken afresh for each look and is free
// during the sleep.
bool wait_answered(uint32_t n, uint32_t timeout_ms)
{
    for (uint32_t start = harness::now_ms(); answered() < n; Sleep(10))
        if (harness::now_ms() - start > timeout_ms)
            return false;
    return true;
}

uint32_t starts()
{
    control_guard g;
    return g.c->starts;
}

// Idle means that each request taken was either answered or dropped. With 5 taken and 4 answered
// it waits on, until a fifth answer or one drop makes up the 5.
bool wait_idle(uint32_t timeout_ms)
{
    for (uint32_t start = harness::now_ms();; Sleep(10)) {
        {
            control_guard g;
            if (g.c->answered + g.c->dropped >= g.c->taken)
                return true;
        }
        if (harness::now_ms() - start > timeout_ms)
            return false;
    }
}

// Names the bus objects that still exist. It opens and never creates, and closes each handle at
// once, so the check itself keeps nothing alive.
std::vector<std::string> objects_left()
{
    static const struct { const char *name; HANDLE (*open)(const char *); } objects[] = {
        {KOB_NAME_STARTED, [](const char *n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }},
        {KOB_NAME_BLOCK, [](const char *n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); }},
        {KOB_NAME_LOCK, [](const char *n) { return OpenMutexA(SYNCHRONIZE, FALSE, n); }},
        {KOB_NAME_REQUEST, [](const char *n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }},
        {KOB_NAME_ACKNOWLEDGE, [](const char *n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }},
    };
    std::vector<std::string> left;
    for (const auto &o : objects) {
        HANDLE h = o.open(o.name);
        if (h) {
            left.push_back(o.name);
            CloseHandle(h);
        }
    }
    return left;
}

// Replaces what was left of an earlier script and starts from its beginning. Answers beyond
// REC_MAX_SCRIPT are dropped without notice.
void script(const std::vector<answer> &answers)
{
    control_guard g;
    g.c->script_head = 0;
    g.c->script_count = (uint32_t)std::min<size_t>(answers.size(), REC_MAX_SCRIPT);
    for (uint32_t i = 0; i < g.c->script_count; i++)
        g.c->script[i] = to_wire(answers[i]);
}

// Survives a later script(), which leaves the fallback alone; reset_control clears it.
void set_default(const answer &a)
{
    control_guard g;
    g.c->fallback = to_wire(a);
}

std::vector<request> records()
{
    control_guard g;
    // The count is capped at the array's size, so a larger count cannot lead the copy past the
    // last record.
    std::vector<request> out(std::min<uint32_t>(g.c->record_count, REC_MAX_RECORDS));
    for (size_t i = 0; i < out.size(); i++)
        memcpy(out[i].block, g.c->records[i], sizeof out[i].block);
    return out;
}

void clear_records()
{
    control_guard g;
    g.c->record_count = 0;
}

// The view is kept until close_block. NULL means there is no block to open at present; the next
// call tries again.
uint8_t *block()
{
    if (!block_view) {
        block_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, KOB_NAME_BLOCK);
        if (block_mapping)
            block_view = (uint8_t *)MapViewOfFile(block_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    }
    return block_view;
}

// A pattern that differs at each of 256 neighbouring offsets, because 7 is odd: offsets 0, 1 and 2
// give 0x5A, 0x61 and 0x68, and from 23 to 24 it wraps from 0xFB to 0x02. A byte written or moved
// by mistake therefore tends to show.
uint8_t sentinel(unsigned offset)
{
    return (uint8_t)((offset * 7 + 0x5A) & 0xFF);
}

void fill_sentinel()
{
    uint8_t *b = block();
    if (b)
        for (unsigned i = 0; i < KOB_BLOCK_MIN_SIZE; i++)
            b[i] = sentinel(i);
}

} // namespace rec

// ---- harness: folders, processes, library, boxes ---------------------------

namespace harness {

// Cuts the name back to the last separator and keeps that separator, so "C:\t\a.exe" gives "C:\t\"
// and callers append a file name directly.
std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/')
        n--;
    return std::string(path, n);
}

std::string dll_path()
{
    return exe_dir() + KOB_TEST_DLL_NAME;
}

std::string simulator_path()
{
    return KOB_TEST_SIMULATOR;
}

// Process id and counter make the name, so tag "first" in process 120 first tries
// "kob-first-120-1". If that folder is left over from an earlier process with the same id, the
// next number is tried; any other error returns "".
std::string make_temp_dir(const char *tag)
{
    static unsigned counter;
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    for (;;) {
        std::string dir = std::string(base) + "kob-" + tag + "-" +
                          std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        if (CreateDirectoryA(dir.c_str(), NULL))
            return dir + "\\";
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
}

void remove_tree(const std::string &dir)
{
    // An empty path would turn into "\*" below and empty the root of the current drive.
    if (dir.empty())
        return;
    std::string root = dir;
    if (root.back() == '\\' || root.back() == '/')
        root.pop_back();
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((root + "\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = root + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(f, &fd));
        // The search handle has to be closed before RemoveDirectoryA, since an open one can keep
        // the folder from going away.
        FindClose(f);
    }
    RemoveDirectoryA(root.c_str());
}

bool copy_file(const std::string &from, const std::string &to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

HMODULE load(const std::string &path)
{
    return LoadLibraryA(path.c_str());
}

void unload(HMODULE m)
{
    if (m)
        FreeLibrary(m);
}

// Returns -1 when the program cannot be started or is killed at the timeout, so a program under
// test should not use -1 as an exit code of its own.
int run(const std::string &cmdline, uint32_t timeout_ms)
{
    HANDLE p = spawn_process(cmdline);
    if (!p)
        return -1;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(p, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(p, &code);
    else
        TerminateProcess(p, (UINT)-1);
    CloseHandle(p);
    return (int)code;
}

HANDLE spawn(const std::string &cmdline, HANDLE job)
{
    return spawn_process(cmdline, NULL, job);
}

// Clients count themselves in on the two semaphores, one release each and at most 64. The two
// events are manual-reset, so one SetEvent lets all waiting clients through and late ones too.
client_steer::client_steer()
{
    ready_ = CreateSemaphoreA(NULL, 0, 64, REC_CLIENT_READY);
    done_ = CreateSemaphoreA(NULL, 0, 64, REC_CLIENT_DONE);
    go_ = CreateEventA(NULL, TRUE, FALSE, REC_CLIENT_GO);
    unload_ = CreateEventA(NULL, TRUE, FALSE, REC_CLIENT_UNLOAD);
    // The mapping stands for the whole set when checking for leftovers. Its error code must be
    // read before MapViewOfFile, which could replace it.
    SetLastError(0);
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  sizeof(calls::report), REC_CLIENT_REPORT);
    // Objects left by an earlier set would carry their state over.
    bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
    if (mapping_)
        report_ = (calls::report *)MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ok_ = fresh && ready_ && done_ && go_ && unload_ && report_;
    if (report_)
        memset(report_, 0, sizeof *report_);
}

client_steer::~client_steer()
{
    if (report_)
        UnmapViewOfFile(report_);
    for (HANDLE h : {ready_, done_, go_, unload_, mapping_})
        if (h)
            CloseHandle(h);
}

// Collects n releases, but fails early once the processes still running cannot supply the rest:
// with n = 8, 3 collected and 4 alive, 3 + 4 < 8 ends the wait without using up the timeout. This
// counts on each client releasing once.
bool client_steer::wait_count(HANDLE semaphore, unsigned n, const std::vector<HANDLE> &processes,
                              uint32_t timeout_ms)
{
    uint32_t start = now_ms();
    unsigned got = 0;
    while (got < n) {
        if (WaitForSingleObject(semaphore, 20) == WAIT_OBJECT_0) {
            got++;
            continue;
        }
        // A client releases before it ends: once the ended ones are counted,
        // whatever they released is in the semaphore already.
        unsigned alive = 0;
        for (HANDLE p : processes)
            if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT)
                alive++;
        while (got < n && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0)
            got++;
        if (got < n && got + alive < n)
            return false;   // too many ended without releasing it
        if (got < n && now_ms() - start > timeout_ms)
            return false;
    }
    return true;
}

bool client_steer::wait_ready(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms)
{
    return wait_count(ready_, n, processes, timeout_ms);
}

bool client_steer::wait_done(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms)
{
    return wait_count(done_, n, processes, timeout_ms);
}

void client_steer::go()
{
    SetEvent(go_);
}

void client_steer::allow_unload()
{
    SetEvent(unload_);
}

// Needs ok() to be true, because the copy reads straight from the mapped view.
calls::report client_steer::report() const
{
    calls::report r;
    memcpy(&r, report_, sizeof r);
    return r;
}

// Ends any watch still running first and discards what it had seen.
void box_watch_start(const std::vector<std::string> &titles)
{
    box_watch_stop();
    watch.titles = titles;
    watch.stop = 0;
    watch.running = CreateEventA(NULL, TRUE, FALSE, NULL);
    watch.thread = CreateThread(NULL, 0, watch_thread, NULL, 0, NULL);
    // The thread must be running before a load starts: a thread that
    // starts later needs the loader lock, which the loading thread holds
    // while its box is up.
    if (watch.thread)
        WaitForSingleObject(watch.running, 10000);
}

// Waits for the thread before touching its lists, then hands over the findings and leaves the
// watch empty for the next start. With no watch running it returns an empty list.
std::vector<box_seen> box_watch_stop()
{
    if (watch.thread) {
        InterlockedExchange(&watch.stop, 1);
        WaitForSingleObject(watch.thread, 10000);
        CloseHandle(watch.thread);
        watch.thread = NULL;
    }
    if (watch.running)
        CloseHandle(watch.running);
    watch.running = NULL;
    std::vector<box_seen> seen;
    seen.swap(watch.seen);
    watch.open_boxes.clear();
    return seen;
}

// Wraps after about 49.7 days, so compare times only by unsigned subtraction: from 0xFFFFFFF0 to
// 0x10 still comes out as 32 ms.
uint32_t now_ms()
{
    return (uint32_t)GetTickCount64();
}

// Returns once another process has the lock, giving its handle to the caller, or NULL on failure.
// The event is created before the holder starts, so it exists by the time the lock is taken.
HANDLE hold_lock(uint32_t ms)
{
    HANDLE taken = CreateEventA(NULL, FALSE, FALSE, REC_LOCK_TAKEN);
    HANDLE p = spawn_process("\"" + exe_dir() + "lockholder.exe\" hold " + std::to_string(ms));
    if (p) {
        HANDLE both[2] = {taken, p};
        // Waiting on the process too means a holder that ends early is noticed at once. If both
        // are signalled the lower index wins, so the event counts.
        if (WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_OBJECT_0) {
            end_process(p);   // it ended or hung without taking the lock
            p = NULL;
        }
    }
    CloseHandle(taken);
    return p;
}

bool abandon_lock()
{
    return run("\"" + exe_dir() + "lockholder.exe\" abandon", 10000) == 0;
}

// Closes the handle in each case, so it must not be used afterwards. On timeout the process is
// killed and waited for, and the result is -1.
int wait_exit_code(HANDLE process, uint32_t timeout_ms)
{
    if (!process)
        return -1;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &code);
    } else {
        TerminateProcess(process, (UINT)-1);
        WaitForSingleObject(process, 10000);
        code = (DWORD)-1;
    }
    CloseHandle(process);
    return (int)code;
}

bool wait_process(HANDLE process, uint32_t timeout_ms)
{
    // NULL is tested first because wait_exit_code returns -1 for it, which would read as a failure
    // here.
    return !process || wait_exit_code(process, timeout_ms) != -1;
}

void end_process(HANDLE process)
{
    if (!process)
        return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

bool process_alive(DWORD pid)
{
    HANDLE p = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : NULL;
    if (!p)
        return false;
    // Opening the pid is not proof of life: an ended process can still be opened while someone
    // holds a handle to it. The wait decides.
    bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return alive;
}

bool have_display()
{
    char buf[256];
    DWORD n = GetEnvironmentVariableA("DISPLAY", buf, sizeof buf);
    // For a value that does not fit, the call returns the size needed, which is not below the
    // buffer size, so such a value counts as no display.
    return n > 0 && n < sizeof buf;
}

HMODULE suite_with_library::dll = NULL;

// Failures are not reported here; they leave dll NULL or the pid 0, and SetUp then fails each test
// with the matching message.
void suite_with_library::SetUpTestSuite()
{
    if (rec::start_server())
        dll = load();
}

void suite_with_library::TearDownTestSuite()
{
    // The library is unloaded while the server still runs, so that anything it sends on unloading
    // can be answered.
    if (dll)
        unload(dll);
    dll = NULL;
    rec::stop_server();
}

void suite_with_library::SetUp()
{
    ASSERT_NE(0u, rec::server_pid()) << "recording server not running";
    ASSERT_TRUE(dll != NULL) << "library not loaded from " << dll_path();
}

} // namespace harness
