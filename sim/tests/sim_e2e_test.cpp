// The simulator under Wine, through the real library: started by hand and
// stopped with --stop, started by the library itself with its options from
// KOBSIM_OPTIONS (also from a client whose output is a pipe: the simulator
// lets go of it), its trace beside another writer, and started by hand after
// another simulator was killed while clients still held its objects
// (adoption).
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KOBDrv32.h"
#include "kob/block.h"
#include "harness.h"
#include "kob_version.h"
#include "sim_wine.h"

namespace {

using namespace simtest;

// Handles on the server's objects, as a loaded client holds them: they keep
// the objects alive after the server has gone.
struct held_objects {
    std::vector<HANDLE> h;
    void open_all()
    {
        h.push_back(OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK));
        h.push_back(OpenMutexA(SYNCHRONIZE, FALSE, KOB_NAME_LOCK));
        for (const char *name : {KOB_NAME_REQUEST, KOB_NAME_ACKNOWLEDGE, KOB_NAME_STARTED})
            h.push_back(OpenEventA(SYNCHRONIZE, FALSE, name));
    }
    bool all_open() const
    {
        for (HANDLE x : h)
            if (!x) return false;
        return !h.empty();
    }
    void close()
    {
        for (HANDLE x : h)
            if (x) CloseHandle(x);
        h.clear();
    }
    ~held_objects() { close(); }
};

// A thread that creates the simulator's running marker owned, and ends
// owning it: the marker is then abandoned.
DWORD WINAPI take_marker_and_end(void *out)
{
    *(HANDLE *)out = CreateMutexA(NULL, TRUE, "KOB32SimRunning");
    return 0;
}

// The library with its exports bound at the load.
struct loaded_library : kob::library {
    bool load() { return kob::load_library(harness::dll_path(), this, NULL) == kob::LOAD_OK; }
    std::string error_text() { return harness::error_text(*this); }
};

struct SimE2E : ::testing::Test {
    HANDLE sim = NULL;
    loaded_library lib;
    std::string dir;

    void SetUp() override { dir = harness::make_temp_dir("sim"); }
    void TearDown() override
    {
        kob::unload_library(&lib);
        if (named_event_exists(NAME_STOP)) kob::run("\"" + sim_path() + "\" --stop", 10000);
        if (sim) kob::wait_exit_code(sim, 5000);
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        harness::remove_tree(dir);
    }
};

TEST_F(SimE2E, StartedByHandAnswersThroughTheLibraryAndStopsOnRequest)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    std::string trace = dir + "\\trace.txt";
    sim = spawn_logged("\"" + sim_path() + "\" --trace \"" + trace + "\"", dir + "\\console.txt");
    ASSERT_NE(sim, (HANDLE)NULL);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000));
    // A second server sees the first one and leaves it alone, naming what it found.
    std::string refused = dir + "\\refused.txt";
    EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\"", refused), 10000), 2);
    std::string why = read_text(refused);
    EXPECT_TRUE(contains(why, "another simulator is running: it holds KOB32SimRunning, and KOB32FileMap, "
                              "KOB32AccessMutex, KOB32Request, KOB32Acknowledge, KOB32Started exist"))
        << why;

    ASSERT_TRUE(lib.load());
    auto init = lib.InitializeKOB;
    auto count = lib.GetNumberOfDevices;
    auto q4set = lib.Q4SetPosition;
    auto q4get = lib.Q4GetPosition;
    auto q4mode = lib.Q4GetMode;
    auto nq7set = lib.NQ7SetPosition;
    auto nq7all = lib.NQ7GetAllPositions;
    auto info = lib.GetAllDeviceInfo;
    auto p6out = lib.P6SetOutput;
    auto p6in = lib.P6GetInput;
    auto mcmd = lib.Mcommand;
    auto mlong = lib.McommandLong;

    int32_t v = -1;
    EXPECT_EQ(q4get(1, &v), 3001);
    EXPECT_NE(lib.error_text().find("call InitializeKOB first"), std::string::npos) << lib.error_text();
    ASSERT_EQ(init(2, 0), 0);
    EXPECT_EQ(count(), 5);
    EXPECT_NE(lib.error_text().find("number of devices: 5"), std::string::npos) << lib.error_text();

    EXPECT_EQ(q4set(1, 500), 0);
    EXPECT_EQ(q4get(1, &v), 0);
    EXPECT_EQ(v, 500);
    EXPECT_EQ(q4get(9, &v), 3002);
    EXPECT_NE(lib.error_text().find("no device at address 9"), std::string::npos) << lib.error_text();
    EXPECT_EQ(q4mode(3, &v), 3003);
    EXPECT_NE(lib.error_text().find("device at address 3 is a P6, not a Q4"), std::string::npos);

    int32_t p[4] = {1, 1, 1, 1};
    EXPECT_EQ(nq7set(5, 2, -7), 0);
    EXPECT_EQ(nq7all(5, &p[0], &p[1], &p[2], &p[3]), 0);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[2], -7);
    int32_t i[8] = {};
    EXPECT_EQ(info(4, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7]), 0);
    EXPECT_EQ(i[0], 3);      // LX9
    EXPECT_EQ(i[2], 30001);  // serial
    EXPECT_EQ(i[7], 4);      // info8: the address
    EXPECT_EQ(i[4], 2);      // info5: two positions
    EXPECT_EQ(i[5], 9600);   // info6: baud rate
    EXPECT_EQ(p6out(3, 0x5A), 0);
    EXPECT_EQ(p6in(3, &v), 0);
    EXPECT_EQ(v, 0x5A);

    unsigned char cmd[3] = {1, 2, 3}, reply[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(mcmd(cmd, 3, reply, 5), 0);
    const unsigned char echoed[5] = {1, 2, 3, 0, 0};
    EXPECT_EQ(memcmp(reply, echoed, 5), 0);
    int32_t lcmd[2] = {240, 0x1FF}, lreply[2] = {-1, -1};
    EXPECT_EQ(mlong(lcmd, 2, lreply, 2), 0);
    EXPECT_EQ(lreply[0], 240);
    EXPECT_EQ(lreply[1], 255);

    kob::unload_library(&lib);
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 3);   // nothing left to stop

    std::string t = read_text(trace);
    EXPECT_NE(t.find("Register(50000) caption="), std::string::npos) << t;
    EXPECT_NE(t.find("Q4GetPosition(28) req=9 "), std::string::npos) << t;
    EXPECT_NE(t.find("result=3002 reply=0 msg=\"no device at address 9 (Q4GetPosition)\""), std::string::npos);
    EXPECT_NE(t.find("Unregister(50001)"), std::string::npos);
}

