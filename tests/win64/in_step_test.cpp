// The channel stays in step between real processes, against the real
// 32-bit simulator (its delays set through its control channel): a reply
// 2.5 s late with calls from this thread, another thread and a 32-bit
// process; a client killed 300 ms into a 600 ms call; a new simulator
// taking over while a reply is owed; a request taken back across processes
// while no simulator runs. In each row every call returns 0 only with its
// own reply, every Set that returned 0 is in the simulator's trace, and the
// trace holds no request that no client sent.
//
// Argument 1: the Windows path of the 32-bit build's bin folder (kobctl,
// kobclient and the 32-bit library).
#include "KOBDrv32.h"
#include "kob/block.h"
#include "folders.h"
#include "other_clients.h"
#include "simulator_processes.h"
#include "win32/library.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string win32_bin;   // from the command line

const int32_t MODE_CODE = 24, SET_CODE = 29;

std::string simulator() { return "\"" + kob::program_folder() + KOB_SERVER_PROGRAM + "\""; }

bool control(const std::string &command)
{
    std::string out;
    int code = kob::run_captured(simulator() + " --control \"" + command + "\"", &out);
    EXPECT_EQ(code, 0) << command << ": " << out;
    return code == 0;
}

// One exchange of a trace: "0.012345 client=- Q4SetPosition(29) req=2,500 result=0 ...".
struct traced {
    int32_t code;
    std::vector<int32_t> req;
    int32_t result;
};

std::vector<traced> read_trace(const std::string &file)
{
    std::vector<traced> out;
    std::string text = harness::read_file(file);
    std::regex line(" client=\\S+ \\w+\\((\\d+)\\) (?:req=([-0-9,]*) )?.*?result=(-?\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        traced t;
        t.code = atoi((*it)[1].str().c_str());
        std::string req = (*it)[2].str();
        for (size_t at = 0; at < req.size();) {
            size_t comma = req.find(',', at);
            t.req.push_back(atoi(req.substr(at, comma - at).c_str()));
            at = comma == std::string::npos ? req.size() : comma + 1;
        }
        t.result = atoi((*it)[3].str().c_str());
        out.push_back(t);
    }
    return out;
}

// What the clients of a row did: every Set they made (whatever it
// returned), and each call's status and reply.
struct row_record {
    std::set<std::pair<int32_t, int32_t>> sets_made;       // (device, value)
    std::vector<std::pair<int32_t, int32_t>> sets_ok;      // returned 0, in order
    struct get { int32_t device, status, value; };
    std::vector<get> gets;
    std::set<int32_t> modes_asked;                         // devices of Q4GetMode calls

    void set(int32_t device, int32_t value, int32_t status)
    {
        sets_made.insert({device, value});
        if (status == 0)
            sets_ok.push_back({device, value});
    }
};

// The three checks of a row against the trace of the simulator that served it.
void expect_in_step(const row_record &r, const std::vector<traced> &trace)
{
    std::map<int32_t, int32_t> last_set;   // device -> value, as the trace ran them
    for (const traced &t : trace) {
        if (t.code == SET_CODE && t.req.size() == 2) {
            EXPECT_EQ(1u, r.sets_made.count({t.req[0], t.req[1]}))
                << "the simulator ran Q4SetPosition " << t.req[0] << " " << t.req[1] << " that no client sent";
            if (t.result == 0)
                last_set[t.req[0]] = t.req[1];
        } else if (t.code == MODE_CODE) {
            EXPECT_EQ(1u, t.req.size() == 1 ? r.modes_asked.count(t.req[0]) : 0u)
                << "the simulator ran a Q4GetMode that no client sent";
        } else {
            bool known = t.code == 2 || t.code == 28 || t.code == KOB_CMD_REGISTER || t.code == KOB_CMD_UNREGISTER;
            EXPECT_TRUE(known) << "the simulator ran command " << t.code << " that no client sent";
        }
    }
    for (const auto &s : r.sets_ok) {
        bool found = false;
        for (const traced &t : trace)
            found = found || (t.code == SET_CODE && t.req.size() == 2 && t.req[0] == s.first && t.req[1] == s.second);
        EXPECT_TRUE(found) << "Q4SetPosition " << s.first << " " << s.second << " returned 0 but is not in the trace";
    }
    for (const row_record::get &g : r.gets) {
        if (g.status != 0)
            continue;
        // Its own reply: the position the last Set the simulator ran wrote.
        auto it = last_set.find(g.device);
        EXPECT_TRUE(it != last_set.end() && it->second == g.value)
            << "Q4GetPosition " << g.device << " returned 0 with " << g.value << ", not its own reply";
    }
}

struct thread_call {
    kob::library *lib;
    int32_t device, value, status;
};

DWORD WINAPI set_from_thread(void *p)
{
    thread_call *c = (thread_call *)p;
    c->status = c->lib->Q4SetPosition(c->device, c->value);
    return 0;
}

