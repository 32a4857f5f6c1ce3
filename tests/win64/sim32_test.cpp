// The 64-bit library against the real 32-bit simulator: the library starts
// KOBSrv32.EXE from its own folder, and a 32-bit client (kobctl of the
// 32-bit build) shares the same bus through the same named objects.
//
// Argument 1: the Windows path of the 32-bit build's bin folder.
#include "KOBDrv32.h"
#include "channel/block.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string win32_bin;   // from the command line

std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// Runs a command line, waits up to timeout_ms; returns its exit code (or -1)
// and its standard output and error in *output.
int run(const std::string &cmdline, std::string *output, DWORD timeout_ms = 30000)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &sa, 0))
        return -1;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string cmd = cmdline;
    BOOL started = CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return -1;
    }
    char buf[4096];
    DWORD got;
    output->clear();
    while (ReadFile(read_end, buf, sizeof buf, &got, NULL) && got > 0)
        output->append(buf, got);
    CloseHandle(read_end);
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return (int)code;
}

// Process id of the running KOBSrv32.EXE, 0 when none.
DWORD simulator_pid()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32First(snap, &entry); more && !pid;
         more = Process32Next(snap, &entry))
        if (_stricmp(entry.szExeFile, KOB_SERVER_PROGRAM) == 0)
            pid = entry.th32ProcessID;
    CloseHandle(snap);
    return pid;
}

// Machine type in the PE header of the program a process runs (Wine's
// IsWow64Process does not tell about other processes).
WORD process_machine(DWORD pid)
{
    char path[MAX_PATH];
    DWORD size = sizeof path;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    BOOL named = p && QueryFullProcessImageNameA(p, 0, path, &size);
    if (p)
        CloseHandle(p);
    if (!named)
        return 0;
    std::ifstream in(path, std::ios::binary);
    IMAGE_DOS_HEADER dos = {};
    IMAGE_NT_HEADERS32 nt = {};
    in.read((char *)&dos, sizeof dos);
    in.seekg(dos.e_lfanew);
    in.read((char *)&nt, sizeof nt);
    return in && nt.Signature == IMAGE_NT_SIGNATURE ? nt.FileHeader.Machine : 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class F> F export_of(HMODULE m, const char *name)
{
    return (F)(void *)GetProcAddress(m, name);
}

struct Sim32 : ::testing::Test {
    std::string trace = exe_dir() + "sim32_test.trace";
    HMODULE library = NULL;

    void SetUp() override
    {
        ASSERT_FALSE(win32_bin.empty()) << "usage: sim32_test WIN32_BIN_FOLDER";
        ASSERT_NE(GetFileAttributesA((exe_dir() + KOB_SERVER_PROGRAM).c_str()),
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
        if (library)
            FreeLibrary(library);
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        std::string out;
        if (simulator_pid())
            run("\"" + exe_dir() + KOB_SERVER_PROGRAM + "\" --stop", &out);
    }
    int kobctl32(const std::string &args, std::string *out)
    {
        return run("\"" + win32_bin + "\\kobctl.exe\" " + args, out);
    }
};

TEST_F(Sim32, LibraryStartsThe32BitSimulatorAndSharesItsBusWithA32BitClient)
{
    library = LoadLibraryA("KOBDrv64.dll");
    ASSERT_NE(library, (HMODULE)NULL) << "LoadLibrary error " << GetLastError();
    DWORD pid = simulator_pid();
    ASSERT_NE(pid, 0u) << "loading the library started no simulator";
    EXPECT_EQ(process_machine(pid), IMAGE_FILE_MACHINE_I386);

    auto initialize = export_of<decltype(&InitializeKOB)>(library, "InitializeKOB");
    auto set_position = export_of<decltype(&Q4SetPosition)>(library, "Q4SetPosition");
    auto get_position = export_of<decltype(&Q4GetPosition)>(library, "Q4GetPosition");
    ASSERT_TRUE(initialize && set_position && get_position);
    ASSERT_EQ(initialize(1, 0), 0);

    // 64-bit writes, 32-bit reads.
    ASSERT_EQ(set_position(1, 12345), 0);
    std::string out;
    EXPECT_EQ(kobctl32("Q4GetPosition 1", &out), 0) << out;
    EXPECT_NE(out.find("12345"), std::string::npos) << out;

    // 32-bit writes, 64-bit reads.
    EXPECT_EQ(kobctl32("Q4SetPosition 1 -777", &out), 0) << out;
    int32_t position = 0;
    EXPECT_EQ(get_position(1, &position), 0);
    EXPECT_EQ(position, -777);
}

// The simulator's trace shows the identifier it received: the low 32 bits
// of the 64-bit module handle, in the register and the unregister request.
TEST_F(Sim32, SimulatorSeesLow32BitsOfModuleHandleAsClient)
{
    library = LoadLibraryA("KOBDrv64.dll");
    ASSERT_NE(library, (HMODULE)NULL);
    const uint32_t id = (uint32_t)(uintptr_t)library;
    FreeLibrary(library);
    library = NULL;
    std::string out;
    ASSERT_EQ(run("\"" + exe_dir() + KOB_SERVER_PROGRAM + "\" --stop", &out), 0) << out;

    std::string text = read_file(trace);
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