// The simulator answers in one call (the acknowledgement set and the next
// request waited for in one, the default) or, with --answer two-calls, in
// two. Either way a loop of calls gets its own replies, --stop ends it
// (also right after an answer, when the one-call wait is still on), and it
// leaves nothing behind that a client still holding the objects could
// take for a reply: the next call waits its time-out and returns 258, and
// a simulator started next adopts the objects and answers.
struct answer_row {
    const char *name;
    const char *options;
};

void PrintTo(const answer_row &r, std::ostream *os) { *os << r.name; }

struct SimAnswer : SimE2E, ::testing::WithParamInterface<answer_row> {};

const answer_row answer_rows[] = {
    {"OneCall", ""},
    {"TwoCalls", "--answer two-calls"},
};

TEST_P(SimAnswer, AnswersACallLoopAndNothingOnceStopped)
{
    const answer_row &row = GetParam();
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    std::string trace = dir + "\\trace.txt";
    sim = spawn_logged("\"" + sim_path() + "\" " + row.options + " --trace \"" + trace + "\"", dir + "\\console.txt");
    ASSERT_NE(sim, (HANDLE)NULL);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000)) << read_text(dir + "\\console.txt");
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(lib.InitializeKOB(1, 0), 0);
    const int rounds = 200;
    int wrong = 0;
    for (int32_t n = 1; n <= rounds && wrong < 5; n++) {
        int32_t v = -1, p[4] = {};
        wrong += lib.Q4SetPosition(1, n) != 0;
        wrong += lib.Q4GetPosition(1, &v) != 0 || v != n;
        wrong += lib.NQ7SetPosition(5, 1, -n) != 0;
        wrong += lib.NQ7GetAllPositions(5, &p[0], &p[1], &p[2], &p[3]) != 0 || p[1] != -n;
    }
    EXPECT_EQ(wrong, 0);

    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
    int32_t v = 77;
    double t0 = kob::now_ms();
    EXPECT_EQ(lib.Q4GetPosition(1, &v), 258);
    EXPECT_GE(kob::now_ms() - t0, 900.0) << "answered by a simulator that has stopped";
    EXPECT_EQ(v, 77);

    std::string t = read_text(trace);
    size_t gets = 0;
    for (size_t at = t.find("Q4GetPosition(28)"); at != std::string::npos; at = t.find("Q4GetPosition(28)", at + 1))
        gets++;
    EXPECT_EQ(gets, (size_t)rounds);
    EXPECT_FALSE(contains(t, " skip seq=")) << t.substr(0, 2000);
    EXPECT_FALSE(contains(t, " void seq=")) << t.substr(0, 2000);

    // The next simulator adopts the objects this client holds: its bus is
    // not initialised.
    CloseHandle(sim);
    sim = spawn_logged("\"" + sim_path() + "\" " + row.options, dir + "\\next.txt");
    ASSERT_NE(sim, (HANDLE)NULL);
    ASSERT_TRUE(poll([] { return block_exists(); }, 10000));
    EXPECT_TRUE(poll([&] { return lib.Q4GetPosition(1, &v) == 3001; }, 10000)) << read_text(dir + "\\next.txt");
    kob::unload_library(&lib);
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Answer, SimAnswer, ::testing::ValuesIn(answer_rows),
                         [](const ::testing::TestParamInfo<answer_row> &i) { return std::string(i.param.name); });

