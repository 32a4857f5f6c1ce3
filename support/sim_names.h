// The names of the simulator's own objects, apart from the request channel's
// (protocol/kob/block.h): the programs that look for a running simulator,
// stop it or steer it use these.
#ifndef KOB_SUPPORT_SIM_NAMES_H
#define KOB_SUPPORT_SIM_NAMES_H

namespace kob {

// A mutex every simulator owns while it runs: abandoned or gone means that
// no simulator is alive, whatever objects of the request channel are left.
constexpr char SIM_RUNNING_NAME[] = "KOB32SimRunning";
// The event that asks the running simulator to stop (KOBSrv32.EXE --stop).
constexpr char SIM_STOP_NAME[] = "KOB32SimStop";
// The control channel's pipe, created by the running simulator.
constexpr char CONTROL_PIPE_NAME[] = "\\\\.\\pipe\\KOB32SimControl";

} // namespace kob

#endif
