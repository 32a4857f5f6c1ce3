// The simulator's control channel under Wine: a table of commands and bad
// commands sent to a live simulator over its pipe (and through
// KOBSrv32.EXE --control) while a client process calls the library in a
// loop; the client's calls never fail because of the control traffic, and
// the changes show through the library.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KOBDrv32.h"
#include "kob/block.h"
#include "control_reply.h"
#include "harness.h"
#include "sim_wine.h"
#include "win32/control_client.h"
#include "win32/library.h"
#include "win32/process.h"

namespace {

using namespace simtest;
using json = nlohmann::ordered_json;

struct row {
    std::string line;
    bool ok;
    std::string part;                     // of the result's JSON, or of the error
    std::function<void(kob::library &)> check;   // what a client of the library sees afterwards
};

template <class F> int32_t get1(F f, int32_t device, int32_t expect_status = 0)
{
    int32_t v = 0;
    EXPECT_EQ(f(device, &v), expect_status) << "device " << device;
    return v;
}

std::string error_text(kob::library &lib)
{
    char buf[KOB_ERROR_TEXT_SIZE];
    lib.GetLastErrorText(buf);
    return buf;
}

// A client that connects and then says nothing, or stops in the middle of a
// request: it must hold up nobody else.
struct slow_client {
    HANDLE pipe = INVALID_HANDLE_VALUE, thread = NULL;
    std::string first_bytes, seen;
    static DWORD WINAPI run(void *p)
    {
        slow_client *c = (slow_client *)p;
        DWORD n;
        if (!c->first_bytes.empty()) WriteFile(c->pipe, c->first_bytes.data(), (DWORD)c->first_bytes.size(), &n, NULL);
        char buf[512];
        while (ReadFile(c->pipe, buf, sizeof buf, &n, NULL) && n > 0) c->seen.append(buf, n);
        return 0;
    }
    bool start(const std::string &bytes)
    {
        first_bytes = bytes;
        for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; i++) {
            pipe = CreateFileA(kob::CONTROL_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeA(kob::CONTROL_PIPE_NAME, 100);
        }
        if (pipe == INVALID_HANDLE_VALUE) return false;
        thread = CreateThread(NULL, 0, run, this, 0, NULL);
        return thread != NULL;
    }
    bool ended(DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }
    ~slow_client()
    {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);   // ends the read
        if (thread) {
            WaitForSingleObject(thread, 5000);
            CloseHandle(thread);
        }
    }
};

struct SimControlE2E : ::testing::Test {
    std::string dir;
    HANDLE sim = NULL, client = NULL, client_stop = NULL;
    kob::library lib;

    void SetUp() override
    {
        dir = harness::make_temp_dir("simctl");
        ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
        sim = spawn_logged("\"" + sim_path() + "\" --trace \"" + dir + "\\trace.txt\"", dir + "\\console.txt");
        ASSERT_NE(sim, (HANDLE)NULL);
        ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000)) << read_text(dir + "\\console.txt");
        std::string error;
        ASSERT_EQ(kob::load_library(harness::dll_path(), &lib, &error), kob::LOAD_OK) << error;
        ASSERT_EQ(lib.InitializeKOB(1, 0), 0);
    }
    void TearDown() override
    {
        if (client) {
            SetEvent(client_stop);
            kob::wait_exit_code(client, 20000);
        }
        if (client_stop) CloseHandle(client_stop);
        kob::unload_library(&lib);
        if (named_event_exists(NAME_STOP)) kob::run("\"" + sim_path() + "\" --stop", 10000);
        if (sim) kob::wait_exit_code(sim, 5000);
        harness::remove_tree(dir);
    }
    // KOBSrv32.EXE --control ARGS: exit code and what it printed.
    int control_program(const std::string &args, std::string *out)
    {
        std::string log = dir + "\\control.txt";
        int code = kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\" " + args, log), 20000);
        *out = read_text(log);
        return code;
    }
};