TEST_F(SimE2E, LibraryStartsItWithOptionsFromTheEnvironment)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    SetEnvironmentVariableA("KOBSIM_OPTIONS",
                            "--fail GetCommPort:4321:\"port broken\" --no-answer Q4GetMode --exit-when-idle");
    ASSERT_TRUE(lib.load());   // no server runs: the library starts KOBSrv32.EXE from this folder
    ASSERT_TRUE(named_event_exists(NAME_STOP)) << "the simulator did not start";
    auto port = lib.GetCommPort;
    auto q4mode = lib.Q4GetMode;
    auto count = lib.GetNumberOfDevices;

    EXPECT_EQ(port(), 4321);
    EXPECT_NE(lib.error_text().find("port broken"), std::string::npos) << lib.error_text();
    int32_t mode = 77;
    double start = kob::now_ms();
    EXPECT_EQ(q4mode(1, &mode), 258);
    double took = kob::now_ms() - start;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(mode, 77);
    // A request the simulator does not answer is settled in the exchange
    // record as it takes it: nothing is owed (a reply owed and never given
    // would make this call return 258 without sending), and the next call
    // is answered without waiting for anything.
    EXPECT_EQ(count(), 5);

    // The last client's unload ends the simulator (--exit-when-idle).
    kob::unload_library(&lib);
    EXPECT_TRUE(wait_until(false, NAME_STOP, 5000)) << "the simulator is still running";
}

TEST_F(SimE2E, NoStartedOptionMakesTheLoadFailWithTheLibrarysBox)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    SetEnvironmentVariableA("KOBSIM_OPTIONS", "--no-started");
    harness::box_watch_start({"Server not responding"});
    double start = kob::now_ms();
    kob::library m;
    kob::load_result loaded = kob::load_library(harness::dll_path(), &m, NULL);
    double took = kob::now_ms() - start;
    std::vector<harness::box_seen> boxes = harness::box_watch_stop();
    EXPECT_EQ(loaded, kob::LOAD_REFUSED);
    kob::unload_library(&m);
    EXPECT_GE(took, 4500);
    if (harness::have_display()) {
        EXPECT_EQ(boxes.size(), 1u);
    }
    // The simulator itself runs on, with its objects, until it is stopped.
    EXPECT_TRUE(named_event_exists(NAME_STOP));
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_TRUE(wait_until(false, NAME_STOP, 5000));
}

// KOBSIM_OPTIONS whose last option has no value, or whose double quote
// stays open, is refused before anything is done: the option never takes the
// command line's first word, so --trace there with --print-bus makes no file
// named --print-bus, and with --stop starts no simulator.
TEST_F(SimE2E, EnvironmentOptionWithoutItsValueIsRefused)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    struct row { const char *options, *args, *said; };
    const row rows[] = {
        {"--trace", "--print-bus", "KOBSrv32: KOBSIM_OPTIONS ends in --trace without its value"},
        {"--stats --trace", "--stop", "KOBSrv32: KOBSIM_OPTIONS ends in --trace without its value"},
        {"--bus", "--print-bus", "KOBSrv32: KOBSIM_OPTIONS ends in --bus without its value"},
        {"--bus \"my bus", "--print-bus", "KOBSrv32: KOBSIM_OPTIONS has a double quote that is not closed"},
    };
    char before[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(sizeof before, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));   // where a file named after an option would appear
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.options) + " | " + r.args);
        SetEnvironmentVariableA("KOBSIM_OPTIONS", r.options);
        std::string log = dir + "\\said.txt";
        EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\" " + r.args, log), 10000), 1);
        EXPECT_EQ(read_text(log).find(r.said), 0u) << read_text(log);
        DeleteFileA(log.c_str());
        WIN32_FIND_DATAA found;
        HANDLE f = FindFirstFileA((dir + "\\*").c_str(), &found);
        std::string files;
        if (f != INVALID_HANDLE_VALUE) {
            do
                if (strcmp(found.cFileName, ".") && strcmp(found.cFileName, "..")) files += found.cFileName + std::string(" ");
            while (FindNextFileA(f, &found));
            FindClose(f);
        }
        EXPECT_EQ(files, "") << "files made";
        EXPECT_FALSE(named_event_exists(NAME_STOP)) << "a simulator started";
        EXPECT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a simulator started";
    }
    SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
    SetCurrentDirectoryA(before);
}

