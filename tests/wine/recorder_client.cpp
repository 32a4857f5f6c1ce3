// The test side of the recording server (recorder_client.h): its control
// block, its process, and the request block as a test sees it.
#include "recorder_client.h"

#include "kob/block.h"
#include "win32/library.h"
#include "win32/process.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace rec {
namespace {

// Test and server are separate processes that share one block of named memory under a named mutex:
// the test writes answers there and reads back recorded requests, counters and start facts. Access
// goes through control_guard, which maps the memory on first use. Starting or preparing a server
// stops the previous one and zeroes this memory, so scripts and defaults must be set afterwards.
// The request block is a second mapping, opened by name when first needed and kept until
// stop_server closes it.
HANDLE control_mapping, control_mutex;
rec_control *control_view;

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
    // control() runs in the initializer, before the wait, because it creates the mutex on first
    // use.
    control_guard() : c(control()) { WaitForSingleObject(control_mutex, INFINITE); }
    ~control_guard() { ReleaseMutex(control_mutex); }
};

void reset_control()
{
    control_guard g;
    memset(g.c, 0, sizeof *g.c);
}

rec_answer to_wire(const answer &a)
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
    // Raw bytes share w.text with the text and are copied second, so they win where both are set.
    // Their length travels separately, which lets them contain zero bytes or end without one.
    if (a.set_raw) {
        w.flags |= REC_SET_RAW;
        w.raw_len = (uint32_t)std::min<size_t>(a.raw.size(), sizeof w.text);
        memcpy(w.text, a.raw.data(), w.raw_len);
    }
    if (a.no_answer)
        w.flags |= REC_NO_ANSWER;
    return w;
}

// The parts are joined by commas without spaces, so the whole reaches recsrv.exe as one argument.
// A started delay of 50 with the lock and request objects omitted gives
// run,started-delay=50,omit=lock,omit=request.
std::string options_text(const server_options &opt)
{
    static const struct { unsigned bit; const char *name; } omit_names[] = {
        {kob::SERVER_BLOCK, "block"}, {kob::SERVER_LOCK, "lock"},
        {kob::SERVER_REQUEST, "request"}, {kob::SERVER_ACKNOWLEDGE, "ack"},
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
    if (!opt.keeps_record)
        s += ",no-record";
    if (opt.manual_request)
        s += ",manual-request";
    return s;
}

HANDLE server_process;   // the server this test started, if any

uint8_t *block_view;
HANDLE block_mapping;

// An open view keeps the named block alive after its server has ended, so it must go before
// objects_left can report nothing and before block() can find the next server's block.
void close_block()
{
    if (block_view)
        UnmapViewOfFile(block_view);
    if (block_mapping)
        CloseHandle(block_mapping);
    block_view = NULL;
    block_mapping = NULL;
}

} // namespace

int32_t request::word(unsigned offset) const
{
    return kob_block_word(block, offset);
}

bool start_server(const server_options &opt)
{
    // Stopping comes first because stop_server finds a library-started server by the pid in the
    // control block, which reset_control zeroes.
    stop_server();
    reset_control();
    server_process = kob::spawn("\"" + kob::program_folder() + "recsrv.exe\" " + options_text(opt));
    if (!server_process)
        return false;
    for (double start = kob::now_ms(); kob::now_ms() - start < 15000;) {
        {
            // The guard ends before the wait below, since the server needs the same lock to set
            // these flags.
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

void stop_server()
{
    close_block();
    DWORD pid = server_pid();
    HANDLE p = server_process;
    // With no handle from start_server, the process is opened by its recorded pid; this is how a
    // server started by the library is ended.
    if (!p && pid)
        p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    kob::end_process(p);
    server_process = NULL;
    control_guard g;
    // A pid left here would make the next stop_server open whatever process then has that number.
    g.c->pid = 0;
}

DWORD server_pid()
{
    control_guard g;
    return g.c->pid;
}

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
    f.std_handles = g.c->std_handles;
    return f;
}

uint32_t answered()
{
    control_guard g;
    return g.c->answered;
}

bool wait_answered(uint32_t n, uint32_t timeout_ms)
{
    for (double start = kob::now_ms(); answered() < n; Sleep(10))
        if (kob::now_ms() - start > timeout_ms)
            return false;
    return true;
}

uint32_t starts()
{
    control_guard g;
    return g.c->starts;
}

bool wait_idle(uint32_t timeout_ms)
{
    for (double start = kob::now_ms();; Sleep(10)) {
        {
            control_guard g;
            // The server raises taken when it picks a request up, and answered or dropped when it
            // has finished with it. With 3 taken, 2 answered and none dropped, one is still in
            // hand.
            if (g.c->answered + g.c->dropped >= g.c->taken)
                return true;
        }
        if (kob::now_ms() - start > timeout_ms)
            return false;
    }
}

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
            // Closed at once, or this check would itself keep the object alive.
            CloseHandle(h);
        }
    }
    return left;
}

void script(const std::vector<answer> &answers)
{
    control_guard g;
    // The server reads at script_head and counts script_count down, so the head returns to 0 to
    // make answers[0] the next one. Answers past REC_MAX_SCRIPT are dropped.
    g.c->script_head = 0;
    g.c->script_count = (uint32_t)std::min<size_t>(answers.size(), REC_MAX_SCRIPT);
    for (uint32_t i = 0; i < g.c->script_count; i++)
        g.c->script[i] = to_wire(answers[i]);
}

void set_default(const answer &a)
{
    control_guard g;
    g.c->fallback = to_wire(a);
}

std::vector<request> records()
{
    control_guard g;
    // The server goes on counting after the record array is full, so the count is cut to what was
    // stored.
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

void fresh()
{
    script({});
    set_default(answer());
    clear_records();
    fill_sentinel();
}

uint8_t *block()
{
    if (!block_view) {
        block_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, KOB_NAME_BLOCK);
        if (block_mapping)
            block_view = (uint8_t *)MapViewOfFile(block_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    }
    return block_view;
}

// Since 7 is odd, 256 consecutive bytes take 256 different values, and then the pattern repeats:
// offset 0 gives 0x5A, offset 1 gives 0x61 and offset 170 gives 0 (1190 + 90 = 1280).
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

std::vector<uint8_t> sentinel_block()
{
    std::vector<uint8_t> b(KOB_BLOCK_MIN_SIZE);
    for (unsigned i = 0; i < b.size(); i++)
        b[i] = sentinel(i);
    return b;
}

std::string block_diff(const uint8_t *got, const std::vector<uint8_t> &want)
{
    if (!got)
        return "no block";
    const int SHOWN = 12;
    std::string out;
    int total = 0;
    for (unsigned i = 0; i < want.size(); i++) {
        // total rises just for differing bytes and goes on past the 12 listed, so 20 differences
        // give 12 entries and a closing count of 20.
        if (got[i] == want[i] || ++total > SHOWN)
            continue;
        char line[64];
        snprintf(line, sizeof line, " [%u]=0x%02X want 0x%02X", i, got[i], want[i]);
        out += line;
    }
    if (total > SHOWN)
        out += " ... " + std::to_string(total) + " bytes differ";
    return out;
}

} // namespace rec
