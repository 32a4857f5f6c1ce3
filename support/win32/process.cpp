// Processes and clocks (process.h).
#include "win32/process.h"

#include <vector>

namespace kob {

// Starts, waits for and ends child processes, and reads the performance counter. The process
// handle is the thread running through it: spawn hands one out, and wait_exit_code or end_process
// consumes it. run and run_captured join both halves, so their callers never see a handle.
double now_ms()
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Scaled in floating point, which keeps the fraction: 25000 ticks at 10000000 a second give
    // 2.5 ms.
    return (double)c.QuadPart * 1000.0 / (double)freq.QuadPart;
}

HANDLE spawn(const std::string &cmdline, DWORD flags, const char *dir)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    // CreateProcessA takes a writable command line, so it gets a zero-terminated copy.
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, flags, NULL, dir, &si, &pi))
        return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

int wait_exit_code(HANDLE process, uint32_t timeout_ms)
{
    // A NULL from a failed spawn lands here, which lets run pass the result on unchecked.
    if (!process)
        return -1;
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &code);
    } else {
        TerminateProcess(process, (UINT)-1);
        // Termination is asynchronous; this waits up to ten seconds for the process to be really
        // gone.
        WaitForSingleObject(process, 10000);
        code = (DWORD)-1;
    }
    // Closed on both paths, so the caller must not use the handle again.
    CloseHandle(process);
    return (int)code;
}

int run(const std::string &cmdline, uint32_t timeout_ms)
{
    return wait_exit_code(spawn(cmdline), timeout_ms);
}

int run_captured(const std::string &cmdline, std::string *output, uint32_t timeout_ms)
{
    output->clear();
    char dir[MAX_PATH], path[MAX_PATH];
    // With a unique number of 0 this also creates the file, so the later exits have to delete it.
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "run", 0, path))
        return -1;
    // The TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY, NULL);
    if (out == INVALID_HANDLE_VALUE) {
        DeleteFileA(path);
        return -1;
    }
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    BOOL started = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    // The child has its own inherited copy, so this one can go whether or not the start worked.
    CloseHandle(out);
    int code = -1;
    if (started) {
        CloseHandle(pi.hThread);
        code = wait_exit_code(pi.hProcess, timeout_ms);
    }
    // Sharing for writing is needed because a process left behind may still hold the file open.
    // After a time-out, whatever was written so far is still returned.
    HANDLE in = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, 0, NULL);
    if (in != INVALID_HANDLE_VALUE) {
        char buf[4096];
        DWORD got;
        while (ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0)
            output->append(buf, got);
        CloseHandle(in);
    }
    DeleteFileA(path);
    return code;
}

uint32_t job_process_count(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, NULL))
        return 0;
    return info.TotalProcesses;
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
    // A zero wait only polls: a process handle is signalled once the process has ended, so a
    // time-out means it still runs.
    bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return alive;
}

} // namespace kob