// A bus file must be a regular file: a device name (in any folder, with any
// extension), a folder or a pipe is refused with exit 1 and a reason, never
// loaded as an empty bus, and a pipe is not even connected to. The same
// holds for the KOBSrv32.bus beside the exe, which, when it does not exist,
// still means the built-in bus.
TEST_F(SimE2E, BusThatIsNoRegularFileIsRefused)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    const std::string pipe_name = "\\\\.\\pipe\\KOBSimTestNotABus";
    HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                                   4096, 4096, 0, NULL);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    OVERLAPPED connected = {};
    connected.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    ConnectNamedPipe(pipe, &connected);
    const std::string folder = dir + "\\rig.bus";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
    const std::string exe = dir + "\\KOBSrv32.exe";   // a copy, with a KOBSrv32.bus of its own beside it
    ASSERT_TRUE(CopyFileA(sim_path().c_str(), exe.c_str(), FALSE));

    struct row { std::string program, bus; int code; std::string said; };
    const row rows[] = {
        {sim_path(), "nul.bus", 1, "KOBSrv32: cannot read bus file nul.bus: it names the device NUL, not a file"},
        {sim_path(), "NUL", 1, "KOBSrv32: cannot read bus file NUL: it names the device NUL, not a file"},
        {sim_path(), "C:\\rig\\com1.bus", 1, "KOBSrv32: cannot read bus file C:\\rig\\com1.bus: it names the device COM1"},
        {sim_path(), folder, 1, "KOBSrv32: cannot read bus file " + folder + ": it is a folder, not a file"},
        {sim_path(), pipe_name, 1, "KOBSrv32: cannot read bus file " + pipe_name + ": it is a device path, not a file"},
        {sim_path(), dir + "\\missing.bus", 1, "KOBSrv32: cannot read bus file " + dir + "\\missing.bus: no such file"},
        // The default: missing, the built-in bus; a folder, refused.
        {exe, "", 0, "bus baud=9600"},
        {exe, "MAKE FOLDER", 1,
         "\\KOBSrv32.bus: it is a folder, not a file (without --bus the simulator reads this file when it exists)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bus);
        std::string args = "--print-bus";
        if (r.bus == "MAKE FOLDER") ASSERT_TRUE(CreateDirectoryA((dir + "\\KOBSrv32.bus").c_str(), NULL));
        else if (!r.bus.empty()) args += " --bus \"" + r.bus + "\"";
        std::string log = dir + "\\said.txt";
        EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + r.program + "\" " + args, log), 10000), r.code);
        EXPECT_TRUE(contains(read_text(log), r.said)) << read_text(log);
    }
    EXPECT_EQ(WaitForSingleObject(connected.hEvent, 0), (DWORD)WAIT_TIMEOUT) << "the simulator opened the pipe";
    CancelIo(pipe);
    CloseHandle(connected.hEvent);
    CloseHandle(pipe);
    EXPECT_FALSE(named_event_exists(KOB_NAME_STARTED));
}

// A trace file that cannot be opened stops the simulator before it makes
// anything, with exit 1 and the reason.
TEST_F(SimE2E, TraceFileThatCannotBeOpenedSaysWhy)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    const std::string folder = dir + "\\traces";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
    struct row { const char *option; std::string path, why; };
    const row rows[] = {
        {"--trace", folder, "it is a folder, not a file"},
        {"--trace-json", folder, "it is a folder, not a file"},
        {"--trace", dir + "\\missing\\t.txt", "its folder does not exist"},
        {"--trace-json", dir + "\\missing\\t.json", "its folder does not exist"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.option) + " " + r.path);
        std::string log = dir + "\\said.txt";
        EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\" " + r.option + " \"" + r.path + "\"", log),
                                      10000),
                  1);
        EXPECT_TRUE(contains(read_text(log), "KOBSrv32: cannot open trace file " + r.path + ": " + r.why))
            << read_text(log);
    }
    EXPECT_FALSE(named_event_exists(KOB_NAME_STARTED));
}

