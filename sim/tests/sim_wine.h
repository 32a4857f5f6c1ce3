// What the simulator's Wine tests share: starting it and its clients with
// their output where the test wants it, watching named objects and
// processes, reading a looping client's log.
#ifndef KOBSIM_TESTS_SIM_WINE_H
#define KOBSIM_TESTS_SIM_WINE_H

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kob/block.h"
#include "harness.h"
#include "sim_names.h"

namespace simtest {

const char *const NAME_STOP = kob::SIM_STOP_NAME;

inline std::string sim_path() { return kob::program_folder() + "KOBSrv32.exe"; }

inline bool named_event_exists(const char *name)
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h) CloseHandle(h);
    return h != NULL;
}

inline bool wait_until(bool want, const char *name, uint32_t timeout_ms)
{
    double start = kob::now_ms();
    while (named_event_exists(name) != want) {
        if (kob::now_ms() - start > timeout_ms) return false;
        Sleep(20);
    }
    return true;
}

inline int exit_code_within(HANDLE p, uint32_t timeout_ms)
{
    if (WaitForSingleObject(p, timeout_ms) != WAIT_OBJECT_0) return -100;
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    return (int)code;
}

inline std::string read_text(const std::string &path)
{
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

inline bool poll(const std::function<bool()> &done, uint32_t timeout_ms)
{
    for (double start = kob::now_ms(); !done(); Sleep(20))
        if (kob::now_ms() - start > timeout_ms) return false;
    return true;
}

inline bool block_exists()
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK);
    if (h) CloseHandle(h);
    return h != NULL;
}

// Starts a program with its standard output and error going to the write
// end of a pipe, handed over on purpose (STARTF_USESTDHANDLES), as a shell
// does for `program | grep`.
inline HANDLE spawn_into(const std::string &cmdline, HANDLE out)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Starts a program with its standard output and error going to a file.
inline HANDLE spawn_logged(const std::string &cmdline, const std::string &log)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) return NULL;
    HANDLE process = spawn_into(cmdline, out);
    CloseHandle(out);
    return process;
}

// A pipe whose read end a thread drains until every writer has let go.
struct pipe_reader {
    HANDLE read = NULL, write = NULL, thread = NULL;
    std::string text;
    volatile LONG ended = 0;
    double ended_ms = 0;
    CRITICAL_SECTION lock;

    pipe_reader() { InitializeCriticalSection(&lock); }
    bool open()
    {
        SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
        if (!CreatePipe(&read, &write, &sa, 0)) return false;
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        thread = CreateThread(NULL, 0, run, this, 0, NULL);
        return thread != NULL;
    }
    // After the writers are started: this process's copy of the write end goes.
    void close_write()
    {
        if (write) CloseHandle(write);
        write = NULL;
    }
    static DWORD WINAPI run(void *p)
    {
        pipe_reader *r = (pipe_reader *)p;
        char buf[4096];
        DWORD n;
        while (ReadFile(r->read, buf, sizeof buf, &n, NULL) && n > 0) {
            EnterCriticalSection(&r->lock);
            r->text.append(buf, n);
            LeaveCriticalSection(&r->lock);
        }
        r->ended_ms = kob::now_ms();
        InterlockedExchange(&r->ended, 1);
        return 0;
    }
    bool wait_end(uint32_t timeout_ms) { return thread && WaitForSingleObject(thread, timeout_ms) == WAIT_OBJECT_0; }
    std::string seen()
    {
        EnterCriticalSection(&lock);
        std::string t = text;
        LeaveCriticalSection(&lock);
        return t;
    }
    ~pipe_reader()
    {
        close_write();
        if (thread) {
            if (!wait_end(5000)) TerminateThread(thread, 0);
            CloseHandle(thread);
        }
        if (read) CloseHandle(read);
        DeleteCriticalSection(&lock);
    }
};

// How many processes run the simulator's program; *parent (when given):
// the id of the process that started the last one found.
inline int simulators_running(DWORD *parent = nullptr)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32 e = {};
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
        if (_stricmp(e.szExeFile, "KOBSrv32.exe") == 0) {
            n++;
            if (parent) *parent = e.th32ParentProcessID;
        }
    CloseHandle(snap);
    return n;
}

// One line of the loop client's log.
struct call_line {
    uint64_t start = 0, tick = 0;   // when the call began and returned
    std::string call;
    long status = 0, value = 0, expected = 0;
    bool has_value() const { return call == "get" || call == "nqget" || call == "mcmd"; }
    bool is_get() const { return call == "get" || call == "nqget"; }
};

inline std::vector<call_line> read_calls(const std::string &path)
{
    std::vector<call_line> calls;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        call_line c;
        if (!(words >> c.start >> c.tick >> c.call >> c.status)) continue;   // a line still being written
        if (c.has_value() && !(words >> c.value >> c.expected)) continue;
        calls.push_back(c);
    }
    return calls;
}

// The first Get that returned 0 at or after `tick`, or NULL.
inline const call_line *first_good_get(const std::vector<call_line> &calls, uint64_t tick)
{
    for (const call_line &c : calls)
        if (c.tick >= tick && c.is_get() && c.status == 0) return &c;
    return nullptr;
}

}  // namespace simtest

#endif
