// The simulator's processes (simulator_processes.h).
#include "simulator_processes.h"

#include "kob/block.h"
#include "win32/process.h"

#include <tlhelp32.h>

#include <fstream>

namespace harness {

// An empty list also results when the snapshot fails, so it does not prove that none runs.
std::vector<DWORD> simulator_pids()
{
    std::vector<DWORD> pids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless dwSize holds the structure's size.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry))
        if (_stricmp(entry.szExeFile, KOB_SERVER_PROGRAM) == 0)
            pids.push_back(entry.th32ProcessID);
    CloseHandle(snap);
    return pids;
}

std::string image_of(DWORD pid)
{
    char path[MAX_PATH];
    DWORD size = sizeof path;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // size goes in as the buffer's capacity and comes back as the path's length without the
    // terminator.
    BOOL named = p && QueryFullProcessImageNameA(p, 0, path, &size);
    if (p)
        CloseHandle(p);
    return named ? std::string(path, size) : std::string();
}

WORD machine_of(const std::string &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    IMAGE_DOS_HEADER dos = {};
    // Signature and FileHeader lie at the same offsets in 32-bit and 64-bit headers, so this
    // layout reads either.
    IMAGE_NT_HEADERS32 nt = {};
    in.read((char *)&dos, sizeof dos);
    in.seekg(dos.e_lfanew);
    in.read((char *)&nt, sizeof nt);
    // A missing or short file leaves the stream failed, which gives 0.
    return in && nt.Signature == IMAGE_NT_SIGNATURE ? nt.FileHeader.Machine : 0;
}

void kill_simulators()
{
    // Waiting on a process handle needs SYNCHRONIZE besides the right to terminate.
    for (DWORD pid : simulator_pids())
        kob::end_process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
}

} // namespace harness
