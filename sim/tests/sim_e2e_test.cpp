// The simulator under Wine, through the real library: started by hand and
// stopped with --stop, and started by the library itself with its options
// from KOBSIM_OPTIONS.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KOBDrv32.h"
#include "channel/block.h"
#include "harness.h"

namespace {

const char *const NAME_STOP = "KOB32SimStop";

std::string sim_path() { return harness::exe_dir() + "KOBSrv32.exe"; }

bool named_event_exists(const char *name)
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h) CloseHandle(h);
    return h != NULL;
}

bool wait_until(bool want, const char *name, uint32_t timeout_ms)
{
    uint32_t start = harness::now_ms();
    while (named_event_exists(name) != want) {
        if (harness::now_ms() - start > timeout_ms) return false;
        Sleep(20);
    }
    return true;
}

int exit_code_within(HANDLE p, uint32_t timeout_ms)
{
    if (WaitForSingleObject(p, timeout_ms) != WAIT_OBJECT_0) return -100;
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    return (int)code;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The library's exports, looked up at run time.
struct kob {
    HMODULE m = NULL;
    template <class F> F get(const char *name)
    {
        F f = harness::fn<F>(m, name);
        EXPECT_NE((void *)f, nullptr) << name;
        return f;
    }
    std::string error_text()
    {
        char buf[KOB_ERROR_TEXT_SIZE];
        get<decltype(&GetLastErrorText)>("GetLastErrorText")(buf);
        return buf;
    }
};

struct SimE2E : ::testing::Test {
    HANDLE sim = NULL;
    kob lib;
    std::string dir;

    void SetUp() override { dir = harness::make_temp_dir("sim"); }
    void TearDown() override
    {
        harness::unload(lib.m);
        if (named_event_exists(NAME_STOP)) harness::run("\"" + sim_path() + "\" --stop", 10000);
        if (sim) harness::wait_process(sim, 5000);
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        harness::remove_tree(dir);
    }
};

TEST_F(SimE2E, StartedByHandAnswersThroughTheLibraryAndStopsOnRequest)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    std::string trace = dir + "\\trace.txt";
    sim = harness::spawn("\"" + sim_path() + "\" --trace \"" + trace + "\"");
    ASSERT_NE(sim, (HANDLE)NULL);
    ASSERT_TRUE(wait_until(true, KOB_NAME_STARTED, 10000));
    // A second server sees the first one and leaves it alone.
    EXPECT_EQ(harness::run("\"" + sim_path() + "\""), 2);

    lib.m = harness::load();
    ASSERT_NE(lib.m, (HMODULE)NULL);
    auto init = lib.get<decltype(&InitializeKOB)>("InitializeKOB");
    auto count = lib.get<decltype(&GetNumberOfDevices)>("GetNumberOfDevices");
    auto q4set = lib.get<decltype(&Q4SetPosition)>("Q4SetPosition");
    auto q4get = lib.get<decltype(&Q4GetPosition)>("Q4GetPosition");
    auto q4mode = lib.get<decltype(&Q4GetMode)>("Q4GetMode");
    auto nq7set = lib.get<decltype(&NQ7SetPosition)>("NQ7SetPosition");
    auto nq7all = lib.get<decltype(&NQ7GetAllPositions)>("NQ7GetAllPositions");
    auto info = lib.get<decltype(&GetAllDeviceInfo)>("GetAllDeviceInfo");
    auto p6out = lib.get<decltype(&P6SetOutput)>("P6SetOutput");
    auto p6in = lib.get<decltype(&P6GetInput)>("P6GetInput");
    auto mcmd = lib.get<decltype(&Mcommand)>("Mcommand");
    auto mlong = lib.get<decltype(&McommandLong)>("McommandLong");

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

    harness::unload(lib.m);
    lib.m = NULL;
    EXPECT_EQ(harness::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_EQ(exit_code_within(sim, 5000), 0);
    EXPECT_EQ(harness::run("\"" + sim_path() + "\" --stop", 10000), 3);   // nothing left to stop

    std::string t = read_text(trace);
    EXPECT_NE(t.find("Register(50000) caption="), std::string::npos) << t;
    EXPECT_NE(t.find("Q4GetPosition(28) req=9,"), std::string::npos) << t;
    EXPECT_NE(t.find("result=3002 reply=0 msg=\"no device at address 9 (Q4GetPosition)\""), std::string::npos);
    EXPECT_NE(t.find("Unregister(50001)"), std::string::npos);
}

TEST_F(SimE2E, LibraryStartsItWithOptionsFromTheEnvironment)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    SetEnvironmentVariableA("KOBSIM_OPTIONS",
                            "--fail GetCommPort:4321:\"port broken\" --no-answer Q4GetMode --exit-when-idle");
    lib.m = harness::load();   // no server runs: the library starts KOBSrv32.EXE from this folder
    ASSERT_NE(lib.m, (HMODULE)NULL);
    ASSERT_TRUE(named_event_exists(NAME_STOP)) << "the simulator did not start";
    auto port = lib.get<decltype(&GetCommPort)>("GetCommPort");
    auto q4mode = lib.get<decltype(&Q4GetMode)>("Q4GetMode");
    auto count = lib.get<decltype(&GetNumberOfDevices)>("GetNumberOfDevices");

    EXPECT_EQ(port(), 4321);
    EXPECT_NE(lib.error_text().find("port broken"), std::string::npos) << lib.error_text();
    int32_t mode = 77;
    uint32_t start = harness::now_ms();
    EXPECT_EQ(q4mode(1, &mode), 258);
    uint32_t took = harness::now_ms() - start;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(mode, 77);
    EXPECT_EQ(count(), 5);   // the simulator goes on answering other commands

    // The last client's unload ends the simulator (--exit-when-idle).
    harness::unload(lib.m);
    lib.m = NULL;
    EXPECT_TRUE(wait_until(false, NAME_STOP, 5000)) << "the simulator is still running";
}

TEST_F(SimE2E, NoStartedOptionMakesTheLoadFailWithTheLibrarysBox)
{
    ASSERT_FALSE(named_event_exists(KOB_NAME_STARTED)) << "a server is running already";
    SetEnvironmentVariableA("KOBSIM_OPTIONS", "--no-started");
    harness::box_watch_start({"Server not responding"});
    uint32_t start = harness::now_ms();
    HMODULE m = harness::load();
    uint32_t took = harness::now_ms() - start;
    std::vector<harness::box_seen> boxes = harness::box_watch_stop();
    EXPECT_EQ(m, (HMODULE)NULL);
    harness::unload(m);
    EXPECT_GE(took, 4500u);
    if (harness::have_display()) {
        EXPECT_EQ(boxes.size(), 1u);
    }
    // The simulator itself runs on, with its objects, until it is stopped.
    EXPECT_TRUE(named_event_exists(NAME_STOP));
    EXPECT_EQ(harness::run("\"" + sim_path() + "\" --stop", 10000), 0);
    EXPECT_TRUE(wait_until(false, NAME_STOP, 5000));
}

}  // namespace
