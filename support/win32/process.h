// Processes and clocks for the Win32 programs around the library: tests,
// benchmarks, the stress suite.
#ifndef KOB_SUPPORT_WIN32_PROCESS_H
#define KOB_SUPPORT_WIN32_PROCESS_H

#include <windows.h>
#include <stdint.h>

#include <string>

namespace kob {

// Milliseconds on a monotonic clock shared by every process of the machine
// (the performance counter), with sub-millisecond resolution.
double now_ms();

// Starts a program (command line as given; dir NULL: the current folder)
// without waiting. Returns its process handle, NULL on failure.
HANDLE spawn(const std::string &cmdline, DWORD flags = 0, const char *dir = NULL);
// Waits up to timeout_ms for a process to end and returns its exit code;
// after the time-out it is killed and -1 returned. Closes the handle.
int wait_exit_code(HANDLE process, uint32_t timeout_ms);
// Runs a program to its end (at most timeout_ms) and returns its exit code, -1 when it
// could not start or was killed.
int run(const std::string &cmdline, uint32_t timeout_ms = 60000);
// The same, with the program's standard output and error in *output. They
// go through a temporary file, not a pipe, so that a process the program
// starts and that inherits them (a server) cannot hold the run open.
int run_captured(const std::string &cmdline, std::string *output, uint32_t timeout_ms = 30000);
// How many processes have belonged to a job, ended ones included; 0 when
// the job cannot be asked.
uint32_t job_process_count(HANDLE job);
// Kills a process, waits for it to be gone and closes the handle.
void end_process(HANDLE process);
bool process_alive(DWORD pid);

} // namespace kob

#endif