TEST_F(SimControlE2E, CommandsWhileAClientCallsInALoop)
{
    // The looping client works on device 1 and channel 0 of device 5; the
    // table changes everything else.
    const char *stop_name = "KOBSimControlLoopStop";
    client_stop = CreateEventA(NULL, TRUE, FALSE, stop_name);
    std::string log = dir + "\\calls.txt";
    client = kob::spawn("\"" + kob::program_folder() + "sim_loop_client.exe\" \"" + harness::dll_path() +
                                   "\" \"" + log + "\" " + stop_name);
    ASSERT_NE(client, (HANDLE)NULL);
    ASSERT_TRUE(poll([&] { return first_good_get(read_calls(log), 0) != nullptr; }, 15000)) << read_text(log);

    const std::string saved = dir + "\\saved.bus";
    const std::vector<row> rows = {
        {"help", true, "move ADDRESS [CHANNEL] POSITION", nullptr},
        {"speed 2 0", true, "\"speed\":0", nullptr},
        {"move 2 500", true, "\"position\":500", [](kob::library &l) { EXPECT_EQ(get1(l.Q4GetPosition, 2), 500); }},
        {"move 5 3 -9", true, "\"channel\":3",
         [](kob::library &l) {
             int32_t v = 0;
             EXPECT_EQ(l.NQ7GetPosition(5, 3, &v), 0);
             EXPECT_EQ(v, -9);
         }},
        {"move 4 2 77", true, "\"position\":77", [](kob::library &l) { EXPECT_EQ(get1(l.LX9GetPosition2, 4), 77); }},
        {"input 3 42", true, "\"input\":42", [](kob::library &l) { EXPECT_EQ(get1(l.P6GetInput, 3), 42); }},
        {"input 3 output", true, "\"input\":\"output\"",
         [](kob::library &l) {
             EXPECT_EQ(l.P6SetOutput(3, 17), 0);
             EXPECT_EQ(get1(l.P6GetInput, 3), 17);
         }},
        {"add Q4 20 position=7 serial=2020", true, "\"address\":20",
         [](kob::library &l) {
             EXPECT_EQ(get1(l.Q4GetPosition, 20), 7);
             EXPECT_EQ(l.GetNumberOfDevices(), 6);
         }},
        {"bus", true, "device address=20 family=Q4 model=400 serial=2020 version=0x0100", nullptr},
        {"save \"" + saved + "\"", true, "\"devices\":6",
         [&](kob::library &) { EXPECT_EQ(read_text(saved).compare(0, 9, "bus baud="), 0) << read_text(saved); }},
        {"remove 20", true, "\"removed\":{\"address\":20",
         [](kob::library &l) { get1(l.Q4GetPosition, 20, 3002); }},
        {"fault fail IsAnalog:4321:analog broken", true, "\"rule\":\"--fail IsAnalog:4321:analog broken\"",
         [](kob::library &l) {
             EXPECT_EQ(l.IsAnalog(), 4321);
             EXPECT_NE(error_text(l).find("analog broken"), std::string::npos) << error_text(l);
         }},
        {"fault delay GetCommPort:300", true, "\"--delay GetCommPort:300\"",
         [](kob::library &l) {
             double t0 = kob::now_ms();
             EXPECT_EQ(l.GetCommPort(), 1);
             EXPECT_GE(kob::now_ms() - t0, 250.0);
         }},
        {"fault list", true, "[\"--fail IsAnalog:4321:analog broken\",\"--delay GetCommPort:300\"]", nullptr},
        {"state", true, "\"faults\":[\"--fail IsAnalog:4321:analog broken\",\"--delay GetCommPort:300\"]", nullptr},
        {"fault clear", true, "\"cleared\":2", [](kob::library &l) { EXPECT_EQ(l.IsAnalog(), 0); }},
        // Refused, and nothing changes.
        {"move 9 1", false, "no device at address 9", nullptr},
        {"move 1 2 3", false, "a Q4 at address 1 has one position", nullptr},
        {"frobnicate", false, "unknown command 'frobnicate'", nullptr},
        {"fault fail 28:0", false, "RESULT 0 is success", nullptr},
        {"add Q4 1", false, "address 1 is in use by a Q4", nullptr},
        {"remove 99", false, "no device at address 99", nullptr},
        {"save \"C:\\no such folder\\x.bus\"", false, "cannot write C:\\no such folder\\x.bus", nullptr},
        {std::string(1100, 'x'), false, "the request is longer than 1024 bytes", nullptr},
        {"move 2 \xC3\x28", false, "the request is not text", nullptr},
        {"", false, "empty request", nullptr},
    };

    // Meanwhile: a client that says nothing, one that stops in the middle of
    // a request, and four that ask for the whole state as fast as they can.
    slow_client silent, halfway;
    ASSERT_TRUE(silent.start(""));
    ASSERT_TRUE(halfway.start("mov"));
    struct poller {
        std::atomic<int> good{0}, bad{0};
        std::atomic<bool> stop{false};
        static DWORD WINAPI run(void *p)
        {
            poller *s = (poller *)p;
            kob::control_connection c;
            while (!s->stop) {
                std::string line;
                kob::control_reply r;
                bool fine = c.request("state", line) == kob::CONTROL_OK && kob::parse_control_reply(line, r) && r.ok;
                (fine ? s->good : s->bad)++;
            }
            return 0;
        }
    } pollers;
    HANDLE threads[4];
    for (HANDLE &t : threads) t = CreateThread(NULL, 0, poller::run, &pollers, 0, NULL);

    kob::control_connection c;
    for (int pass = 0; pass < 3; pass++) {
        for (const row &r : rows) {
            SCOPED_TRACE("pass " + std::to_string(pass) + ": " + r.line.substr(0, 60));
            std::string line;
            ASSERT_EQ(c.request(r.line, line), kob::CONTROL_OK) << c.error();
            kob::control_reply reply;
            ASSERT_TRUE(kob::parse_control_reply(line, reply)) << line;
            EXPECT_EQ(reply.ok, r.ok) << line;
            std::string shown = reply.ok ? reply.result.dump() : reply.error;
            EXPECT_NE(shown.find(r.part), std::string::npos) << shown;
            if (r.check) r.check(lib);
        }
    }

    // The one stopped halfway was told so and let go; the silent one was let
    // go after its idle time, without a word (a reply nobody asked for would
    // be read as the answer to the next request).
    EXPECT_TRUE(halfway.ended(10000));
    EXPECT_NE(halfway.seen.find("\"error\":\"the request was not finished within 5 s: connection closed\""),
              std::string::npos)
        << halfway.seen;
    EXPECT_TRUE(silent.ended(10000)) << "a silent connection was kept";
    EXPECT_EQ(silent.seen, "");
    pollers.stop = true;
    WaitForMultipleObjects(4, threads, TRUE, 20000);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_GT(pollers.good.load(), 0);
    EXPECT_EQ(pollers.bad.load(), 0);

    SetEvent(client_stop);
    EXPECT_EQ(kob::wait_exit_code(client, 20000), 0);
    client = NULL;
    std::vector<call_line> calls = read_calls(log);
    EXPECT_GT(calls.size(), 50u);
    for (const call_line &cl : calls) {
        EXPECT_EQ(cl.status, 0) << cl.tick << " " << cl.call << ": a call failed during the control traffic";
        if (cl.has_value()) {
            EXPECT_EQ(cl.value, cl.expected) << cl.tick << " " << cl.call;
        }
    }

    std::string t = read_text(dir + "\\trace.txt");
    EXPECT_TRUE(contains(t, " control \"move 2 500\" ok\r\n")) << t.substr(0, 2000);
    EXPECT_TRUE(contains(t, " control \"save \\\"C:\\\\no such folder\\\\x.bus\\\"\" error=\"cannot write"))
        << t.substr(0, 2000);
    EXPECT_FALSE(contains(t, " control \"state\"")) << "requests that change nothing are not traced";
}

