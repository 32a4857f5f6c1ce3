// kobstress: many client processes and threads hammering the library
// against a server, with faults injected, and every reply checked.
// One program, four roles: the orchestrator (default), a client process
// ("client"), a small stand-in server ("serve") for the faults that need
// exact control over when the server answers, and, under the name
// KOBSrv32.EXE, a launcher that counts how often the library starts a server.
#ifndef KOB_STRESS_H
#define KOB_STRESS_H

#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "win32/library.h"
#include "win32/process.h"

namespace stress {

// Milliseconds on one clock shared by every process of the machine.
using kob::now_ms;

// Path of this program, and its folder (with a trailing backslash).
std::string exe_path();
using kob::program_folder;

// Handles this process holds, -1 when they cannot be counted.
long process_handle_count();

// Names of the objects an orchestrator shares with its clients.
std::string stop_event_name(DWORD orchestrator_pid);
std::string ready_semaphore_name(DWORD orchestrator_pid);
std::string release_event_name(DWORD orchestrator_pid);   // first loads go at once
std::string gate_event_name(DWORD orchestrator_pid);      // loaded clients start calling

// Environment of a stand-in KOBSrv32.EXE that only records each start by
// the library and starts the real server: where it records, and what it
// starts.
const char LAUNCH_LOG_VARIABLE[] = "KOBSTRESS_LAUNCH_LOG";
const char SERVER_COMMAND_VARIABLE[] = "KOBSTRESS_SERVER_COMMAND";

// Stand-in server control: a stop event and a counters file.
const char STANDIN_STOP[] = "KOBStressStandinStop";

int run_client(const client_options &o);
int run_standin(const standin_options &o);
int run_orchestrator(settings cfg);
int run_launcher();

} // namespace stress

#endif
