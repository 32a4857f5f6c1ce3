// The server a scenario runs against: the simulator KOBSrv32.EXE from this
// program's folder, or the stand-in server role of this program.
#ifndef KOB_STRESS_SERVER_H
#define KOB_STRESS_SERVER_H

#include "stress.h"
#include "checks.h"

namespace stress {

struct server_options {
    std::string kind = "auto";      // auto, sim, standin
    int devices = 40;               // Q4 devices and NQ7 channels needed
    long late_ms = 0;               // non-zero: Q4GetMode is answered this late
    bool count_clients = false;     // registers and unregisters are needed
};

struct server {
    server_options opt;
    std::string kind;               // what actually runs: sim or standin
    std::string dir, counts_path, trace_path, info_file, bus_file;
    HANDLE process = NULL;

    // Starts the server and waits until its objects exist.
    bool start(const server_options &o, const std::string &folder);
    // Writes the bus files and works out the command line, but starts
    // nothing: for a server that the library starts.
    bool prepare(const server_options &o, const std::string &folder);
    std::string command() const;
    // Takes over a server started by someone else (by process id).
    bool take(DWORD pid);
    // Starts another server while the objects still exist (the one before
    // was killed and clients still hold them).
    bool start_again();
    // Asks it to stop and waits; kills it if it does not.
    void stop();
    // Kills it on the spot.
    void kill();
    // The exit code of a server that has exited, else STILL_ACTIVE.
    DWORD exit_code() const;
    bool counts(client_counts *out) const;
    // The requests of the server's trace (one line per request it ran, each
    // written before its acknowledgement), how often each is there; false
    // when there is no trace to read.
    bool traced(std::map<std::string, long> *requests) const;
    int q4_first() const { return 1; }
    int nq7_first() const { return 1 + opt.devices; }
    std::string info_path() const { return info_file; }
    void cleanup();
};

// Command code the late answers are provoked with (Q4GetMode).
const int LATE_COMMAND = 24;

// Starts a program with no window and no inherited handles.
HANDLE spawn(const std::string &cmdline);

// Whether the server's named objects exist now, and waiting until they do
// (or, with exist false, until they have gone).
bool objects_exist();
bool wait_objects(bool exist, DWORD ms);

} // namespace stress

#endif
