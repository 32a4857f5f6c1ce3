// Processes and clocks (process.h).
#include "win32/process.h"

#include <vector>

namespace kob {

double now_ms()
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)freq.QuadPart;
}

HANDLE spawn(const std::string &cmdline, DWORD flags, const char *dir)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, flags, NULL, dir, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

int wait_exit_code(HANDLE process, uint32_t timeout_ms)
{
    if (!process)
        return -1;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &code);
    } else {
        TerminateProcess(process, (UINT)-1);
        WaitForSingleObject(process, 10000);
        code = (DWORD)-1;
    }
    CloseHandle(process);
    return (int)code;
}

int run(const std::string &cmdline, uint32_t timeout_ms)
{
    return wait_exit_code(spawn(cmdline), timeout_ms);
}

void end_process(HANDLE process)
{
    if (!process)
        return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

bool process_alive(DWORD pid)
{
    HANDLE p = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : NULL;
    if (!p)
        return false;
    bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return alive;
}

} // namespace kob