TEST_F(SimE2E, VersionNeedsNoServer)
{
    std::string out = dir + "\\version.txt";
    EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\" --version", out), 10000), 0);
    EXPECT_EQ(read_text(out), "KOBSrv32.EXE " KOB_VERSION_TEXT " (KOB bus simulator)\r\n");
    EXPECT_FALSE(named_event_exists(KOB_NAME_STARTED));
}

// A client whose output goes to a pipe (`client | grep`) loads the library,
// which starts the simulator with no standard handles: the pipe ends with
// the client, while exactly one simulator (the process the library started)
// serves on, with its options from KOBSIM_OPTIONS. With --trace - it has no
// standard output to trace to and, as this test's client has no console
// either, serves without a trace (with a terminal, the trace goes there:
// the test sim_trace_to_terminal).
struct pipe_row {
    const char *name;
    const char *options;     // KOBSIM_OPTIONS; TRACE stands for the trace file
    bool traced;             // the trace is in the trace file
};

void PrintTo(const pipe_row &r, std::ostream *os) { *os << r.name; }

struct SimPipes : SimE2E, ::testing::WithParamInterface<pipe_row> {};

const pipe_row pipe_rows[] = {
    {"LetsGo", "--trace TRACE", true},
    {"ForegroundLetsGoToo", "--foreground --trace TRACE", true},
    {"TraceToStandardOutputWithoutOneServesUntraced", "--trace -", false},
    {"JsonTraceToStandardOutputWithoutOneServesUntraced", "--trace-json -", false},
};

TEST_P(SimPipes, LibraryStartedSimulatorAndTheCallersPipe)
{
    const pipe_row &row = GetParam();
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    std::string trace = dir + "\\trace.txt", options = row.options;
    size_t at = options.find("TRACE");
    if (at != std::string::npos) options.replace(at, 5, "\"" + trace + "\"");
    SetEnvironmentVariableA("KOBSIM_OPTIONS", options.c_str());

    pipe_reader out;
    ASSERT_TRUE(out.open());
    HANDLE client = spawn_into("\"" + kob::program_folder() + "kobclient.exe\" \"" + harness::dll_path() + "\" 0 call",
                               out.write);
    ASSERT_NE(client, (HANDLE)NULL);
    DWORD client_pid = GetProcessId(client);
    out.close_write();
    // The library waited for the started signal and a simulator answered:
    // Q4GetPosition on a bus not initialised.
    EXPECT_EQ(kob::wait_exit_code(client, 30000), 3001);
    double exited = kob::now_ms();
    ASSERT_TRUE(named_event_exists(NAME_STOP)) << "no simulator runs";

    EXPECT_TRUE(out.wait_end(10000)) << "the pipe stayed open after its client had exited";
    if (out.ended) printf("the pipe ended %d ms after the client exited\n", (int)(out.ended_ms - exited));
    Sleep(300);
    DWORD parent = 0;
    EXPECT_EQ(simulators_running(&parent), 1);
    EXPECT_EQ(parent, client_pid) << "the simulator that serves is not the one the library started";
    EXPECT_TRUE(named_event_exists(NAME_STOP)) << "the simulator did not serve on";
    EXPECT_EQ(kob::run("\"" + kob::program_folder() + "kobclient.exe\" \"" + harness::dll_path() + "\" 0 call"), 3001);
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);

    std::string t = row.traced ? read_text(trace) : out.seen();
    EXPECT_EQ(contains(t, "Register(50000) caption=\"kobclient.exe\""), row.traced) << t;
    EXPECT_EQ(contains(t, "Q4GetPosition(28) req=0 result=3001"), row.traced) << t;
    EXPECT_EQ(contains(t, "Unregister(50001)"), row.traced) << t;
}

INSTANTIATE_TEST_SUITE_P(StandardHandles, SimPipes, ::testing::ValuesIn(pipe_rows),
                         [](const ::testing::TestParamInfo<pipe_row> &i) { return std::string(i.param.name); });