// kobctl's status for a call, from its JSON line ("status":258); -99 when
// there is none.
int32_t kobctl_status(const std::string &out)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\"status\":(-?\\d+)")))
        return atoi(m[1].str().c_str());
    return -99;
}

class InStep : public ::testing::Test {
protected:
    static kob::library lib;
    static std::string trace;
    static int traces;

    static void SetUpTestSuite()
    {
        ASSERT_FALSE(win32_bin.empty()) << "usage: in_step_test WIN32_BIN_FOLDER";
        trace = next_trace();
        // The simulator the library starts inherits this environment.
        SetEnvironmentVariableA("KOBSIM_OPTIONS", ("--trace \"" + trace + "\"").c_str());
        std::string error;
        ASSERT_EQ(kob::load_library("KOBDrv64.dll", &lib, &error), kob::LOAD_OK) << error;
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        ASSERT_EQ(lib.InitializeKOB(1, 0), 0);
        hold_still();
    }
    static void TearDownTestSuite()
    {
        kob::unload_library(&lib);
        std::string out;
        if (!harness::simulator_pids().empty())
            kob::run_captured(simulator() + " --stop", &out);
    }
    static std::string next_trace()
    {
        std::string t = kob::program_folder() + "in_step_test." + std::to_string(++traces) + ".trace";
        DeleteFileA(t.c_str());
        return t;
    }

    int32_t kobctl32(const std::string &args)
    {
        std::string out;
        kob::run_captured("\"" + win32_bin + "\\kobctl.exe\" --json " + args, &out);
        return kobctl_status(out);
    }

    // A 32-bit client, kobclient, loads its library (ready_ms at the most),
    // calls Q4SetPosition(1, 777) when released, and is killed 300 ms into
    // that call. The Set is in *r as made, its status unknown.
    void kill_a_client_300ms_into_its_set(row_record &r, uint32_t ready_ms)
    {
        harness::client_steer steer;
        ASSERT_TRUE(steer.ok());
        HANDLE client = kob::spawn("\"" + win32_bin + "\\kobclient.exe\" \"" + win32_bin +
                                   "\\KOBDrv32.dll\" 0 next Q4SetPosition");
        ASSERT_NE(client, (HANDLE)NULL);
        bool ready = steer.wait_ready(1, {client}, ready_ms);
        if (!ready)
            kob::end_process(client);
        ASSERT_TRUE(ready);
        r.set(1, 777, -1);
        steer.go();
        Sleep(300);
        TerminateProcess(client, 9);
        WaitForSingleObject(client, 10000);
        CloseHandle(client);
    }

    // Starts a simulator by hand, which adopts the objects the clients hold,
    // and waits until it serves.
    void start_simulator(const std::string &trace_file)
    {
        HANDLE sim = kob::spawn(simulator() + " --trace \"" + trace_file + "\"");
        ASSERT_NE(sim, (HANDLE)NULL);
        CloseHandle(sim);
        for (int i = 0; i < 200 && harness::read_file(trace_file).find(" adopt ") == std::string::npos; i++)
            Sleep(50);
        ASSERT_NE(harness::read_file(trace_file).find(" adopt "), std::string::npos) << "the new simulator did not adopt";
        hold_still();
    }

    // The default bus's Q4 at 2 moves at 100 counts/s, so a Get a few
    // milliseconds after a Set would read a little past what was set: stop
    // it, so that a Get's own reply is exactly the value the last Set wrote.
    static void hold_still() { ASSERT_TRUE(control("speed 2 0")); }
};

kob::library InStep::lib;
std::string InStep::trace;
int InStep::traces = 0;

TEST_F(InStep, ALateReplyWithCallsFromThisThreadAnotherThreadAndA32BitProcess)
{
    size_t before = read_trace(trace).size();
    row_record r;
    for (int32_t device : {1, 2})
        r.set(device, 6100, lib.Q4SetPosition(device, 6100));
    ASSERT_TRUE(control("fault delay Q4GetMode:2500"));
    int32_t mode = -1;
    r.modes_asked.insert(1);
    EXPECT_EQ(lib.Q4GetMode(1, &mode), KOB_WAIT_TIMEOUT);
    EXPECT_EQ(mode, -1);

    thread_call other = {&lib, 2, 6101, -99};
    HANDLE t = CreateThread(NULL, 0, set_from_thread, &other, 0, NULL);
    ASSERT_NE(t, (HANDLE)NULL);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    r.set(2, 6101, other.status);

    int32_t process_status = kobctl32("Q4SetPosition 2 6102");
    r.set(2, 6102, process_status);

    int32_t position = -1;
    int32_t got = lib.Q4GetPosition(2, &position);
    r.gets.push_back({2, got, position});
    EXPECT_EQ(got, 0);
    int32_t set_status = lib.Q4SetPosition(1, 6103);
    r.set(1, 6103, set_status);
    EXPECT_EQ(set_status, 0);
    int32_t p1 = -1;
    r.gets.push_back({1, lib.Q4GetPosition(1, &p1), p1});
    ASSERT_TRUE(control("fault clear"));
    printf("late reply: other thread %d, 32-bit process %d, then %d\n", other.status, process_status, got);

    std::vector<traced> all = read_trace(trace);
    expect_in_step(r, std::vector<traced>(all.begin() + (long)before, all.end()));
}

