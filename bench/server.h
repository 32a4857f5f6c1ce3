// Starting and stopping the simulator the benchmark measures against, and
// reading its own time per answer.
#ifndef KOB_BENCH_SERVER_H
#define KOB_BENCH_SERVER_H

#include <windows.h>
#include <stdint.h>

#include <string>

struct server_process {
    HANDLE process = NULL;
    DWORD main_thread = 0;     // id of its first thread, which serves (the simulator's)
    HANDLE started = NULL;     // KOB32Started, held while the server runs
    std::string dir;           // folder of the program
    bool is_simulator = false; // KOBSrv32.EXE: stops on --stop, writes a stats file
    std::string stats_file;
};

struct server_timing {
    int64_t answers = 0;
    double ns_per_answer = 0;  // mean
    double median_ns = 0;
};

// Starts the server program (found in dir) with the given arguments and
// waits until it has announced itself. The simulator is asked for its
// handling-time statistics.
bool server_start(const std::string &dir, const std::string &program, const std::string &args,
                  server_process *s);
// Stops it (the simulator with its --stop option, anything else is ended)
// and returns what the simulator wrote about its time per answer.
server_timing server_stop(server_process *s);
// Ends a simulator that a load of the library started, known by its id.
void server_end_pid(const std::string &dir, DWORD pid);

#endif