// Trace lines written to standard output share it with another program's
// lines: each arrives whole, one write each.
TEST_F(SimE2E, TraceToStandardOutputIsWholeLinesBesideAnotherWriter)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    pipe_reader out;
    ASSERT_TRUE(out.open());
    sim = spawn_into("\"" + sim_path() + "\" --trace -", out.write);
    ASSERT_NE(sim, (HANDLE)NULL);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000));
    ASSERT_TRUE(lib.load());
    auto get = lib.Q4GetPosition;
    auto init = lib.InitializeKOB;
    ASSERT_EQ(init(1, 0), 0);

    // Another writer on the same pipe, as fast as it can.
    struct chatter {
        HANDLE out;
        volatile LONG stop;
        static DWORD WINAPI run(void *p)
        {
            chatter *c = (chatter *)p;
            for (int i = 0; !c->stop; i++) {
                char line[96];
                int n = snprintf(line, sizeof line, "chatter %06d %s\n", i, "abcdefghijklmnopqrstuvwxyz0123456789");
                DWORD w;
                WriteFile(c->out, line, (DWORD)n, &w, NULL);
            }
            return 0;
        }
    } c = {out.write, 0};
    HANDLE writer = CreateThread(NULL, 0, chatter::run, &c, 0, NULL);
    const int calls = 300;
    for (int i = 0; i < calls; i++) {
        int32_t v;
        ASSERT_EQ(get(1, &v), 0);
    }
    InterlockedExchange(&c.stop, 1);
    WaitForSingleObject(writer, 10000);
    CloseHandle(writer);
    kob::unload_library(&lib);
    out.close_write();
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    ASSERT_TRUE(out.wait_end(10000));

    std::istringstream in(out.seen());
    std::string line;
    int traced = 0, chattered = 0, broken = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool chat = line.size() == 51 && line.compare(0, 8, "chatter ") == 0 &&
                    line.compare(15, 36, "abcdefghijklmnopqrstuvwxyz0123456789") == 0;
        size_t dot = line.find('.');
        bool traced_line = dot != std::string::npos && dot > 0 && line.size() > dot + 8 && line[dot + 7] == ' ' &&
                           line.find(" client=") == dot + 7 && line.back() == '"';
        chattered += chat;
        traced += traced_line;
        if (!chat && !traced_line && broken++ < 5) ADD_FAILURE() << "a line not whole: [" << line << "]";
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(traced, calls + 3);   // register, InitializeKOB, the calls, unregister
    EXPECT_GT(chattered, 0);
}

// The simulator is killed while a client process calls in a loop and keeps
// its objects alive; a new simulator started by hand adopts them without
// waiting for the access lock: the exchange record tells it what the ended
// one left. The client's calls succeed again at once after its start, also
// when the last call given up was an Mcommand; and no call that returned 0
// returned a wrong value or belonged to another request.
struct recovery_row {
    const char *name;
    bool mcommand;   // the client's rounds include an Mcommand
    // The log shows the moment to start the new simulator: the calls given up
    // since the kill (`killed`, GetTickCount64).
    std::function<bool(const std::vector<call_line> &calls, uint64_t killed)> ready;
};

void PrintTo(const recovery_row &r, std::ostream *os) { *os << r.name; }

struct SimRecovery : SimE2E, ::testing::WithParamInterface<recovery_row> {};

const recovery_row recovery_rows[] = {
    // The first call to time out may have been taken by the dying
    // simulator; the calls after it find its process gone, give that up at
    // once and are sent to nobody, and each takes its own request back when
    // its wait runs out.
    {"AfterGivenUpCalls", false,
     [](const std::vector<call_line> &calls, uint64_t killed) {
         int timeouts = 0;
         for (const call_line &c : calls)
             if (c.tick > killed && c.status == 258) timeouts++;
         return timeouts >= 3;
     }},
    // An Mcommand that was sent to nobody and waited its whole 10 s: taken
    // back when its wait ran out, so that no simulator runs it later.
    {"AfterAGivenUpMcommand", true,
     [](const std::vector<call_line> &calls, uint64_t killed) {
         for (const call_line &c : calls)
             if (c.start > killed && c.call == "mcmd" && c.status == 258 && c.tick - c.start >= 9000) return true;
         return false;
     }},
};