TEST_F(InStep, AClientKilled300MsIntoA600MsCallThenANewProcess)
{
    size_t before = read_trace(trace).size();
    ASSERT_TRUE(control("fault delay Q4SetPosition:600"));
    row_record r;
    ASSERT_NO_FATAL_FAILURE(kill_a_client_300ms_into_its_set(r, 20000));

    // A new process: its load finds the lock abandoned; its call waits for
    // the reply still owed, then is sent.
    int32_t s1 = kobctl32("Q4SetPosition 1 6201");
    if (s1 == KOB_ERR_LOCK_TIMEOUT)
        s1 = kobctl32("Q4SetPosition 1 6201");
    r.set(1, 6201, s1);
    EXPECT_EQ(s1, 0);
    ASSERT_TRUE(control("fault clear"));
    int32_t position = -1;
    int32_t got = lib.Q4GetPosition(1, &position);
    r.gets.push_back({1, got, position});
    EXPECT_EQ(got, 0);
    EXPECT_EQ(position, 6201);

    std::vector<traced> all = read_trace(trace);
    expect_in_step(r, std::vector<traced>(all.begin() + (long)before, all.end()));
}

TEST_F(InStep, ANewSimulatorTakesOverWhileAReplyIsOwed)
{
    ASSERT_TRUE(control("fault delay Q4GetMode:5000"));
    row_record r;
    int32_t mode = -1;
    r.modes_asked.insert(1);
    EXPECT_EQ(lib.Q4GetMode(1, &mode), KOB_WAIT_TIMEOUT);
    harness::kill_simulators();

    std::string next = next_trace();
    double t0 = kob::now_ms();
    start_simulator(next);
    trace = next;
    // The taken request was voided: no wait for a reply that cannot come.
    EXPECT_NE(harness::read_file(next).find(" taken_request=voided "), std::string::npos) << harness::read_file(next);
    EXPECT_EQ(lib.InitializeKOB(1, 0), 0);   // the new simulator's bus starts afresh
    hold_still();                            // its Q4 at 2 moves again after InitializeKOB
    printf("takeover: the first call answered %.0f ms after the new simulator's start\n", kob::now_ms() - t0);
    int32_t s = lib.Q4SetPosition(2, 6301);
    r.set(2, 6301, s);
    EXPECT_EQ(s, 0);
    int32_t position = -1;
    int32_t got = lib.Q4GetPosition(2, &position);
    r.gets.push_back({2, got, position});
    EXPECT_EQ(got, 0);
    expect_in_step(r, read_trace(next));
    EXPECT_EQ(harness::read_file(next).find("Q4GetMode(24)"), std::string::npos) << "the voided request was run";
}

TEST_F(InStep, ARequestTakenBackAcrossProcessesIsNeverRun)
{
    std::string out;
    ASSERT_EQ(kob::run_captured(simulator() + " --stop", &out), 0) << out;
    row_record r;
    // No simulator runs: the client's load waits its register out, then its
    // Q4SetPosition(1, 777) is signalled to nobody and it is killed.
    ASSERT_NO_FATAL_FAILURE(kill_a_client_300ms_into_its_set(r, 30000));

    // This process takes the killed client's setting back, and its own
    // request, signalled to nobody, when its wait runs out.
    int32_t s = lib.Q4SetPosition(2, 6401);
    if (s == KOB_ERR_LOCK_TIMEOUT)
        s = lib.Q4SetPosition(2, 6401);
    r.set(2, 6401, s);
    EXPECT_EQ(s, KOB_WAIT_TIMEOUT);

    std::string next = next_trace();
    start_simulator(next);
    trace = next;
    EXPECT_NE(harness::read_file(next).find(" pending_request=none"), std::string::npos) << harness::read_file(next);
    EXPECT_EQ(lib.InitializeKOB(1, 0), 0);
    int32_t position = -1;
    EXPECT_EQ(lib.Q4GetPosition(1, &position), 0);
    EXPECT_NE(position, 777) << "the request taken back was run";
    EXPECT_EQ(lib.Q4SetPosition(1, 6402), 0);
    r.set(1, 6402, 0);
    int32_t p = -1;
    r.gets.push_back({1, lib.Q4GetPosition(1, &p), p});
    expect_in_step(r, read_trace(next));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        win32_bin = argv[1];
    return RUN_ALL_TESTS();
}
