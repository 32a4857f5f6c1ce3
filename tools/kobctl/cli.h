// kobctl's command line: what a list of words asks for, parsed with CLI11
// into a request that needs nothing but the library to be carried out.
// Portable C++ (no Windows calls), so that every rule here has native unit
// tests; batch mode parses each of its lines with the same function.
#ifndef KOBCTL_CLI_H
#define KOBCTL_CLI_H

#include <stdint.h>

#include <string>
#include <vector>

#include "bus_model.h"
#include "exports.h"
#include "statuses.h"

namespace kobctl {

// kobctl's exit status; every code is listed in --help and the README.
enum exit_code {
    EXIT_OK = 0,            // the call returned 0 (a question: answered); every call of a view did
    EXIT_CALL_FAILED = 1,   // a call returned a failure status
    EXIT_USAGE = 2,         // bad arguments, an unknown command, an unreadable batch file
    EXIT_NO_LIBRARY = 3,    // KOBDrv32.dll is not beside kobctl, not loadable, or lacks an export
    EXIT_NO_SERVER = 4,     // the library's load failed: the server could not be started or reached
    // sim: an error reply is EXIT_CALL_FAILED; no simulator (or no answer) is
    // 3, as KOBSrv32.EXE --control says it.
    EXIT_NO_SIMULATOR = 3,
    EXIT_SIM_BUSY = 5       // sim: every connection of the simulator's control channel stayed taken
};

enum command_kind {
    CMD_HELP,      // print help_text, exit 0
    CMD_VERSION,
    CMD_EXPORT,    // one call of an export
    CMD_SCAN,
    CMD_INFO,
    CMD_WATCH,
    CMD_BATCH,     // one command per line of batch_file ("-": standard input)
    CMD_SIM,       // one request line to the running simulator's control channel
    CMD_CHANNEL,   // the exchange record: channel status, channel reset
    CMD_SETTINGS,  // the devices' settings: save to a bus file, diff with one, restore from one
    CMD_LOG        // the library's call log: show its lines, or their statistics
};

enum settings_action { SETTINGS_SAVE, SETTINGS_DIFF, SETTINGS_RESTORE };
enum log_action { LOG_SHOW, LOG_STATS };

// log show, log stats: which lines of the log. Every kind of condition
// holds together; the values of one kind are alternatives. Nothing given:
// every line.
struct log_filter {
    std::vector<std::string> calls;     // export names as the log has them (also Register, Unregister)
    std::vector<int32_t> devices;       // the first argument of an export whose first parameter is a device
    std::vector<int32_t> statuses;
    bool failed = false;                // only calls that failed (and loads that did)
    bool any() const { return !calls.empty() || !devices.empty() || !statuses.empty() || failed; }
};

struct request {
    command_kind kind = CMD_HELP;
    bool json = false;
    std::string help_text;              // CMD_HELP
    kob::call call;                     // CMD_EXPORT: its arguments by role (support's bus_model.h)
    int32_t init_values[2] = {1, 0};    // scan, info, watch: InitializeKOB's arguments when needed
    std::vector<int32_t> addresses;     // info: one; watch: none for every device
    int count = 0;                      // watch: readings, 0 until Ctrl-C
    int interval_ms = 500;              // watch
    bool all_values = false;            // watch --all: settings too, not only the live values
    bool csv = false;                   // watch --csv: a header, then one line of values per reading
    std::string batch_file;             // CMD_BATCH
    std::string control;                // CMD_SIM: the request line, the words joined by blanks
    bool channel_reset = false;         // CMD_CHANNEL: reset (else status)
    // CMD_SETTINGS: the action and its file ("-": save to standard output);
    // --positions (save and restore positions), --addresses (match the
    // devices by family and serial, restore their addresses), --force
    // (restore despite devices that do not match), --dry-run (say, do not set).
    settings_action settings = SETTINGS_SAVE;
    std::string settings_file;
    bool positions = false, with_addresses = false, force = false, dry_run = false;
    // CMD_LOG: the action, the files in the order given ("-": standard
    // input), the filter; --csv (show) is csv above.
    log_action log = LOG_SHOW;
    std::vector<std::string> log_files;
    log_filter filter;
};

struct parsed {
    bool ok = false;
    request req;
    std::string command;    // the command as named (export name as declared), "" if none
    std::string error;      // !ok: what is wrong, one line
    std::string usage;      // !ok: the usage line of the command, when there is one
};

// Parses the words after the program name. --json is seen anywhere, also
// when parsing fails, so that the error can be printed as JSON.
parsed parse_command_line(const std::vector<std::string> &words);

// The five exports whose status is their answer, and the statuses that
// are the exchange's failure rather than an answer (support's statuses.h).
using kob::exchange_failed;
using kob::is_question;

// "NQ7SetPosition DEVICE CHANNEL POSITION", "GetAllDeviceInfo DEVICE  -> info1, ..."
std::string usage_line(const kob::export_row &row);
// A parameter name as the command line shows it: baudRate -> BAUD_RATE.
std::string argument_name(const std::string &param);
// The parameter names of a row, in call order.
std::vector<std::string> param_names(const kob::export_row &row);

// The whole --help text.
std::string help_text();

// Splits a batch line into words: blanks separate, "double quotes" group
// (so "" is an empty word), a backslash inside quotes keeps the next
// character. Returns false with the reason in *error for an unbalanced quote.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string *error);

// An export's exact name for a name in any case; NULL when there is none.
const kob::export_row *export_by_name(const std::string &name);
// The known command (export or view) closest to a misspelt one, "" if none is close.
std::string closest_command(const std::string &name);
// The names kobctl knows, for suggestions and the shell completion: the
// views (scan, info, ..., settings), the program options (--json, --help,
// --version) and the options of one view ("watch": --count, --interval, ...;
// every view takes --json and --help as well).
std::vector<std::string> view_names();
std::vector<std::string> program_options();
std::vector<std::string> view_options(const std::string &view);

} // namespace kobctl

#endif
