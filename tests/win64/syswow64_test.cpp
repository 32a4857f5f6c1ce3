// A 32-bit KOBSrv32.EXE installed in the 32-bit system folder of a 64-bit
// prefix (C:\windows\syswow64): the 64-bit library finds and starts it, as
// the 32-bit library does (for a 32-bit process that folder is its system
// folder). The client and a copy of the library run from a folder of their
// own, so that neither the library's nor the program's folder offers one.
//
// Every 32-bit process of the prefix would find a KOBSrv32.EXE there, so it
// stays there only for the test; no other test runs in the prefix meanwhile
// (each holds a Wine prefix of its own: scripts/wine-test.sh).
#include "harness.h"
#include "messages.h"
#include "simulator_processes.h"
#include "kob/block.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>

namespace {

const std::string &START_FAILED_TITLE = kob::BOX_START_FAILED_TITLE;
const std::string &NO_ANSWER_TITLE = kob::BOX_NO_ANSWER_TITLE;
const int BUS_NOT_INITIALISED = 3001;   // the simulator's answer to Q4GetPosition before InitializeKOB

bool exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string wow64_folder()
{
    char dir[MAX_PATH];
    UINT n = GetSystemWow64DirectoryA(dir, sizeof dir);
    return n > 0 && n < sizeof dir ? std::string(dir, n) + "\\" : std::string();
}

std::string system_folder()
{
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    return n > 0 && n < sizeof dir ? std::string(dir, n) + "\\" : std::string();
}

// A file can be deleted once no process runs it any more.
bool delete_soon(const std::string &path)
{
    for (double t0 = kob::now_ms(); exists(path); Sleep(50)) {
        DeleteFileA(path.c_str());
        if (kob::now_ms() - t0 > 10000)
            return !exists(path);
    }
    return true;
}

struct client_case {
    const char *name;
    bool bits64;   // the 64-bit library and client of this tree, else those of the 32-bit tree
};

void PrintTo(const client_case &c, std::ostream *os) { *os << c.name; }

class syswow64 : public ::testing::TestWithParam<client_case> {
protected:
    std::string installed, dir;

    void SetUp() override
    {
        installed = wow64_folder() + KOB_SERVER_PROGRAM;
        ASSERT_NE(wow64_folder(), "") << "no 32-bit system folder: not a 64-bit prefix";
        ASSERT_FALSE(exists(system_folder() + KOB_SERVER_PROGRAM))
            << "a KOBSrv32.EXE in " << system_folder() << " would be found first";
        ASSERT_TRUE(harness::simulator_pids().empty()) << "a simulator runs already";
        ASSERT_EQ(rec::objects_left(), std::vector<std::string>()) << "a server runs already";
        // Left there by an interrupted run of this test: it is ours to remove.
        if (exists(installed)) {
            ASSERT_EQ(harness::read_file(installed), harness::read_file(harness::simulator_path()))
                << installed << " is not the simulator this test installs: not touching it";
            ASSERT_TRUE(delete_soon(installed));
        }
    }

    void TearDown() override
    {
        harness::kill_simulators();
        EXPECT_TRUE(delete_soon(installed)) << installed << " could not be removed";
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        harness::remove_tree(dir);
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }
};

TEST_P(syswow64, library_finds_and_starts_the_32_bit_server_there)
{
    const bool bits64 = GetParam().bits64;
    const std::string win32_bin = folder_of(harness::simulator_path());
    const std::string from_dll = bits64 ? harness::dll_path() : win32_bin + "KOBDrv32.dll";
    const std::string from_client = (bits64 ? kob::program_folder() : win32_bin) + "kobclient.exe";
    const std::string dll_name = bits64 ? "KOBDrv64.dll" : "KOBDrv32.dll";

    dir = harness::make_temp_dir("wow64");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(harness::copy_file(from_dll, dir + dll_name)) << from_dll;
    ASSERT_TRUE(harness::copy_file(from_client, dir + "kobclient.exe")) << from_client;
    ASSERT_EQ(IMAGE_FILE_MACHINE_I386, harness::machine_of(harness::simulator_path()));
    ASSERT_TRUE(harness::copy_file(harness::simulator_path(), installed)) << "cannot install " << installed;
    const std::string trace = dir + "trace.txt";
    SetEnvironmentVariableA("KOBSIM_OPTIONS", ("--trace \"" + trace + "\"").c_str());

    harness::box_watch_start({START_FAILED_TITLE, NO_ANSWER_TITLE});
    int code = kob::run(harness::kobclient_command(dir + dll_name, 0, "call", "", dir + "kobclient.exe"), 30000);
    std::vector<harness::box_seen> boxes = harness::box_watch_stop();
    for (const harness::box_seen &b : boxes)
        ADD_FAILURE() << "box \"" << b.title << "\": " << b.text;
    EXPECT_EQ(BUS_NOT_INITIALISED, code) << "100: the load failed; 258: no server answered";

    // The server that answered is the one installed there, a 32-bit program.
    std::vector<DWORD> pids = harness::simulator_pids();
    ASSERT_EQ(1u, pids.size()) << "simulators running";
    std::string image = harness::image_of(pids[0]);
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, harness::machine_of(image)) << image;
    char windows[MAX_PATH];
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    EXPECT_EQ(0, _strnicmp(image.c_str(), windows, n)) << image << " is not under " << windows;
    EXPECT_EQ(0, _stricmp(image.substr(image.find_last_of("\\/") + 1).c_str(), KOB_SERVER_PROGRAM)) << image;

    EXPECT_EQ(0, kob::run("\"" + installed + "\" --stop", 15000));
    std::string text = harness::read_file(trace);
    EXPECT_NE(std::string::npos, text.find(" Register(")) << text;
    EXPECT_NE(std::string::npos, text.find(" Q4GetPosition(")) << text;
    EXPECT_NE(std::string::npos, text.find(" Unregister(")) << text;
}

INSTANTIATE_TEST_SUITE_P(clients, syswow64, ::testing::Values(
    client_case{"library_64_bit", true},
    client_case{"library_32_bit", false}),
    [](const ::testing::TestParamInfo<client_case> &i) { return std::string(i.param.name); });

} // namespace