TEST_P(SimRecovery, KilledSimulatorIsAdoptedAndTheClientsCallsRecover)
{
    const recovery_row &row = GetParam();
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    std::string first_log = dir + "\\first.txt";
    HANDLE first = spawn_logged("\"" + sim_path() + "\"", first_log);
    ASSERT_NE(first, (HANDLE)NULL);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000));
    ASSERT_TRUE(poll(block_exists, 10000));

    const char *stop_name = "KOBSimLoopClientStop";
    HANDLE stop = CreateEventA(NULL, TRUE, FALSE, stop_name);
    std::string log = dir + "\\calls.txt";
    HANDLE client = kob::spawn("\"" + kob::program_folder() + "sim_loop_client.exe\" \"" + harness::dll_path() +
                                   "\" \"" + log + "\" " + stop_name + (row.mcommand ? " mcommand" : ""));
    ASSERT_NE(client, (HANDLE)NULL);
    EXPECT_TRUE(poll([&] { return first_good_get(read_calls(log), 0) != nullptr; }, 15000)) << read_text(log);

    // Killed in the middle of the client's calls.
    uint64_t killed = GetTickCount64();
    TerminateProcess(first, 9);
    kob::wait_exit_code(first, 10000);
    EXPECT_TRUE(poll([&] { return row.ready(read_calls(log), killed); }, 30000))
        << "the client did not give up the calls looked for\n" << read_text(log);
    EXPECT_TRUE(block_exists()) << "the client no longer holds the objects";

    std::string trace = dir + "\\trace.txt", console = dir + "\\console.txt";
    uint64_t started = GetTickCount64();
    sim = spawn_logged("\"" + sim_path() + "\" --trace \"" + trace + "\"", console);
    ASSERT_NE(sim, (HANDLE)NULL);
    const call_line *good = nullptr;
    std::vector<call_line> calls;
    EXPECT_TRUE(poll(
        [&] {
            calls = read_calls(log);
            good = first_good_get(calls, started);
            return good != nullptr;
        },
        30000));
    // Every call that begins after the first good one must succeed: the
    // client calls from one thread, so those are the lines after it (its
    // millisecond ticks can equal the ones of calls before it).
    size_t good_line = good ? (size_t)(good - calls.data()) : SIZE_MAX;
    if (good) {
        uint64_t recovered = good->tick - started;
        printf("recovery (%s): first good call %llu ms after the new simulator started (killed %llu ms before it)\n",
               row.name, (unsigned long long)recovered, (unsigned long long)(started - killed));
        // Roughly one call's time-out of the lock holder, an InitializeKOB
        // and a round; well within what is left of an Mcommand's window.
        EXPECT_LT(recovered, 5000u);
    }
    // A few good rounds after the recovery, then the client stops.
    size_t before = calls.size();
    EXPECT_TRUE(poll([&] { return read_calls(log).size() > before + 8; }, 5000)) << "no good rounds after the recovery";
    SetEvent(stop);
    EXPECT_EQ(kob::wait_exit_code(client, 30000), 0);
    CloseHandle(stop);

    calls = read_calls(log);
    int timeouts = 0, good_after = 0;
    for (size_t line = 0; line < calls.size(); line++) {
        const call_line &c = calls[line];
        if (line > good_line) {
            EXPECT_EQ(c.status, 0) << c.tick << " " << c.call << ": failed after the calls had recovered";
        }
        if (c.call == "init") {
            EXPECT_TRUE(c.status == 0 || c.status == 1000101) << c.tick << " init " << c.status;
            continue;
        }
        EXPECT_TRUE(c.status == 0 || c.status == 258 || c.status == 3001) << c.tick << " " << c.call << " " << c.status;
        if (c.status == 258) timeouts++;
        if (c.has_value() && c.status == 0) {
            EXPECT_EQ(c.value, c.expected) << c.tick << " " << c.call << ": a success with a wrong value";
            if (c.tick >= started) good_after++;
        }
    }
    EXPECT_GT(timeouts, 0);
    EXPECT_GT(good_after, 1);

    // It said so on its console and in its trace, and a third simulator is
    // refused while it runs.
    std::string said = read_text(console);
    EXPECT_TRUE(contains(said, "KOB32FileMap, KOB32AccessMutex, KOB32Request, KOB32Acknowledge, KOB32Started exist "
                               "but no simulator runs (KOB32SimRunning gone)"))
        << said;
    EXPECT_TRUE(contains(said, "adopting them")) << said;
    // Nothing is dropped or cleared any more: a request in flight at the
    // takeover is the first one the new simulator takes, and its client gets
    // its own reply.
    EXPECT_FALSE(contains(said, "dropped")) << said;
    EXPECT_FALSE(contains(said, "voided")) << said;
    std::string t = read_text(trace);
    EXPECT_TRUE(contains(t, " adopt objects=KOB32FileMap,KOB32AccessMutex,KOB32Request,KOB32Acknowledge,KOB32Started "
                            "created=- marker=gone owner="))
        << t;
    EXPECT_TRUE(contains(t, " epoch=2 taken_request=none pending_request=")) << t;

    EXPECT_TRUE(contains(t, "Q4SetPosition(29)")) << t;
    if (row.mcommand) {
        EXPECT_TRUE(contains(t, "Mcommand(13)")) << t;
    }
    std::string refused = dir + "\\refused.txt";
    EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\"", refused), 10000), 2);
    EXPECT_TRUE(contains(read_text(refused), "another simulator is running: it holds KOB32SimRunning")) << read_text(refused);

    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Adoption, SimRecovery, ::testing::ValuesIn(recovery_rows),
                         [](const ::testing::TestParamInfo<recovery_row> &i) { return std::string(i.param.name); });

