// The call log of the real DLL under Wine, against the recording server:
// every call returns what it returns without the log (answers, failures,
// refusals, a call that times out and a reply that comes late), and every
// line is whole; a read-only file; many threads of one process and several
// processes on one file; a thread terminated inside a write.
#include "harness.h"
#include "call_log.h"
#include "kob/call_log.h"
#include "messages.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The library loaded with the log on (file = path) or off (path ""); the
// variable is read once at the load and cleared again right after it.
bool load(kob::library &lib, const std::string &path)
{
    if (!path.empty())
        SetEnvironmentVariableA(KOB_LOG_ENV, path.c_str());
    std::string error;
    bool ok = kob::load_library(harness::dll_path(), &lib, &error) == kob::LOAD_OK;
    SetEnvironmentVariableA(KOB_LOG_ENV, NULL);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Every line of the file, each whole: it begins as the log's lines do, ends
// in its newline and is read by the log's reader. A run of NUL bytes is a
// place a writer took and never wrote (gaps counts them): skipped.
std::vector<kob::log_line> whole_lines(const std::string &path, int *gaps = nullptr)
{
    std::string bytes = harness::read_file(path);
    size_t last = bytes.find_last_not_of('\0');
    EXPECT_TRUE(last == std::string::npos || bytes[last] == '\n') << "the last line is not whole";
    int nul_runs = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '\0') {
            nul_runs++;
            at = bytes.find_first_not_of('\0', at);
            if (at == std::string::npos)
                break;
        }
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            end = bytes.size();
        EXPECT_EQ(0u, bytes.compare(at, sizeof KOB_LOG_HEAD - 1, KOB_LOG_HEAD))
            << "a line that does not begin as the log's: " << bytes.substr(at, 120);
        at = end + 1;
    }
    if (gaps)
        *gaps = nul_runs;
    else
        EXPECT_EQ(0, nul_runs) << "places taken and never written";
    std::vector<kob::log_line> lines;
    std::string error;
    EXPECT_TRUE(kob::read_log(bytes, lines, &error)) << error;
    return lines;
}

int count_calls(const std::vector<kob::log_line> &lines, uint32_t tid = 0)
{
    int n = 0;
    for (const kob::log_line &l : lines)
        n += l.ev == "call" && (tid == 0 || l.tid == tid);
    return n;
}

struct seen {
    kob::export_result result;
    std::string error_text;
    bool operator==(const seen &o) const
    {
        return result.status == o.result.status && memcmp(result.out, o.result.out, sizeof result.out) == 0 &&
               result.reply == o.result.reply && error_text == o.error_text;
    }
};

struct log_row {
    const char *what;
    const char *call;
    kob::export_numbers numbers;
    rec::answer answer;
    const char *request;   // the line's "request"
};

rec::answer words(int32_t result, int32_t w0, const std::string &text = "")
{
    rec::answer a;
    a.result = result;
    a.set_words = true;
    a.words[0] = w0;
    a.set_text = !text.empty();
    a.text = text;
    return a;
}

std::vector<log_row> log_rows()
{
    rec::answer raw;
    raw.set_raw = true;
    raw.raw = {0x00, 0x9A, 0xFF, 0x41};
    rec::answer never;
    never.no_answer = true;
    rec::answer late;
    late.delay_ms = 1300;
    kob::export_numbers dev1, none, raw_sizes, too_long, bad_channel, set;
    dev1.values[0] = 1;
    raw_sizes.values[0] = 3;
    raw_sizes.values[1] = 4;
    raw_sizes.command = {0x12, 0x00, 0xFE};
    too_long.values[0] = 121;
    bad_channel.values[0] = 5;
    bad_channel.channel = 9;
    set.values[0] = 1;
    set.values[1] = -500;
    return {
        {"answered", "Q4GetPosition", dev1, words(0, 1234), "answered"},
        {"a failure with the server's message", "Q4GetMode", dev1, words(3002, 0, "no device \xe9t\x01"), "answered"},
        {"an answer of 258", "GetCommPort", none, words(258, 0, "not shown"), "answered"},
        {"raw bytes", "Mcommand", raw_sizes, raw, "answered"},
        {"refused: sizeout", "Mcommand", too_long, rec::answer(), "not_sent"},
        {"refused: channel", "NQ7GetCMR", bad_channel, rec::answer(), "not_sent"},
        // The server takes it and never answers: the call cannot take it
        // back, and its reply is owed (the server notes it settled).
        {"no answer: the call times out", "Q4SetPosition", set, never, "owed"},
        {"a reply that comes late", "Q4GetPosition", dev1, late, "owed"},
        {"the call after it waits for it", "Q4GetPosition", dev1, words(0, 77), "answered"},
    };
}