// Eight clients that connect and say nothing take every connection, but
// only for the idle time: a ninth that waits its usual time-out gets in,
// through KOBSrv32.EXE --control and through the client code alike. One of
// the eight is the client code's own connection, left idle after a
// request: its next request is served all the same, on a connection made
// anew.
TEST_F(SimControlE2E, EightSilentConnectionsDoNotLockOutANinth)
{
    std::string line, error;
    kob::control_connection idle;
    ASSERT_EQ(idle.request("help", line), kob::CONTROL_OK) << idle.error();
    slow_client silent[kob::CONTROL_CONNECTIONS_MAX - 1];
    for (slow_client &s : silent) ASSERT_TRUE(s.start(""));
    double t0 = kob::now_ms();
    std::string out;
    EXPECT_EQ(control_program("--control help", &out), 0) << out;
    EXPECT_EQ(out.find("bus -- the bus as it is now, as a bus file\r\n"), 0u) << out;
    printf("the ninth client got in after %.0f ms\n", kob::now_ms() - t0);
    EXPECT_EQ(kob::control_request("fault list", line, kob::CONTROL_TIMEOUT_MS, &error), kob::CONTROL_OK) << error;
    for (slow_client &s : silent) {
        EXPECT_TRUE(s.ended(10000)) << "a silent connection was kept";
        EXPECT_EQ(s.seen, "");
    }
    EXPECT_EQ(idle.request("fault list", line), kob::CONTROL_OK) << idle.error();
    EXPECT_EQ(line, "{\"ok\":true,\"result\":[]}");
}

