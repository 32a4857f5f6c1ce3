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
// The simulator serves this many control connections at once; a client that
// finds all of them taken waits for a free one and, after its time-out,
// reports the channel busy.
constexpr int CONTROL_CONNECTIONS_MAX = 8;
// A control connection that sends no request for this long (from its
// connecting or its last reply) is closed by the simulator, so a client that
// connects and says nothing holds a connection only briefly.
constexpr unsigned CONTROL_IDLE_MS = 3000;

} // namespace kob

#endif