// The recording server for the suite; each test loads the library itself,
// since the log is opened by the load (a library loaded for the whole suite
// would be loaded only once).
class call_log : public ::testing::Test {
protected:
    std::string dir, file;
    static void SetUpTestSuite() { rec::start_server(); }
    static void TearDownTestSuite() { rec::stop_server(); }
    void SetUp() override
    {
        ASSERT_NE(0u, rec::server_pid()) << "recording server not running";
        rec::fresh();
        dir = harness::make_temp_dir("log");
        ASSERT_FALSE(dir.empty());
        file = dir + "calls.log";
    }
    void TearDown() override
    {
        SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        harness::remove_tree(dir);
    }

    // The rows' calls on a library loaded with the log at path (or off).
    std::vector<seen> session(const std::vector<log_row> &rows, const std::string &path)
    {
        kob::library l;
        std::vector<seen> out;
        if (!load(l, path))
            return out;
        for (const log_row &r : rows) {
            rec::script({r.answer});
            seen s;
            s.result = kob::call_with_numbers(l, *kob::export_named(r.call), r.numbers);
            s.error_text = harness::error_text(l);
            out.push_back(s);
        }
        EXPECT_TRUE(rec::wait_idle(5000));
        kob::unload_library(&l);
        return out;
    }
};

TEST_F(call_log, every_call_returns_what_it_returns_without_the_log)
{
    std::vector<log_row> rows = log_rows();
    std::vector<seen> off = session(rows, "");
    std::vector<seen> on = session(rows, file);
    ASSERT_EQ(rows.size(), off.size());
    ASSERT_EQ(rows.size(), on.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_TRUE(off[i] == on[i]) << rows[i].what << ": status " << off[i].result.status << " against "
                                     << on[i].result.status << ", text \"" << off[i].error_text << "\" against \""
                                     << on[i].error_text << "\"";
    EXPECT_EQ(KOB_WAIT_TIMEOUT, on[6].result.status);
    EXPECT_EQ(KOB_WAIT_TIMEOUT, on[7].result.status);
    EXPECT_EQ(77, on[8].result.out[0]);

    // The load, each call and the fetch of the error text after it, the unload.
    std::vector<kob::log_line> all = whole_lines(file), lines;
    ASSERT_EQ(2 * rows.size() + 2, all.size());
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].call != "GetLastErrorText") {
            lines.push_back(all[i]);
            continue;
        }
        // What the fetch returned, byte for byte.
        size_t row = (i - 2) / 2;
        EXPECT_EQ("none", all[i].request);
        EXPECT_EQ(on[row].error_text, all[i].text) << rows[row].what;
    }
    ASSERT_EQ(rows.size() + 2, lines.size());
    EXPECT_EQ("load", lines.front().ev);
    EXPECT_EQ(harness::dll_path(), lines.front().library);
    EXPECT_EQ(harness::program_name(), lines.front().caption);
    EXPECT_EQ((int)sizeof(void *) * 8, lines.front().bits);
    EXPECT_EQ("unload", lines.back().ev);
    for (size_t i = 0; i < rows.size(); i++) {
        const kob::log_line &l = lines[i + 1];
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(rows[i].call, l.call);
        EXPECT_EQ(on[i].result.status, l.status);
        EXPECT_EQ(rows[i].request, l.request);
        // The message the call left, as the caller's fetch shows it.
        std::string fetched = on[i].error_text.substr(kob::BANNER.size());
        if (l.has_text)
            EXPECT_EQ(fetched, l.text);
        else
            EXPECT_EQ(0, on[i].result.status);
        EXPECT_EQ(lines.front().session, l.session);
    }
    EXPECT_EQ(std::vector<int32_t>({1234}), lines[1].reply);
    EXPECT_EQ(std::vector<uint8_t>({0x12, 0x00, 0xFE}), lines[4].req_bytes);
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x9A, 0xFF, 0x41}), lines[4].reply_bytes);
    EXPECT_EQ("refused", lines[5].why);
    EXPECT_EQ(std::vector<int32_t>({5, 9}), lines[6].args);
    EXPECT_EQ("late", lines[9].before);
    EXPECT_EQ(lines[8].sent_seq, lines[9].before_seq);
    EXPECT_GE(lines[9].before_us, 150000u) << "it waited for the late reply";
    EXPECT_GE(lines[8].reply_us, 900000u);
}

