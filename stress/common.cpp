// Helpers shared by the roles: the program's path, handle counts, the names
// of the objects an orchestrator shares with its clients.
#include "stress.h"

namespace stress {

std::string exe_path()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    return std::string(path, n);
}

// Wine 8 answers GetProcessHandleCount with success and a count of 0, so a
// zero (never true on Windows: a process always holds handles) falls back to
// the system handle list, filtered by process id.
namespace {
typedef LONG(WINAPI *query_system_fn)(ULONG, PVOID, ULONG, PULONG);
struct system_handle_entry {
    ULONG pid;
    UCHAR type, flags;
    USHORT handle;
    PVOID object;
    ULONG access;
};
const ULONG SYSTEM_HANDLE_INFORMATION = 16;

long handles_from_system_list()
{
    query_system_fn query = (query_system_fn)(void *)GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (!query)
        return -1;
    std::vector<char> buf(1 << 20);
    for (int tries = 0; tries < 6; tries++) {
        ULONG len = 0;
        LONG st = query(SYSTEM_HANDLE_INFORMATION, buf.data(), (ULONG)buf.size(), &len);
        if (st == 0) {
            ULONG n = *(const ULONG *)buf.data();
            const system_handle_entry *e =
                (const system_handle_entry *)(buf.data() + sizeof(ULONG_PTR));
            long mine = 0;
            for (ULONG i = 0; i < n; i++)
                if (e[i].pid == GetCurrentProcessId())
                    mine++;
            return mine;
        }
        buf.resize(buf.size() * 2);
    }
    return -1;
}
} // namespace

long process_handle_count()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return (long)count;
    return handles_from_system_list();
}

// The orchestrator's process id makes the names its own.
static std::string named_for(const char *what, DWORD pid) { return what + std::to_string(pid); }

std::string stop_event_name(DWORD pid) { return named_for("KOBStressStop.", pid); }
std::string ready_semaphore_name(DWORD pid) { return named_for("KOBStressReady.", pid); }
std::string release_event_name(DWORD pid) { return named_for("KOBStressRelease.", pid); }
std::string gate_event_name(DWORD pid) { return named_for("KOBStressGate.", pid); }

} // namespace stress
