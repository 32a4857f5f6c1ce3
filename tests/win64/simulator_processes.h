// The simulator's processes as the 64-bit tree's tests see them: which run,
// the program each runs, and the machine type of a program file (Wine's
// IsWow64Process does not tell about other processes).
#ifndef KOB_TEST_SIMULATOR_PROCESSES_H
#define KOB_TEST_SIMULATOR_PROCESSES_H

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

// Processes running KOBSrv32.EXE.
std::vector<DWORD> simulator_pids();
// Path of the program a process runs, "" when it cannot be read.
std::string image_of(DWORD pid);
// Machine type in the PE header of a program file, 0 when it has none.
WORD machine_of(const std::string &path);
// Kills every process running KOBSrv32.EXE and waits for each to end.
void kill_simulators();

} // namespace harness

#endif