// A file the log cannot open for writing: the log stays off, the file as
// it was, and the calls return what they return without it.
TEST_F(call_log, a_read_only_file_is_left_alone_and_the_calls_go_on)
{
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n;
    WriteFile(h, "kept\n", 5, &n, NULL);
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    std::vector<log_row> rows = log_rows();
    rows.resize(6);
    std::vector<seen> off = session(rows, "");
    std::vector<seen> on = session(rows, file);
    ASSERT_EQ(off.size(), on.size());
    for (size_t i = 0; i < off.size(); i++)
        EXPECT_TRUE(off[i] == on[i]) << rows[i].what;
    EXPECT_EQ("kept\n", harness::read_file(file));
}

// A name that is no file: a device, a pipe that exists. The load does not
// block on it and the calls go on.
TEST_F(call_log, a_device_or_a_pipe_is_never_opened)
{
    HANDLE pipe = CreateNamedPipeA("\\\\.\\pipe\\kob_call_log_test", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0,
                                   NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    for (const char *name : {"\\\\.\\pipe\\kob_call_log_test", "CON", "NUL", "COM1.log"}) {
        SCOPED_TRACE(name);
        double t0 = kob::now_ms();
        kob::library l;
        ASSERT_TRUE(load(l, name));
        int32_t position = 0;
        rec::script({words(0, 5)});
        EXPECT_EQ(0, l.Q4GetPosition(1, &position));
        kob::unload_library(&l);
        EXPECT_LT(kob::now_ms() - t0, 10000.0) << "the load or a call waited on it";
    }
    CloseHandle(pipe);
}

struct thread_work {
    const kob::library *lib;
    int calls;
    volatile LONG wrong;
    DWORD tid;
};

DWORD WINAPI calling_thread(void *p)
{
    thread_work *w = (thread_work *)p;
    w->tid = GetCurrentThreadId();
    for (int i = 0; i < w->calls; i++) {
        int32_t position = 0;
        unsigned char cmd[121] = {};
        int32_t st = i % 2 ? w->lib->Q4GetPosition(1, &position) : w->lib->Mcommand(cmd, 121, NULL, 0);
        if (st != (i % 2 ? 0 : KOB_ERR_SIZEOUT_TOO_LARGE))
            InterlockedIncrement(&w->wrong);
    }
    return 0;
}

TEST_F(call_log, many_threads_write_whole_lines_and_every_call_has_one)
{
    const int THREADS = 8, CALLS = 150;
    kob::library l;
    ASSERT_TRUE(load(l, file));
    rec::script({});
    thread_work work[THREADS];
    HANDLE threads[THREADS];
    for (int t = 0; t < THREADS; t++) {
        work[t] = {&l, CALLS, 0, 0};
        threads[t] = CreateThread(NULL, 0, calling_thread, &work[t], 0, NULL);
        ASSERT_NE((HANDLE)NULL, threads[t]);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(THREADS, threads, TRUE, 120000));
    for (HANDLE t : threads)
        CloseHandle(t);
    kob::unload_library(&l);
    std::vector<kob::log_line> lines = whole_lines(file);
    EXPECT_EQ(THREADS * CALLS, count_calls(lines));
    for (const thread_work &w : work) {
        EXPECT_EQ(0, w.wrong);
        EXPECT_EQ(CALLS, count_calls(lines, w.tid)) << "thread " << w.tid;
    }
}

// Without %p processes share one file: their lines stay whole.
TEST_F(call_log, processes_share_one_file_line_by_line)
{
    const int PROCESSES = 4;
    rec::script({});
    SetEnvironmentVariableA(KOB_LOG_ENV, file.c_str());
    std::vector<HANDLE> clients;
    for (int i = 0; i < PROCESSES; i++)
        clients.push_back(kob::spawn(harness::kobclient_command(harness::dll_path(), 0, "call")));
    SetEnvironmentVariableA(KOB_LOG_ENV, NULL);
    for (HANDLE c : clients)
        EXPECT_EQ(0, kob::wait_exit_code(c, 60000));
    std::vector<kob::log_line> lines = whole_lines(file);
    ASSERT_EQ(3u * PROCESSES, lines.size());
    std::vector<std::string> sessions;
    for (const kob::log_line &l : lines)
        if (l.ev == "load")
            sessions.push_back(l.session);
    EXPECT_EQ((size_t)PROCESSES, sessions.size());
    EXPECT_EQ(PROCESSES, count_calls(lines));
}

// ---- A thread terminated inside a write --------------------------------------

kob::library g_lib;
volatile LONG g_stop, g_wrong, g_rounds[3];
DWORD g_worker_tids[3];
HANDLE g_victim_running;

DWORD WINAPI checking_thread(void *p)
{
    int index = (int)(intptr_t)p;
    g_worker_tids[index] = GetCurrentThreadId();
    for (int i = 0; !g_stop; i++) {
        int32_t position = 0;
        unsigned char cmd[121] = {};
        int32_t st = i % 2 ? g_lib.Q4GetPosition(1, &position) : g_lib.Mcommand(cmd, 121, NULL, 0);
        if (st != (i % 2 ? 0 : KOB_ERR_SIZEOUT_TOO_LARGE))
            InterlockedIncrement(&g_wrong);
        InterlockedIncrement(&g_rounds[index]);
    }
    return 0;
}

// Refused calls only: each one's line is formatted and written, no lock of
// the bus is ever held, nothing is allocated.
DWORD WINAPI victim_thread(void *)
{
    unsigned char cmd[121] = {};
    int32_t elems[4] = {};
    SetEvent(g_victim_running);
    for (int i = 0;; i++) {
        if (i % 2)
            g_lib.Mcommand(cmd, 121, NULL, 0);
        else
            g_lib.McommandLong(elems, 4, NULL, 141);
    }
}

void spin_us(unsigned us)
{
    double t0 = kob::now_ms();
    while ((kob::now_ms() - t0) * 1000 < us) {
    }
}

TEST_F(call_log, a_thread_terminated_inside_a_write_leaves_every_other_call_and_every_line_whole)
{
    const int WORKERS = 3, KILLS = 150;
    ASSERT_TRUE(load(g_lib, file));
    rec::script({});
    g_stop = g_wrong = 0;
    g_victim_running = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE workers[WORKERS];
    for (int w = 0; w < WORKERS; w++) {
        g_rounds[w] = 0;
        workers[w] = CreateThread(NULL, 0, checking_thread, (void *)(intptr_t)w, 0, NULL);
        ASSERT_NE((HANDLE)NULL, workers[w]);
    }
    std::mt19937 random(20261219);
    for (int k = 0; k < KILLS; k++) {
        HANDLE victim = CreateThread(NULL, 0, victim_thread, NULL, 0, NULL);
        ASSERT_NE((HANDLE)NULL, victim);
        // Terminated only once in its loop, never while it starts.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_victim_running, 10000));
        spin_us(random() % 3000);
        TerminateThread(victim, 1);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(victim, 5000));
        CloseHandle(victim);
    }
    // After the kills every worker still gets through its calls.
    LONG after[WORKERS];
    for (int w = 0; w < WORKERS; w++)
        after[w] = g_rounds[w];
    double t0 = kob::now_ms();
    for (int w = 0; w < WORKERS; w++) {
        while (g_rounds[w] < after[w] + 20 && kob::now_ms() - t0 < 15000)
            Sleep(10);
        EXPECT_GE(g_rounds[w], after[w] + 20) << "worker " << w << " is stuck";
    }
    InterlockedExchange(&g_stop, 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(WORKERS, workers, TRUE, 10000));
    for (HANDLE w : workers)
        CloseHandle(w);
    CloseHandle(g_victim_running);
    kob::unload_library(&g_lib);
    EXPECT_EQ(0, g_wrong);
    // A victim ended between taking its line's place and writing it leaves
    // a gap; none ends inside a line.
    int gaps = 0;
    std::vector<kob::log_line> lines = whole_lines(file, &gaps);
    EXPECT_LE(gaps, KILLS);
    // The log is still on after the kills: the workers' last calls are in it,
    // and so is the unload.
    for (int w = 0; w < WORKERS; w++)
        EXPECT_EQ(g_rounds[w], count_calls(lines, g_worker_tids[w])) << "every call of worker " << w << " has its line";
    EXPECT_EQ("unload", lines.back().ev);
}

} // namespace