// Two simulators started at the same moment to adopt the objects of a killed
// one: the running marker lets exactly one of them win; the other exits 2.
TEST_F(SimE2E, OfTwoAdoptersStartedTogetherOnlyOneWins)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    HANDLE first = spawn_logged("\"" + sim_path() + "\"", dir + "\\first.txt");
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000));
    ASSERT_TRUE(poll(block_exists, 10000));
    held_objects held;
    held.open_all();
    ASSERT_TRUE(held.all_open());
    TerminateProcess(first, 9);
    kob::wait_exit_code(first, 10000);

    std::string logs[2] = {dir + "\\a.txt", dir + "\\b.txt"};
    HANDLE p[2];
    for (int i = 0; i < 2; i++) p[i] = spawn_logged("\"" + sim_path() + "\"", logs[i]);
    ASSERT_TRUE(p[0] && p[1]);
    DWORD which = WaitForMultipleObjects(2, p, FALSE, 15000);
    ASSERT_LT(which, 2u) << "neither simulator exited";
    int loser = (int)which, winner = 1 - loser;
    EXPECT_EQ(kob::wait_exit_code(p[loser], 1000), 2);
    sim = p[winner];
    EXPECT_EQ(WaitForSingleObject(sim, 1000), (DWORD)WAIT_TIMEOUT) << "both simulators exited";
    EXPECT_TRUE(contains(read_text(logs[loser]), "another simulator is running: it holds KOB32SimRunning"))
        << read_text(logs[loser]);
    EXPECT_TRUE(contains(read_text(logs[winner]), "adopting them")) << read_text(logs[winner]);

    // The winner answers: a client's call reaches its (not initialised) bus.
    EXPECT_EQ(kob::run("\"" + kob::program_folder() + "kobclient.exe\" \"" + harness::dll_path() + "\" 0 call", 30000),
              3001);
    held.close();
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
}

// A simulator killed while it created its objects leaves some of them, and
// its running marker abandoned when another process holds that open: the
// next simulator opens those, creates the rest and serves.
TEST_F(SimE2E, PartlyCreatedObjectsWithAnAbandonedMarkerAreCompleted)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    HANDLE marker = NULL;
    HANDLE taker = CreateThread(NULL, 0, take_marker_and_end, &marker, 0, NULL);
    ASSERT_NE(taker, (HANDLE)NULL);
    WaitForSingleObject(taker, 10000);
    CloseHandle(taker);
    ASSERT_NE(marker, (HANDLE)NULL);
    HANDLE lock = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK);
    HANDLE request = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_REQUEST);
    ASSERT_TRUE(lock && request);

    std::string console = dir + "\\console.txt";
    sim = spawn_logged("\"" + sim_path() + "\"", console);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000)) << read_text(console);
    ASSERT_TRUE(poll(block_exists, 10000));
    std::string said = read_text(console);
    EXPECT_TRUE(contains(said, "KOB32AccessMutex, KOB32Request exist but no simulator runs (KOB32SimRunning abandoned)"))
        << said;
    EXPECT_TRUE(contains(said, "(created anew: KOB32FileMap, KOB32Acknowledge, KOB32Started)")) << said;
    EXPECT_FALSE(contains(said, "discarded")) << said;
    EXPECT_EQ(kob::run("\"" + kob::program_folder() + "kobclient.exe\" \"" + harness::dll_path() + "\" 0 call", 30000),
              3001);

    CloseHandle(lock);
    CloseHandle(request);
    CloseHandle(marker);
    EXPECT_EQ(kob::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
}

// A request block without the simulator's stamp belongs to another kind of
// server, which holds no running marker, so whether it still runs cannot be
// told: the simulator leaves it alone.
TEST_F(SimE2E, AnotherServersBlockIsNotTakenOver)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, KOB_NAME_BLOCK);
    ASSERT_NE(mapping, (HANDLE)NULL);
    uint8_t *block = (uint8_t *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(block, (uint8_t *)NULL);
    memset(block, 0x5A, 4096);

    std::string console = dir + "\\console.txt";
    EXPECT_EQ(kob::wait_exit_code(spawn_logged("\"" + sim_path() + "\"", console), 10000), 2);
    EXPECT_TRUE(contains(read_text(console), "KOB32FileMap was not made by this simulator")) << read_text(console);
    bool untouched = true;
    for (int i = 0; i < 4096; i++) untouched = untouched && block[i] == 0x5A;
    EXPECT_TRUE(untouched);
    EXPECT_FALSE(named_event_exists(KOB_NAME_REQUEST));
    EXPECT_FALSE(named_event_exists(KOB_NAME_STARTED));
    UnmapViewOfFile(block);
    CloseHandle(mapping);
}

}  // namespace
