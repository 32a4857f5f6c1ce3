// kobbench: what the library adds to the exchange the operating system
// already makes. The parts of one run, each in its own file:
//   latency.cpp     per call, the library against the bare exchange
//   throughput.cpp  several client processes calling at once
//   load.cpp        loading and unloading the library in a fresh process
//   report.cpp      the Markdown of all of it
// kobbench.cpp reads the command line and runs them in turn.
#ifndef KOB_BENCH_KOBBENCH_H
#define KOB_BENCH_KOBBENCH_H

#include "bare_exchange.h"
#include "server.h"
#include "stats.h"
#include "win32/library.h"

#include <stdio.h>

#include <string>
#include <vector>

struct options {
    std::string out;              // empty: standard output
    std::string server;           // program in kobbench's folder; default the simulator
    int rounds = 30;
    int calls = 100;              // exchanges per round and variant
    int load_rounds = 8;
    double hammer_seconds = 0.5;
    int hammer_rounds = 6;
    int device = 1;               // Q4 device for the exchanges
    int nq7_device = 5;
    int info_device = 1;
    int mcommand_byte = 1;        // fills the 120 command bytes
    bool latency_only = false;    // the per-call figures alone
};

// Seconds on the performance counter.
double seconds_now();
// The library beside kobbench.exe.
std::string library_path();

// --- latency.cpp -----------------------------------------------------------

// The three ways of making one request, timed one call at a time.
enum variant { BARE, BARE_ONE_CALL, LIBRARY, VARIANTS };

struct case_result {
    std::string name;
    bool exchange = true;         // false: GetLastErrorText, whose floor is a plain copy
    spread time[VARIANTS];
    spread ratio, ratio_one_call; // library / bare, library / bare in one call
    double lib_mean, bare_mean;   // means over every timed call: the tail shows here
    int32_t lib_status, bare_status;
};

// Single Win32 operations, to show where an exchange's time goes.
struct primitive_result {
    const char *name;
    spread ns;
};

// logged: a second copy of the library, loaded with the call log on (or
// NULL): its rows are the cost of the log.
std::vector<case_result> run_latency(const options &o, const kob::library &lib, const kob::library *logged,
                                     const bare_link &l);
case_result run_error_text(const options &o, const kob::library &lib);
std::vector<primitive_result> run_primitives(const options &o, const bare_link &l);

// --- throughput.cpp --------------------------------------------------------

struct throughput_side {
    spread calls_per_s, fairness;
    spread scaling;               // calls/s over the same round's one-process calls/s
    int64_t failures = 0;
    int incomplete = 0;           // phases that did not finish
};

struct throughput_result {
    int clients;
    throughput_side lib, bare;
};

std::vector<throughput_result> run_throughput(const options &o);
// The client process of the throughput runs (kobbench hammer SLOT DEVICE).
int hammer_main(int slot, int device);

// --- load.cpp --------------------------------------------------------------

struct load_result {
    spread load_ms, unload_ms;
    int failed = 0;
};

// Fresh processes that load and unload the library once each; cold: no
// server runs before the load, so the load starts one.
load_result run_load(const options &o, bool cold);
// The client process of the load-time runs (kobbench loadonce SLOT).
int loadonce_main(int slot);

// --- report.cpp ------------------------------------------------------------

struct bench_results {
    std::string server;
    std::vector<case_result> latency;
    std::vector<primitive_result> primitives;
    std::vector<throughput_result> throughput;
    load_result warm, cold;
    bool cold_run = false;
    server_timing timing;
};

void report(FILE *f, const options &o, const bench_results &r);

#endif