// Eight clients that keep their connections busy: a ninth waits its whole
// time-out and is told the channel is busy, with an exit code of its own
// (not 3: a simulator runs). KOBSrv32.EXE --control, kobctl sim (text and
// JSON) and the client code try at the same time.
TEST_F(SimControlE2E, BusyIsReportedAsBusy)
{
    struct holder {
        std::atomic<bool> stop{false};
        std::atomic<int> good{0}, bad{0};
        static DWORD WINAPI run(void *p)
        {
            holder *h = (holder *)p;
            kob::control_connection c;
            while (!h->stop) {
                std::string line;
                (c.request("fault list", line) == kob::CONTROL_OK ? h->good : h->bad)++;
                Sleep(200);
            }
            return 0;
        }
    } holders[kob::CONTROL_CONNECTIONS_MAX];
    HANDLE threads[kob::CONTROL_CONNECTIONS_MAX];
    for (int i = 0; i < kob::CONTROL_CONNECTIONS_MAX; i++)
        threads[i] = CreateThread(NULL, 0, holder::run, &holders[i], 0, NULL);
    EXPECT_TRUE(poll(
        [&] {
            for (holder &h : holders)
                if (h.good == 0) return false;
            return true;
        },
        15000))
        << "the eight holders did not all get a connection";

    struct tried { std::string args, log; HANDLE process; };
    const std::string kobctl = "\"" + kob::program_folder() + "kobctl.exe\"";
    tried tries[] = {
        {"\"" + sim_path() + "\" --control help", dir + "\\busy-sim.txt", NULL},
        {kobctl + " sim help", dir + "\\busy-kobctl.txt", NULL},
        {kobctl + " --json sim help", dir + "\\busy-kobctl-json.txt", NULL},
    };
    for (tried &t : tries) t.process = spawn_logged(t.args, t.log);
    std::string line, error;
    EXPECT_EQ(kob::control_request("help", line, kob::CONTROL_TIMEOUT_MS, &error), kob::CONTROL_BUSY) << error;
    const std::string busy = "the simulator's control channel is busy: all its 8 connections stayed in use for "
                             "5000 ms; try again";
    EXPECT_EQ(error, busy);
    const int codes[] = {4, 5, 5};
    const std::string said[] = {
        "KOBSrv32: " + busy + "\r\n",
        "kobctl: sim: " + busy + "\r\n",
        "{\"command\":\"sim\",\"request\":\"help\",\"ok\":false,\"exit\":5,\"error\":\"sim_busy\",\"error_text\":\"" + busy +
            "\"}\r\n",
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kob::wait_exit_code(tries[i].process, 20000), codes[i]) << tries[i].args;
        EXPECT_EQ(read_text(tries[i].log), said[i]) << tries[i].args;
    }

    for (holder &h : holders) h.stop = true;
    WaitForMultipleObjects(kob::CONTROL_CONNECTIONS_MAX, threads, TRUE, 20000);
    for (HANDLE t : threads) CloseHandle(t);
    for (holder &h : holders) EXPECT_EQ(h.bad.load(), 0) << "a holder lost its connection";
    // Free again once they have gone.
    EXPECT_EQ(kob::control_request("help", line, kob::CONTROL_TIMEOUT_MS, &error), kob::CONTROL_OK) << error;
}

// KOBSrv32.EXE --control: the reply for people, or as it came (--json), and
// the exit code; `move 1 1234` is what the library's clients read then.
TEST_F(SimControlE2E, ControlFromTheCommandLine)
{
    struct cli_row { const char *args; int code; const char *out; };
    const cli_row cli_rows[] = {
        {"--control \"move 1 1234\"", 0, "address=1 family=Q4 position=1234\r\n"},
        {"--control move 5 2 -70", 0, "address=5 family=NQ7 channel=2 position=-70\r\n"},
        {"--control \"move 9 1\"", 1, "KOBSrv32: no device at address 9\r\n"},
        {"--control \"move 9 1\" --json", 1, "{\"ok\":false,\"error\":\"no device at address 9\"}\r\n"},
        {"--control \"fault list\"", 0, ""},
        {"--control help", 0, "bus -- the bus as it is now, as a bus file\r\n"},
        {"--json", 1, "KOBSrv32: --json goes with --control"},
    };
    for (const cli_row &r : cli_rows) {
        std::string out;
        EXPECT_EQ(control_program(r.args, &out), r.code) << r.args << ": " << out;
        if (*r.out == 0) {
            EXPECT_EQ(out, "") << r.args;
        } else {
            EXPECT_EQ(out.find(r.out), 0u) << r.args << ": " << out;
        }
    }
    // Device 1 stands still (speed 0): the position stays where it was moved.
    int32_t v = 0;
    EXPECT_EQ(lib.Q4GetPosition(1, &v), 0);
    EXPECT_EQ(v, 1234);
    std::string out;
    EXPECT_EQ(control_program("--control \"move 1 1234\"", &out), 0) << out;
    std::string kobctl = dir + "\\kobctl.txt";
    EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + kob::program_folder() + "kobctl.exe\" Q4GetPosition 1", kobctl),
                                      20000),
              0);
    EXPECT_TRUE(contains(read_text(kobctl), "1234")) << read_text(kobctl);

    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(control_program("--control help", &out), 3) << out;
    EXPECT_EQ(out, std::string("KOBSrv32: no simulator is running (no ") + kob::CONTROL_PIPE_NAME + ")\r\n");
}

}  // namespace
