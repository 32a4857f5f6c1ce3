// kobctl log show and kobctl log stats: the library's call log (KOBDRV_LOG)
// read back for people and for programs. Everything here works on the
// texts of the log files and on the lines the reader made of them
// (support's call_log.h): which lines a filter keeps, the table, the CSV,
// the statistics. Portable C++, so that every rule has native unit tests;
// main.cpp reads the files and prints.
#ifndef KOBCTL_LOG_VIEW_H
#define KOBCTL_LOG_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "call_log.h"
#include "report.h"

namespace kobctl {

// ---- The files -------------------------------------------------------------

// One file as given on the command line ("-": standard input) and its bytes.
struct log_source {
    std::string name;
    std::string text;
};

// The lines of every file, in the order they are shown.
struct log_set {
    std::vector<std::string> files;     // the names, in that order
    std::vector<kob::log_line> lines;
    std::vector<std::string> texts;     // each line's JSON object as it stands in its file
    std::vector<size_t> file_of;        // each line's index in files
};

// The order in which files are read: as given, except that a rotated FILE.1
// given together with FILE goes just before it, whatever their order on
// the command line (a shell's app.log* gives app.log first). Indices into
// names.
std::vector<size_t> log_file_order(const std::vector<std::string> &names);

// Reads every source, in log_file_order. false with "NAME: line N: why"
// in *error for the first line refused.
bool read_logs(const std::vector<log_source> &sources, log_set &out, std::string *error);

// ---- Which lines ------------------------------------------------------------

// The name a --call value stands for, in the log's spelling (any case
// taken): an export, Register or Unregister; "" when none.
std::string log_call_name(const std::string &given);
// Every name --call takes, for suggestions.
std::vector<std::string> log_call_names();

// Did the call fail? A question (IsInitialized, ...) fails only when its
// exchange failed, as kobctl's own calls do; a load fails when it says so.
bool log_line_failed(const kob::log_line &l);
bool log_matches(const kob::log_line &l, const log_filter &f);
// The indices of the lines of a set that the filter keeps.
std::vector<size_t> log_select(const log_set &set, const log_filter &f);

// ---- log show ---------------------------------------------------------------

// A duration in microseconds, short: "17us", "313.4ms", "3.50s".
std::string log_duration(uint64_t us);

// The table: a header line, and one line per kept line in columns sized to
// the rows (time of day UTC, pid/tid, export, arguments, status, the waits
// for the lock and the reply, the total, and what came back in short).
// A line with the date goes before the first row and wherever the date
// changes. Each element is one line, without its line break.
std::vector<std::string> log_table(const log_set &set, const std::vector<size_t> &rows);
// The last column of a row on its own: the reply's values by their
// out-parameter names, the answer of a question, the error's message, what
// the load reported; how long an earlier call's request took to settle
// before this one could send ("[before: late 198.0ms]"), and whether the
// line was cut.
std::string log_result_text(const kob::log_line &l);
// The arguments column: "1, 500"; a raw command's bytes after its sizes.
std::string log_args_text(const kob::log_line &l);

// --csv: one column per field of the log, a header first. Lists are numbers
// separated by blanks in one cell; a field the line does not have is an
// empty cell; texts are UTF-8 (every byte of the log's 8-bit texts that is
// not ASCII as its Latin-1 character). Without a line break.
std::string log_csv_header();
std::string log_csv_row(const kob::log_line &l);

// ---- log stats ---------------------------------------------------------------

// Percentiles by nearest rank: p of n sorted values is the ceil(p*n/100)-th.
struct log_latency {
    size_t count = 0;
    uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0;
};
log_latency log_percentiles(std::vector<uint64_t> values);

struct log_export_stats {
    std::string call;               // "Register" and "Unregister" for the load and unload lines
    size_t calls = 0, failed = 0;
    // total_us of the timed ones; lock_us of those that waited for the lock;
    // reply_us of those sent.
    log_latency total, lock, reply;
};

struct log_status_stats {
    int32_t status = 0;
    size_t calls = 0;
    std::string message;                                // the most frequent message of those calls (one line)
    std::vector<std::pair<std::string, size_t>> calls_by_export;   // most first
};

struct log_stats {
    std::vector<std::string> files;
    size_t lines = 0;                           // lines kept by the filter
    size_t calls = 0;                           // of them, the calls (not loads and unloads)
    size_t untimed = 0;                         // lines without a time of their own (GetLastErrorText, refusals)
    size_t loads = 0, failed_loads = 0, unloads = 0;
    std::vector<std::string> sessions;          // in order of appearance
    std::string first_time, last_time;
    std::vector<log_export_stats> exports;      // in the order of the export list, Register and Unregister first
    log_export_stats all;                       // every call line ("all")
    std::vector<log_status_stats> failures;     // most first
};

log_stats log_statistics(const log_set &set, const std::vector<size_t> &rows);
std::string log_stats_text(const log_stats &s);
json log_stats_json(const log_stats &s);

} // namespace kobctl

#endif
