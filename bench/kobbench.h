// kobbench: what the library adds to the exchange the operating system
// already makes. The parts of one run, each in its own file:
//   latency.cpp     per call, the library against the bare exchange
//   throughput.cpp  several clients (processes or threads) calling at once
//   load.cpp        loading and unloading the library in a fresh process
//   count.cpp       exchanges between markers, for counting wineserver requests
//   report.cpp      the Markdown of all of it, and its figures as JSON
//   paths.cpp       the server's ways of answering against each other
// kobbench.cpp reads the command line and runs them in turn.
#ifndef KOB_BENCH_KOBBENCH_H
#define KOB_BENCH_KOBBENCH_H

#include "bare_exchange.h"
#include "board.h"
#include "server.h"
#include "stats.h"
#include "win32/library.h"

#include <stdio.h>

#include <string>
#include <vector>

// A way the server answers a request, measured as a part of its own: the
// server started with these arguments. Every figure that involves the
// server is taken once per path, each against the bare exchange with the
// same server.
struct answer_path {
    const char *name;          // short, for the tables
    const char *description;
    const char *server_args;   // added to the server's command line
    bool baseline;             // the way the others are compared with
};
const std::vector<answer_path> &answer_paths();

struct options {
    std::string out;              // empty: standard output
    std::string figures;          // the run's main figures as JSON, or none
    std::string server;           // program in kobbench's folder; default the simulator
    int rounds = 30;
    int calls = 100;              // exchanges per round and variant
    int load_rounds = 20;
    double window_seconds = 0.25; // the shared window of a throughput phase
    int hammer_rounds = 12;
    int path_blocks = 16;         // blocks of the answering paths side by side
    int count_calls = 200;        // exchanges per variant between count markers
    int device = 1;               // Q4 device for the exchanges
    int nq7_device = 5;
    int info_device = 1;
    int mcommand_byte = 1;        // fills the 120 command bytes
    bool latency_only = false;    // the per-call figures alone
    bool load_only = false;       // the load times alone
};

// Seconds on the performance counter.
double seconds_now();
// The library beside kobbench.exe.
std::string library_path();
// Starts kobbench.exe itself with these arguments.
HANDLE spawn_self(const std::string &args, DWORD flags = 0);

// --- latency.cpp -----------------------------------------------------------

// The three ways of making one request, timed one call at a time.
enum variant { BARE, BARE_ONE_CALL, LIBRARY, VARIANTS };

struct case_result {
    std::string name;
    bool exchange = true;         // false: GetLastErrorText, whose floor is a plain copy
    spread time[VARIANTS];
    spread ratio, ratio_one_call; // library / bare, library / bare in one call
    double mean[VARIANTS];        // over every timed call: the tail shows here
    int32_t lib_status, bare_status;
};

// Single Win32 operations, to show where an exchange's time goes.
struct primitive_result {
    const char *name;
    const char *key;              // in the figures
    spread ns;
};

// logged: a second copy of the library, loaded with the call log on (or
// NULL): its rows are the cost of the log.
std::vector<case_result> run_latency(const options &o, const kob::library &lib, const kob::library *logged,
                                     const bare_link &l);
case_result run_error_text(const options &o, const kob::library &lib);
std::vector<primitive_result> run_primitives(const options &o, const bare_link &l);

// --- throughput.cpp --------------------------------------------------------

// Clients of one phase: processes, each with the same number of threads.
struct shape {
    int processes, threads;
};

struct throughput_side {
    spread calls_per_s, fairness;
    spread p50_ns, p99_ns;        // over the rounds: each round's percentile of every call
    double max_ns = 0;            // the longest call of every round
    double max_lock_wait_ns = 0;  // the longest wait for the lock (bare kinds)
    int64_t failures = 0;
    int incomplete = 0;           // phases that did not finish
};

struct throughput_result {
    shape clients;
    throughput_side kind[BENCH_KINDS];
    spread ratio_one_call, ratio_bare;   // library calls/s over the bare kinds', per round
};

std::vector<throughput_result> run_throughput(const options &o);
// The client process of the throughput runs (kobbench hammer SLOT DEVICE
// --threads N): slot is its process number.
int hammer_main(int process, int device, int threads);

// --- load.cpp --------------------------------------------------------------

// ORDER: the rows of the load table.
enum load_case {
    LOAD_WARM,             // a console program with the C runtime, server running
    LOAD_WARM_USER32,      // the same with USER32 loaded before the library
    LOAD_WARM_NO_CRT,      // a program without the C runtime of its own
    LOAD_COLD_FILE,        // no server: the load starts it; output to a file
    LOAD_COLD_PIPE,        // the same with the output to a pipe
    LOAD_CASES
};

struct load_result {
    spread load_ms, unload_ms;
    spread pipe_end_ms;           // cold, pipe: from the loader's exit to the pipe's end
    spread servers;               // cold: server processes the load started
    int failed = 0;
    bool run = false;
};

// Fresh processes that load and unload the library once each, one round of
// every case of `cases` after the other, their order turned each round.
void run_load(const options &o, const std::vector<load_case> &cases, load_result out[LOAD_CASES]);
// The client process of the load-time runs (kobbench loadonce SLOT
// [--user32]).
int loadonce_main(int slot, bool preload_user32);

// --- count.cpp -------------------------------------------------------------

// kobbench count: for each answering path, the three variants' exchanges
// between two markers that a wineserver trace shows (count_requests.py).
int count_main(const options &o);

// --- paths.cpp -------------------------------------------------------------

// The answering paths side by side: blocks in which the server is started
// answering one way, then the other (the order turned every block), and
// Q4GetPosition timed through the library and as the bare exchange of
// three calls; a block's figure is the median of its calls, a ratio is a
// path's over the baseline's in the same block.
struct path_comparison {
    struct row {
        answer_path path;
        spread library, bare;                 // ns, medians over the blocks
        spread ratio_library, ratio_bare;     // over the baseline's, per block
    };
    std::vector<row> rows;
    std::string baseline;
    int blocks = 0, failed = 0;
};

path_comparison run_path_comparison(const options &o, const std::string &dir, const std::string &server);

// --- report.cpp ------------------------------------------------------------

struct path_results {
    answer_path path;
    std::vector<case_result> latency;
    std::vector<throughput_result> throughput;
    server_timing timing;
};

struct bench_results {
    std::string server;
    std::vector<path_results> paths;
    std::vector<primitive_result> primitives;
    load_result load[LOAD_CASES];
    bool cold_run = false;
    bool compared = false;        // the paths were measured side by side
    path_comparison comparison;
};

void report(FILE *f, const options &o, const bench_results &r);
// The figures the closing paragraphs of bench/results/latest.md are worked
// out from (report.py), as JSON.
void write_figures(FILE *f, const bench_results &r);

#endif
