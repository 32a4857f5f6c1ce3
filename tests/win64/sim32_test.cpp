// The 64-bit library against the real 32-bit simulator: the library starts
// KOBSrv32.EXE from its own folder, and a 32-bit client (kobctl of the
// 32-bit build) shares the same bus through the same named objects.
//
// Argument 1: the Windows path of the 32-bit build's bin folder.
#include "KOBDrv32.h"
#include "kob/block.h"
#include "folders.h"
#include "simulator_processes.h"
#include "win32/library.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

namespace {

std::string win32_bin;   // from the command line

// Process id of the running KOBSrv32.EXE, 0 when none.
DWORD simulator_pid()
{
    std::vector<DWORD> pids = harness::simulator_pids();
    return pids.empty() ? 0 : pids[0];
}

struct Sim32 : ::testing::Test {
    std::string trace = kob::program_folder() + "sim32_test.trace";
    kob::library library;

    void SetUp() override
    {
        ASSERT_FALSE(win32_bin.empty()) << "usage: sim32_test WIN32_BIN_FOLDER";
        ASSERT_NE(GetFileAttributesA((kob::program_folder() + KOB_SERVER_PROGRAM).c_str()),
                  INVALID_FILE_ATTRIBUTES)
            << KOB_SERVER_PROGRAM << " is not beside the test program";
        HANDLE started = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
        if (started)
            CloseHandle(started);
        ASSERT_EQ(started, (HANDLE)NULL) << "a server runs already in this prefix";
        DeleteFileA(trace.c_str());
        // The simulator the library starts inherits this environment.
        SetEnvironmentVariableA("KOBSIM_OPTIONS", ("--trace \"" + trace + "\"").c_str());
    }
    void TearDown() override
    {
        kob::unload_library(&library);
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        std::string out;
        if (simulator_pid())
            kob::run_captured("\"" + kob::program_folder() + KOB_SERVER_PROGRAM + "\" --stop", &out);
    }
    int kobctl32(const std::string &args, std::string *out)
    {
        return kob::run_captured("\"" + win32_bin + "\\kobctl.exe\" " + args, out);
    }
};

TEST_F(Sim32, LibraryStartsThe32BitSimulatorAndSharesItsBusWithA32BitClient)
{
    std::string error;
    ASSERT_EQ(kob::load_library("KOBDrv64.dll", &library, &error), kob::LOAD_OK) << error;
    DWORD pid = simulator_pid();
    ASSERT_NE(pid, 0u) << "loading the library started no simulator";
    EXPECT_EQ(harness::machine_of(harness::image_of(pid)), IMAGE_FILE_MACHINE_I386);
    ASSERT_EQ(library.InitializeKOB(1, 0), 0);

    // 64-bit writes, 32-bit reads.
    ASSERT_EQ(library.Q4SetPosition(1, 12345), 0);
    std::string out;
    EXPECT_EQ(kobctl32("Q4GetPosition 1", &out), 0) << out;
    EXPECT_NE(out.find("12345"), std::string::npos) << out;

    // 32-bit writes, 64-bit reads.
    EXPECT_EQ(kobctl32("Q4SetPosition 1 -777", &out), 0) << out;
    int32_t position = 0;
    EXPECT_EQ(library.Q4GetPosition(1, &position), 0);
    EXPECT_EQ(position, -777);
}

// The simulator's trace shows the identifier it received: the low 32 bits
// of the 64-bit module handle, in the register and the unregister request.
TEST_F(Sim32, SimulatorSeesLow32BitsOfModuleHandleAsClient)
{
    std::string error;
    ASSERT_EQ(kob::load_library("KOBDrv64.dll", &library, &error), kob::LOAD_OK) << error;
    const uint32_t id = (uint32_t)(uintptr_t)library.module;
    kob::unload_library(&library);
    std::string out;
    ASSERT_EQ(kob::run_captured("\"" + kob::program_folder() + KOB_SERVER_PROGRAM + "\" --stop", &out), 0) << out;

    std::string text = harness::read_file(trace);
    std::regex client("client=0x([0-9a-fA-F]+) (Register|Unregister)\\(");
    int registers = 0, unregisters = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), client), end; it != end; ++it) {
        EXPECT_EQ(strtoul((*it)[1].str().c_str(), NULL, 16), (unsigned long)id) << it->str();
        ((*it)[2] == "Register" ? registers : unregisters)++;
    }
    EXPECT_EQ(registers, 1) << text;
    EXPECT_EQ(unregisters, 1) << text;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        win32_bin = argv[1];
    return RUN_ALL_TESTS();
}
