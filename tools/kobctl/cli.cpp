// kobctl's command line (cli.h).
#include "cli.h"

#include <ctype.h>
#include <strings.h>

#include <algorithm>
#include <CLI/CLI.hpp>

#include "kob_version.h"
#include "log_view.h"
#include "parse.h"
#include "control_commands.h"
#include "suggest.h"

namespace kobctl {

namespace {

// ---- The commands besides the exports ----------------------------------

struct view {
    const char *name;
    command_kind kind;
    const char *usage;      // after the name
    const char *summary;
};

// The order here is the order in which help_text and view_names list the views. Names are matched
// without regard to case, and an export of the same name would win, because parse_command_line
// looks among the exports first.
const view views[] = {
    {"scan", CMD_SCAN, "[--init VALUE1 VALUE2]",
     "every device: family, model, serial, version, status and values"},
    {"info", CMD_INFO, "ADDRESS [--init VALUE1 VALUE2]",
     "everything about one device, every channel of an NQ7"},
    {"watch", CMD_WATCH, "[ADDRESS...] [--count N] [--interval MS] [--all] [--csv] [--init VALUE1 VALUE2]",
     "the changing values of some devices (none named: all), as a table"},
    {"batch", CMD_BATCH, "FILE",
     "one command per line of FILE (- : standard input), one result per line"},
    {"sim", CMD_SIM, "COMMAND...",
     "one command to the running simulator (sim help: its commands)"},
    {"channel", CMD_CHANNEL, "status|reset",
     "who serves the channel and whether a reply is owed; reset: settle a reply owed by a server that has ended"},
    {"settings", CMD_SETTINGS,
     "save FILE [--positions] | diff FILE [--addresses] | restore FILE [--dry-run] [--positions] [--addresses] "
     "[--force]",
     "every device's settings saved as a bus file, compared with the bus, restored"},
    {"log", CMD_LOG,
     "show|stats LOG... [--json | --csv] [--call NAME] [--device N] [--status N] [--failed]",
     "the library's call log (KOBDRV_LOG) as a table, JSON or CSV, or its statistics"},
};

// The options each view takes besides --json and --help, in the order its
// usage names them.
struct view_option {
    // Ties the option to every view of this kind; view_options selects by it.
    command_kind kind;
    const char *name;
};

// This table only feeds view_options and the suggestions for misspelt options. What is accepted is
// registered separately in parse_command_line, so a new option has to be added in both places:
// listed only here, it would be suggested and then refused.
const view_option view_option_rows[] = {
    {CMD_SCAN, "--init"},
    {CMD_INFO, "--init"},
    {CMD_WATCH, "--count"}, {CMD_WATCH, "--interval"}, {CMD_WATCH, "--all"}, {CMD_WATCH, "--csv"},
    {CMD_WATCH, "--init"},
    {CMD_SETTINGS, "--positions"}, {CMD_SETTINGS, "--addresses"}, {CMD_SETTINGS, "--dry-run"},
    {CMD_SETTINGS, "--force"}, {CMD_SETTINGS, "--init"},
    {CMD_LOG, "--csv"}, {CMD_LOG, "--call"}, {CMD_LOG, "--device"}, {CMD_LOG, "--status"}, {CMD_LOG, "--failed"},
};

// Ignores case, so "SCAN" finds scan. Returns nullptr for an unknown name; otherwise the pointer
// is into the static table and stays valid.
const view *view_named(const std::string &name)
{
    for (const view &v : views)
        if (strcasecmp(v.name, name.c_str()) == 0)
            return &v;
    return nullptr;
}

// What each export does, in kobctl's words; the parameters, the waits and
// the rest come from the export list.
struct summary {
    const char *name;
    const char *text;
};

// Not every export needs an entry: summary_of returns an empty text for a missing one and the help
// leaves the summary out. A name misspelt here therefore goes unnoticed except for the missing
// words.
const summary summaries[] = {
    {"GetLastErrorText", "message of the last failure"},
    {"InitializeKOB", "initialise the bus"},
    {"IsInitialized", "question: 1 initialised, 0 not"},
    {"GetCommPort", "question: comm port, 0: none"},
    {"IsAnalog", "question: 1 analog, 0 not"},
    {"GetNumberOfDevices", "question: how many devices"},
    {"GetDeviceInfo", "family, model, serial, version"},
    {"SetDeviceAddress", "give a device a new address"},
    {"SetBaudRate", "set the bus baud rate"},
    {"ResetKOB", "devices back to initial values"},
    {"GetBusyStatus", "question: 1 a position moves"},
    {"CloseKOB", "close the bus"},
    {"Mcommand", "raw command bytes: 0x10,0x01"},
    {"McommandLong", "raw command, 32-bit elements"},
    {"GetAllDeviceInfo", "all eight information words"},
    {"Q4SetStrobe", "strobe the Q4 devices"},
    {"Q4SetSleep", "every Q4 device sleeps"},
    {"Q4SetWakeup", "every Q4 device wakes up"},
    {"Q4SetOrigin", "the position becomes 0"},
    {"Q4StopClocks", "freeze the position"},
    {"Q4RestartClocks", "the position moves again"},
    {"P6SetMotors", "one bit per motor"},
    {"P6SetInitialOutput", "the output ResetKOB restores"},
    {"P6SetInitialMotors", "the motors ResetKOB restores"},
    {"LX9SetOrigin", "both positions become 0"},
    {"NQ7Reset", "the channel back to initial"},
    {"NQ7GetAllPositions", "the four channels' positions"},
    {"NQ7GetAllPositionsOrdered", "the four positions, ascending"},
    {"NQ7SetModeVolatile", "a mode until the next reset"},
};

// Compares exactly, since both names come from tables and not from the user. The result is never
// null, so callers test its first character to see whether there is a summary.
const char *summary_of(const kob::export_row &row)
{
    for (const summary &s : summaries)
        if (strcmp(s.name, row.name) == 0)
            return s.text;
    return "";
}


// ---- Small helpers -----------------------------------------------------

std::string plural(size_t n, const char *one, const char *many)
{
    // Only 1 takes the singular: "1 argument", but "0 arguments" and "2 arguments".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Each reads one piece of a command's words; a false return has said what
// is wrong in *error, the command's name first.

bool number_argument(const std::string &command, const std::string &name, const std::string &text,
                     int32_t &value, std::string *error)
{
    // The parser's reason goes last, which gives messages of the form "info: ADDRESS: reason".
    // *error is written only on failure, so an earlier text is not cleared by a success.
    std::string why;
    if (parse_int32(text, value, &why))
        return true;
    *error = command + ": " + name + ": " + why;
    return false;
}

bool number_in(const std::string &command, const std::string &name, const std::string &text, int64_t lo,
               int64_t hi, int &value, std::string *error)
{
    // The value is parsed as 64 bits and checked against lo and hi before it is narrowed. The cast
    // below loses nothing as long as both limits fit an int, as 1 to 1000000000 and 10 to 3600000
    // do.
    int64_t v;
    std::string why;
    if (!parse_int(text, lo, hi, v, &why)) {
        *error = command + ": " + name + ": " + why;
        return false;
    }
    value = (int)v;
    return true;
}

bool init_values(const std::string &command, const std::vector<std::string> &init, request &r,
                 std::string *error)
{
    // Without --init the request keeps the values it already has. A list that is not empty must
    // hold two words, because both are indexed below; the expected(2) on the option in
    // parse_command_line ensures that.
    if (init.empty())
        return true;
    // The && stops at the first bad value, so the error names VALUE1 when both are wrong.
    return number_argument(command, "--init VALUE1", init[0], r.init_values[0], error) &&
           number_argument(command, "--init VALUE2", init[1], r.init_values[1], error);
}

// On failure r.call is half filled: parse_command_line drops the request.
bool fill_export(const kob::export_row &row, const std::vector<std::string> &args, request &r,
                 std::string *error)
{
    const std::string name = row.name;
    // params[i] and row.args[i] describe the same parameter, so the two strings of an export row
    // must have equally many entries. The letters v, c and C take a word from the user; every
    // other letter is something the call gives back.
    std::vector<std::string> params = param_names(row);
    size_t wanted = 0;
    for (const char *a = row.args; *a; a++)
        wanted += *a == 'v' || *a == 'c' || *a == 'C';
    // An exact match is required here, which is what keeps args[next++] within the list in the
    // loop below.
    if (args.size() != wanted) {
        *error = name + " takes " + plural(wanted, "argument", "arguments") + ", got " + std::to_string(args.size());
        return false;
    }
    auto &call = r.call;
    call.row = &row;
    // Three positions advance separately: i over all parameters, next over the user's words,
    // values over the plain numbers. For the letters v, c, v, o the words 5, 2 and 9 give
    // values[0] = 5, channel = 2 and values[1] = 9, and the o takes no word.
    size_t next = 0;
    int values = 0;
    int command_param = -1;
    for (size_t i = 0; row.args[i]; i++) {
        char letter = row.args[i];
        if (letter != 'v' && letter != 'c' && letter != 'C')
            continue;
        const std::string &text = args[next++];
        std::string arg = argument_name(params[i]);
        if (letter == 'v') {
            if (!number_argument(name, arg, text, call.values[values++], error))
                return false;
        } else if (letter == 'c') {
            // The channel is only parsed as a 32-bit number here, with no check against the
            // channels a device has.
            if (!number_argument(name, arg, text, call.channel, error))
                return false;
        } else {
            // A byte command allows 0 to 255 for each item and an element command the whole signed
            // 32-bit range. The items are held as 64 bits, so a value outside either range can be
            // recognised rather than wrapped.
            bool bytes = row.kind == kob::KIND_RAW_BYTES;
            std::vector<int64_t> items;
            std::string why;
            if (!parse_list(text, bytes ? 0 : INT32_MIN, bytes ? 255 : INT32_MAX, items, &why)) {
                *error = name + ": " + arg + ": " + why;
                return false;
            }
            // The length is checked before anything is stored in the call, and the message counts
            // in the unit of the export, bytes or elements.
            if (items.size() > KOB_RAW_REQUEST_MAX) {
                *error = name + ": " + arg + " has " + std::to_string(items.size()) +
                         (bytes ? " bytes" : " elements") + ", at most " + std::to_string(KOB_RAW_REQUEST_MAX) +
                         " can be sent";
                return false;
            }
            // Narrowing from 64 bits loses nothing, since parse_list was given the range of the
            // export's items.
            call.command.assign(items.begin(), items.end());
            // Remembered for the check after the loop, which names this parameter in its message;
            // -1 means the export has no list and skips the check. SIZEOUT 3 with the list
            // "0x10,0x01" is refused there as 3 against 2. The check reads values[0], so SIZEOUT
            // has to be the first v parameter of such a row.
            command_param = (int)i;
        }
    }
    // The raw commands send SIZEOUT elements of COMMAND: kobctl builds the
    // buffer from the list, so the two must agree.
    if (command_param >= 0 && call.values[0] != (int32_t)call.command.size()) {
        *error = name + ": SIZEOUT is " + std::to_string(call.values[0]) + " but " +
                 argument_name(params[command_param]) + " has " +
                 plural(call.command.size(), "element", "elements") + " (SIZEOUT is how many of them the call sends)";
        return false;
    }
    return true;
}

// Everything but the summary and the fixed paragraphs is derived from the export row, so a changed
// parameter or wait shows in the help without an edit here.
std::string export_help(const kob::export_row &row)
{
    std::string r = "usage: kobctl [--json] " + usage_line(row) + "\n";
    const char *s = summary_of(row);
    if (*s)
        r += "\n" + std::string(s) + ".\n";
    std::vector<std::string> params = param_names(row);
    std::string ins, outs;
    for (size_t i = 0; row.args[i]; i++) {
        char a = row.args[i];
        if (a == 'v' || a == 'c' || a == 'C')
            ins += " " + argument_name(params[i]);
        else
            outs += (outs.empty() ? " " : ", ") + params[i];
    }
    // Lists all parameters in the order of the C function, unlike the usage line, which separates
    // what is typed from what comes back.
    r += "\nC call: " + std::string(row.name) + "(";
    for (size_t i = 0; i < params.size(); i++) {
        char a = row.args[i];
        // Only the letter o gets an ampersand; every other parameter is written by its bare name.
        r += (i ? ", " : "") + std::string(a == 'o' ? "&" : "") + params[i];
    }
    r += "), ordinal " + std::to_string(row.ordinal) + ", waits " + std::to_string(row.lock_ms) +
         " ms for the bus lock and " + std::to_string(row.ack_ms) + " ms for the reply.\n";
    if (is_question(row))
        r += "The status is the answer; kobctl prints it and exits 0 (128, 258, -1 and\n"
             "1000100 are failures of the exchange: exit 1).\n";
    // The limits 120 and 140 are plain text here, while fill_export checks KOB_RAW_REQUEST_MAX, so
    // a change of the limit needs an edit of this paragraph too.
    if (row.kind == kob::KIND_RAW_BYTES || row.kind == kob::KIND_RAW_ELEMENTS)
        r += "COMMAND is a list: values separated by commas or blanks (\"0x10,0x01\", \"16 1\",\n"
             "\"\" for none), at most 120; SIZEOUT must be their number; SIZEIN reply\n"
             "elements are shown (the library refuses more than 140).\n";
    return r;
}

std::string view_help(const view &v)
{
    std::string r = "usage: kobctl [--json] " + std::string(v.name) + " " + v.usage + "\n\n" + v.summary + ".\n";
    // These are the views for which parse_command_line registers --init; the two lists have to
    // change together, or the help would promise an option that is refused.
    switch (v.kind) {
    case CMD_SCAN:
    case CMD_INFO:
    case CMD_WATCH:
    case CMD_SETTINGS:
        r += "When the bus is not initialised, calls InitializeKOB(VALUE1, VALUE2) first\n"
             "(default 1 0) and says so.\n";
        break;
    default:
        break;
    }
    if (v.kind == CMD_WATCH)
        r += "--count N      N readings (default: until Ctrl-C)\n"
             "--interval MS  between readings (default 500, 10 to 3600000)\n"
             "--all          settings (mode, resolution, CMR) too, not only positions,\n"
             "               inputs and status\n"
             "--csv          comma-separated values: a header line, then one line per\n"
             "               reading with the UTC time, epoch milliseconds and one\n"
             "               column per value (ADDRESS.NAME, e.g. 2.position, 5.cmr3)\n"
             "On a terminal the table is redrawn in place; otherwise each reading is one\n"
             "line per device with the local time. A call that fails shows as err STATUS\n"
             "and its message goes to standard error once (a table: under it).\n";
    if (v.kind == CMD_SETTINGS)
        r += "\n"
             "settings save FILE    reads every device's settings through its Get calls and\n"
             "                      writes them as a bus file (\"-\": standard output), which\n"
             "                      KOBSrv32.EXE --bus FILE loads as well: the identity\n"
             "                      (address, family, model, serial, version), modes,\n"
             "                      resolutions, CMRs, the baud rate; positions with\n"
             "                      --positions. Nothing is written when a call fails.\n"
             "settings diff FILE    what differs on the bus now, one line per value.\n"
             "settings restore FILE sets what differs, one call each, and reports it;\n"
             "                      --dry-run says what it would call. Positions (motors\n"
             "                      move) only with --positions; addresses only with\n"
             "                      --addresses.\n"
             "A file whose devices do not match the bus (no device at an address, another\n"
             "family, model or serial) is refused and nothing is set, unless --force: then\n"
             "the devices that match are restored. --addresses finds each device by\n"
             "family and serial, wherever it is, and moves it back to the file's address.\n"
             "Settable values that no Get call reads are not saved: a P6's output, motors,\n"
             "initial output and initial motors, an LX9's output, an NQ7's volatile mode\n"
             "(NQ7GetMode gives the mode in force), and the Q4s' sleep and stopped clocks.\n"
             "Exit status: 0 done (diff: whether or not a value differs); 1 a call failed,\n"
             "or the devices do not match; 2 bad arguments, or a file that cannot be read\n"
             "or is no bus file (with its line number).\n";
    if (v.kind == CMD_LOG)
        r += "\n"
             "Reads the files that KOBDRV_LOG made (- : standard input); it loads no\n"
             "library. Several files are read one after the other; a rotated FILE.1\n"
             "given with FILE is read first, in whatever order they are named. A line\n"
             "that is not the log's is refused with its file and line number, and\n"
             "nothing is shown.\n"
             "\n"
             "log show LOG...   one line per line of the log: time of day (UTC), pid/tid,\n"
             "                  export (load, unload), arguments, status, the waits for\n"
             "                  the bus lock and the reply, the total, and what came\n"
             "                  back: the values by name, a question's answer, the\n"
             "                  error's message, or what became of the request\n"
             "  --json          the lines as they are in the log, one JSON object a line\n"
             "                  (what it prints is a log again)\n"
             "  --csv           a header, then one column per field of the log (time in\n"
             "                  ISO UTC; lists as numbers separated by blanks)\n"
             "log stats LOG...  calls and failures per export; failures by status with\n"
             "                  their message; p50, p90, p99 and max of the total time,\n"
             "                  the lock wait and the reply wait, per export and for all\n"
             "  --json          the same as one JSON object (--csv is for show)\n"
             "\n"
             "Filters (each may be given more than once: any of its values):\n"
             "  --call NAME     the calls of one export (Register, Unregister: the load\n"
             "                  and unload lines)\n"
             "  --device N      the calls of device N (exports whose first argument is\n"
             "                  the device)\n"
             "  --status N      the calls that returned N\n"
             "  --failed        the calls that failed (a question: only when its exchange\n"
             "                  did), and loads that did\n"
             "\n"
             "Exit status: 0 shown; 2 bad arguments, a file that cannot be read, or a\n"
             "line that is not the log's.\n";
    if (v.kind == CMD_SIM) {
        // Assigned and not appended: sim replaces the common heading built above, since its usage
        // and description are worded differently.
        r = "usage: kobctl [--json] sim COMMAND...\n\n"
            "Sends COMMAND to the running simulator's control channel\n"
            "(\\\\.\\pipe\\KOB32SimControl) and prints its reply as text: a text as it\n"
            "is (the bus file of `bus`), a list one item a line, an object as key=value\n"
            "words, with each list or object inside it on lines of its own; with --json\n"
            "one object with the reply's result as JSON.\n"
            "The words are joined by blanks into one request line, so quoting is\n"
            "optional (save \"FILE\": quote a name with blanks for the simulator).\n"
            "Words from \"--\" on are sent as they are, options included.\n"
            "\n"
            "It does not load the library, so it starts no simulator: start one first\n"
            "(any other kobctl command does).\n"
            "\n"
            "Commands (kobctl sim help: the running simulator's own list):\n";
        // The list comes from the table of control commands, so a command added there appears in
        // this help by itself.
        for (size_t i = 0; i < kob::control_command_count; i++)
            r += "  " + std::string(kob::control_command_rows[i].usage) + "\n";
        r += "\n"
             "A command kobctl does not know, or with too few or too many words, is\n"
             "refused before anything is sent, with the command meant when it is close.\n"
             "\n"
             "Exit status: 0 the simulator carried it out; 1 it refused (its message\n"
             "on standard error); 2 no COMMAND, an unknown one or one with too few or\n"
             "too many words; 3 no simulator runs, or it did not\n"
             "answer within 5 s; 5 busy: all 8 connections of the simulator's control\n"
             "channel stayed in use for 5 s (try again).\n";
    }
    if (v.kind == CMD_BATCH)
        r += "Lines are read as the command line is (blanks separate words, \"double\n"
             "quotes\" group them); empty lines and lines starting with # are skipped.\n"
             "The library is loaded once, at the first command that needs it. Every\n"
             "command gets one result line (scan, info and watch: their tables); with\n"
             "--json one JSON object per line, with the line number. A line that fails\n"
             "does not stop the batch; the exit status is the highest of all lines.\n";
    return r;
}

// sim's words are the simulator's, not kobctl's: they go out as they are
// (numbers with a '-' included), joined by blanks as KOBSrv32.EXE --control
// joins them. Before "--", --json and --help are kobctl's and any other word
// that starts with "--" is refused, so that a misspelt option is not sent.
parsed parse_sim(parsed &p, const view &v, const std::vector<std::string> &rest)
{
    // r refers into p, which the caller has already filled with the command's name, usage and JSON
    // flag; each failing return hands those back together with the error.
    request &r = p.req;
    bool options = true;
    std::string line;
    size_t count = 0;
    for (const std::string &w : rest) {
        if (options) {
            // Dropped from the line because parse_command_line has already recorded it. That scan
            // stops at "--" just as this loop does, so in "sim -- --json" the word is sent to the
            // simulator and does not switch the output.
            if (w == "--json")
                continue;
            // Only the first "--" is removed. A second one arrives with options already false and
            // is sent like any other word.
            if (w == "--") {
                options = false;
                continue;
            }
            // Help wins over the words collected so far, so nothing is sent even when a complete
            // command stands before it.
            if (w == "-h" || w == "--help") {
                r.kind = CMD_HELP;
                r.help_text = view_help(v);
                p.ok = true;
                return p;
            }
            // Only words with two leading dashes are refused, so a negative number such as -5 goes
            // through as an argument.
            if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
                p.error = "sim: unknown option " + w + kob::did_you_mean(w, {"--json", "--help"}) +
                          " (after -- it is sent as it is)";
                return p;
            }
        }
        // The separator depends on the number of words and not on whether the line is empty, so an
        // empty first word still leaves its blank.
        line += (count++ ? " " : "") + w;
    }
    // Catches no words at all as well as words that are empty or hold only blanks and tabs, such
    // as a quoted blank.
    if (line.find_first_not_of(" \t") == std::string::npos) {
        p.error = "sim needs a COMMAND (kobctl sim --help lists them)";
        return p;
    }
    // The words travel as one request line, so a break inside a quoted word would split the
    // request.
    if (line.find_first_of("\r\n") != std::string::npos) {
        p.error = "sim: COMMAND is one line, it cannot hold a line break";
        return p;
    }
    // The shape of the command (its name, how many words) is checked here,
    // so that a misspelt or incomplete one is a usage error with the command
    // meant; what its words mean only the simulator can tell.
    std::string error, usage;
    // A refusal fills error and, when the command itself was recognised, usage. In that case the
    // command's own usage replaces the general one of sim; otherwise a pointer to the help is
    // added, unless the error already carries a suggestion. That last test looks for the literal
    // words "(did you mean", so it depends on how the suggestion is phrased.
    if (!kob::control_command_for(kob::control_words(line), &error, &usage)) {
        p.error = "sim: " + error;
        if (!usage.empty())
            p.usage = "kobctl sim " + usage;
        else if (error.find("(did you mean") == std::string::npos)
            p.error += " (kobctl sim --help lists the commands)";
        return p;
    }
    r.kind = CMD_SIM;
    // The joined line is kept as typed; splitting it into words served only for the check above.
    r.control = line;
    p.ok = true;
    return p;
}

// settings ACTION FILE and the options that go with the action.
bool parse_settings(const std::vector<std::string> &args, request &r, std::string *error)
{
    // The four flags say which options an action accepts, in the order positions, addresses,
    // force, dry_run. The rows are positional, so a new column has to be filled in for all three.
    static const struct {
        const char *name;
        settings_action action;
        bool positions, addresses, force, dry_run;   // the options it takes
    } actions[] = {
        {"save", SETTINGS_SAVE, true, false, false, false},
        {"diff", SETTINGS_DIFF, false, true, false, false},
        {"restore", SETTINGS_RESTORE, true, true, true, true},
    };
    if (args.empty()) {
        *error = "settings needs save, diff or restore, and a FILE";
        return false;
    }
    // The matching action is handled completely inside the loop and always returns from there;
    // reaching the end of the loop means that no action has this name.
    for (const auto &a : actions) {
        if (strcasecmp(a.name, args[0].c_str()) != 0)
            continue;
        std::string command = std::string("settings ") + a.name;
        // args[0] is the action itself, so two words are one argument, and the message subtracts
        // 1: "settings save" alone reports "got 0".
        if (args.size() != 2) {
            *error = command + " takes 1 argument, FILE, got " + std::to_string(args.size() - 1);
            return false;
        }
        if (args[1] == "-" && a.action != SETTINGS_SAVE) {
            *error = command + ": FILE: - (standard output) is for settings save; name a file";
            return false;
        }
        // Both the file and the JSON result would be written to standard output and mix, so the
        // combination is refused before any device is read.
        if (args[1] == "-" && r.json) {
            *error = command + " -: the file goes to standard output, so the result cannot go there as JSON; "
                               "name a file, or leave out --json";
            return false;
        }
        // CLI11 accepts all four options for every settings action, because it does not know the
        // action when it parses. This table pairs what was given with what the action takes, so
        // that "settings save FILE --force" is refused and not silently ignored.
        const struct { bool given, takes; const char *name; } options[] = {
            {r.positions, a.positions, "--positions"},
            {r.with_addresses, a.addresses, "--addresses"},
            {r.force, a.force, "--force"},
            {r.dry_run, a.dry_run, "--dry-run"},
        };
        for (const auto &o : options)
            if (o.given && !o.takes) {
                *error = command + " takes no " + o.name;
                return false;
            }
        // Action and file are stored only after every check has passed.
        r.settings = a.action;
        r.settings_file = args[1];
        return true;
    }
    std::vector<std::string> names;
    for (const auto &a : actions)
        names.push_back(a.name);
    *error = "settings: unknown action '" + args[0] + "'" + kob::did_you_mean(args[0], names) +
             ": save, diff or restore";
    return false;
}

// log ACTION LOG... and its filters (their words as CLI11 collected them).
struct log_words {
    // Device and status numbers stay text until parse_log converts them, so that a bad one is
    // reported in kobctl's own words with the option's name.
    std::vector<std::string> calls, devices, statuses;
    bool failed = false, csv = false;
};

bool parse_log(const std::vector<std::string> &args, const log_words &w, request &r, std::string *error)
{
    if (args.empty()) {
        *error = "log needs show or stats, and a LOG file (- for standard input)";
        return false;
    }
    // Any spelling of show and stats is accepted; from here on the flag alone decides, and
    // messages use the lower-case form.
    bool show = strcasecmp(args[0].c_str(), "show") == 0;
    if (!show && strcasecmp(args[0].c_str(), "stats") != 0) {
        *error = "log: unknown action '" + args[0] + "'" + kob::did_you_mean(args[0], {"show", "stats"}) +
                 ": show or stats";
        return false;
    }
    const std::string command = show ? "log show" : "log stats";
    r.log = show ? LOG_SHOW : LOG_STATS;
    // Everything after the action is a file, in the order given.
    r.log_files.assign(args.begin() + 1, args.end());
    if (r.log_files.empty()) {
        *error = command + " needs a LOG file (- for standard input)";
        return false;
    }
    // Standard input is used up by the first read, so a second "-" would find nothing.
    if (std::count(r.log_files.begin(), r.log_files.end(), "-") > 1) {
        *error = command + ": - (standard input) can be read once";
        return false;
    }
    if (w.csv && !show) {
        *error = "log stats takes no --csv";
        return false;
    }
    if (w.csv && r.json) {
        *error = "log show: --csv and --json do not go together: choose one";
        return false;
    }
    r.csv = w.csv;
    for (const std::string &c : w.calls) {
        // The lookup returns the name in its proper spelling, or an empty string for an unknown
        // one. The filter stores that spelling and not the user's.
        std::string name = log_call_name(c);
        if (name.empty()) {
            *error = command + ": --call: no export is named '" + c + "'" + kob::did_you_mean(c, log_call_names());
            return false;
        }
        r.filter.calls.push_back(name);
    }
    // The members are references: the loop reads the words straight from w and appends the numbers
    // straight to the request's filter. Repeated options therefore accumulate, and "--status 128
    // --status 258" leaves both values in statuses.
    const struct {
        const char *name;
        const std::vector<std::string> &words;
        std::vector<int32_t> &values;
    } numbers[] = {{"--device", w.devices, r.filter.devices}, {"--status", w.statuses, r.filter.statuses}};
    for (const auto &n : numbers)
        for (const std::string &text : n.words) {
            int32_t v = 0;
            if (!number_argument(command, n.name, text, v, error))
                return false;
            n.values.push_back(v);
        }
    r.filter.failed = w.failed;
    return true;
}

std::string main_usage()
{
    return "kobctl [--json] COMMAND [ARGS...]";
}

} // namespace

// ---- Public helpers ------------------------------------------------------

std::string argument_name(const std::string &param)
{
    // An underscore goes before each capital except a leading one: "newAddress" becomes
    // "NEW_ADDRESS", "sizeout" becomes "SIZEOUT", and "value1" becomes "VALUE1". Two capitals in a
    // row are separated too. The casts matter because isupper and toupper are undefined for
    // negative char values.
    std::string r;
    for (char c : param) {
        if (isupper((unsigned char)c) && !r.empty())
            r += '_';
        r += (char)toupper((unsigned char)c);
    }
    return r;
}

std::vector<std::string> param_names(const kob::export_row &row)
{
    std::vector<std::string> r;
    std::string word;
    // The terminating NUL is handled as one more separator, so the last word is stored before the
    // loop ends. Empty words are skipped: repeated blanks add nothing, and an empty string gives
    // an empty list.
    for (const char *p = row.params;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                r.push_back(word);
            word.clear();
            if (!*p)
                break;
        } else {
            word += *p;
        }
    }
    return r;
}

// Input parameters follow the name in capitals, and returned ones come after the arrow in their C
// spelling. A row named X with the letters "vo" and the parameters "device mode" gives "X DEVICE
// -> mode"; without returned values the arrow is left out.
std::string usage_line(const kob::export_row &row)
{
    std::vector<std::string> params = param_names(row);
    std::string r = row.name, outs;
    for (size_t i = 0; row.args[i]; i++) {
        char a = row.args[i];
        if (a == 'v' || a == 'c' || a == 'C')
            r += " " + argument_name(params[i]);
        else
            outs += (outs.empty() ? "" : ", ") + params[i];
    }
    if (!outs.empty())
        r += "  -> " + outs;
    return r;
}

// Ignores case and returns nullptr when no export matches. Callers print the row's own name
// afterwards, so messages show the proper spelling whatever was typed.
const kob::export_row *export_by_name(const std::string &name)
{
    for (const kob::export_row &r : kob::export_rows)
        if (strcasecmp(r.name, name.c_str()) == 0)
            return &r;
    return nullptr;
}

std::string closest_command(const std::string &name)
{
    // Exports and views compete in one list, so a misspelt word gets the nearest of both kinds. An
    // empty result means that nothing was close enough to suggest.
    std::vector<std::string> names;
    for (const kob::export_row &r : kob::export_rows)
        names.push_back(r.name);
    for (const view &v : views)
        names.push_back(v.name);
    return kob::closest_word(name, names);
}

std::vector<std::string> view_names()
{
    std::vector<std::string> names;
    for (const view &v : views)
        names.push_back(v.name);
    return names;
}

std::vector<std::string> program_options()
{
    // Serves the suggestions for an unknown option before the command. The short -h is accepted by
    // parse_command_line but is not listed here.
    return {"--json", "--help", "--version"};
}

std::vector<std::string> view_options(const std::string &name)
{
    // Empty both for an unknown view and for one without options of its own. --json and --help are
    // not included, so the caller that builds suggestions adds them itself.
    std::vector<std::string> options;
    const view *v = view_named(name);
    if (!v)
        return options;
    for (const view_option &o : view_option_rows)
        if (o.kind == v->kind)
            options.push_back(o.name);
    return options;
}

bool split_words(const std::string &line, std::vector<std::string> &words, std::string *error)
{
    words.clear();
    std::string word;
    // in_word is kept apart from the text because a quoted empty string is a word: "" yields one
    // empty entry, which a test for an empty word would lose.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
        } else if (c == '"') {
            // A quote does not end the current word, so a "b c"d gives the two words a and b cd.
            quoted = in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // Words completed before the open quote are still in the list, so a caller must look at the
    // return value before using them.
    if (quoted) {
        *error = "a double quote is not closed";
        return false;
    }
    // The last word has no blank after it to store it in the loop.
    if (in_word)
        words.push_back(word);
    return true;
}

std::string help_text()
{
    std::string r =
        "usage: kobctl [--json] COMMAND [ARGS...]\n"
        "       kobctl [--json] -             (one command per line from standard input)\n"
        "       kobctl COMMAND --help | --help | --version\n"
        "\n"
        "Calls the KOB bus library KOBDrv32.dll (kobctl64: KOBDrv64.dll) from kobctl's\n"
        "own folder. Loading the library starts the bus server KOBSrv32.EXE from the\n"
        "library's folder when none runs; the server keeps running after kobctl\n"
        "exits, so the bus keeps its state from one kobctl to the next. --help,\n"
        "--version, sim, log and bad arguments never load the library.\n"
        "\n"
        "Options:\n"
        "  --json        one JSON object per result, errors included\n"
        "  --version     kobctl's version and the library's (read from its file)\n"
        "  -h, --help    this text; COMMAND --help: one command\n"
        "\n"
        "Views of the bus:\n";
    for (const view &v : views) {
        // sim has its own section further down, because it does not go through the library.
        if (v.kind == CMD_SIM)
            continue;
        r += "  " + std::string(v.name) + " " + v.usage + "\n";
        r += "      " + std::string(v.summary) + "\n";
    }
    r += "\n"
         "The simulator, through its control channel (no library load):\n"
         "  sim COMMAND...\n"
         "      e.g. sim move 1 1234, sim fault fail Q4GetPosition:3009, sim state;\n"
         "      sim --help lists the commands\n"
         "\n"
         "Exports, one call each with the C function's arguments in order (names in any\n"
         "case; -> lists the out-parameters the call prints):\n";
    for (const kob::export_row &row : kob::export_rows) {
        std::string line = "  " + usage_line(row);
        const char *s = summary_of(row);
        // The summaries line up behind this column. A short usage such as "  CloseKOB", 10
        // characters, is padded to 46 and followed by two blanks; one of 46 characters or more
        // keeps its line, and the summary goes on the next one at the same indent.
        const size_t column = 46;
        if (*s) {
            if (line.size() < column)
                line.resize(column, ' ');
            else
                line += "\n" + std::string(column, ' ');
            line += std::string("  ") + s;
        }
        r += line + "\n";
    }
    r += "\n"
         "Numbers are signed 32-bit, decimal or 0x hexadecimal (a leading zero is\n"
         "still decimal). Every call prints its C form with the status, each\n"
         "out-parameter by name and, when the status is not 0, the library's error\n"
         "text. KOBSIM_OPTIONS passes options to a simulator the call starts; when a\n"
         "server already runs, kobctl says that they are not used.\n"
         "\n"
         "Exit status:\n"
         "  0  the call returned 0, a question was answered, every call of a view\n"
         "     returned 0; --help, --version\n"
         "  1  a call returned a failure status (a question: 128, 258, -1 or 1000100);\n"
         "     a view: at least one of its calls did\n"
         "  2  bad arguments or an unknown command (nothing was called), an unreadable\n"
         "     batch file\n"
         "  3  the library could not be loaded: no KOBDrv32.dll beside kobctl, not a\n"
         "     library for this program, or an export missing\n"
         "  4  the library's load failed: the server KOBSrv32.EXE could not be started\n"
         "     or did not answer (a desktop shows the library's box first)\n"
         "  sim: 0 carried out, 1 refused by the simulator, 2 a command it does not\n"
         "     know or with too few or too many words (nothing was sent), 3 no\n"
         "     simulator runs (or no answer within 5 s), 5 the simulator's control\n"
         "     channel is busy; it never loads the library\n"
         "  settings: 1 also when the file's devices do not match the bus (nothing\n"
         "     was set); 2 a file that cannot be read or is no bus file\n"
         "  log: 2 also a log that cannot be read or has a line that is not the\n"
         "     log's (its file and line are named); it never loads the library\n"
         "  batch: the highest status of its lines; 3 and 4 end it at once\n";
    return r;
}

// ---- Parsing -------------------------------------------------------------

parsed parse_command_line(const std::vector<std::string> &words)
{
    parsed p;
    // r is a reference into the result, so whatever is filled in below is returned with p, also on
    // an error. Callers have to check ok first: it is set only on the returns that carry a usable
    // request.
    request &r = p.req;
    // The JSON flag is read before anything can fail, wherever it stands among the words, so that
    // errors can be reported as JSON too. The scan ends at "--", since words after it belong to
    // the command.
    for (const std::string &w : words) {
        if (w == "--")
            break;
        if (w == "--json")
            r.json = true;
    }

    // Program options before the command.
    size_t at = 0;
    // Both are only noted in the loop and acted on after it, so "--version --foo" still reports
    // the unknown option.
    bool help = false, version = false;
    for (; at < words.size(); at++) {
        const std::string &w = words[at];
        if (w == "--json")
            continue;
        if (w == "-h" || w == "--help") {
            help = true;
            continue;
        }
        if (w == "--version") {
            version = true;
            continue;
        }
        // A single "-" is not an option: it ends the loop and becomes the command, which further
        // down turns into batch from standard input.
        if (w.size() > 1 && w[0] == '-') {
            p.error = "unknown option " + w + kob::did_you_mean(w, program_options());
            p.usage = main_usage();
            return p;
        }
        break;
    }
    // Version wins over help and over a command named after it.
    if (version) {
        r.kind = CMD_VERSION;
        p.ok = true;
        return p;
    }
    // No command is left. With --help this is the program's help; with a command present, the flag
    // is applied further down to that command, so "--help scan" shows the help of scan.
    if (at == words.size()) {
        if (help) {
            r.kind = CMD_HELP;
            r.help_text = help_text();
            p.ok = true;
            return p;
        }
        p.error = "no command given";
        p.usage = main_usage();
        return p;
    }

    std::string name = words[at];
    std::vector<std::string> rest(words.begin() + (long)at + 1, words.end());
    if (strcasecmp(name.c_str(), "help") == 0) {
        // "help" alone, or "help COMMAND"
        if (rest.empty()) {
            r.kind = CMD_HELP;
            r.help_text = help_text();
            p.ok = true;
            return p;
        }
        name = rest[0];
        // "help scan" is turned into "scan --help" and follows the normal path from here. Further
        // words after the command's name are dropped.
        rest.assign(1, "--help");
    }
    if (name == "-") {
        name = "batch";
        // Inserted in front, so words that followed the "-" stay after it.
        rest.insert(rest.begin(), "-");
    }

    const kob::export_row *row = export_by_name(name);
    // v is looked up only when no export matched, so exactly one of row and v is set past the
    // check below. The later code relies on this when it reads v->kind after testing !row.
    const view *v = row ? nullptr : view_named(name);
    if (!row && !v) {
        // Nothing was recognised, so the error carries the word as typed; recognised commands use
        // the spelling of their table.
        p.command = name;
        p.error = "unknown command '" + name + "'";
        std::string near = closest_command(name);
        if (!near.empty())
            p.error += " (did you mean " + near + "?)";
        p.usage = main_usage();
        return p;
    }
    p.command = row ? row->name : v->name;
    // Set before the arguments are read, so every failing return below already has the usage to
    // show.
    p.usage = "kobctl " + (row ? usage_line(*row) : std::string(v->name) + " " + v->usage);
    if (help) {
        r.kind = CMD_HELP;
        r.help_text = row ? export_help(*row) : view_help(*v);
        p.ok = true;
        return p;
    }

    // sim is branched off before CLI11, which would interpret the simulator's words and options as
    // its own.
    if (v && v->kind == CMD_SIM)
        return parse_sim(p, *v, rest);

    // The command's own words, through CLI11: options anywhere, "--" ends
    // them, numbers that begin with '-' are arguments.
    // Options are --long or -s only: a word that starts with '/' is an
    // argument (an absolute path under Wine), never a Windows-style option.
    CLI::App app{"", p.command};
    app.allow_windows_style_options(false);
    app.set_help_flag("-h,--help");
    // Registered only so that CLI11 accepts the word; the value is not read, because the scan at
    // the top has already stored it in the request.
    bool json = false;
    app.add_flag("--json", json);
    std::vector<std::string> args, init;
    // Kept as text so that number_in can check the range and word the error; an empty string means
    // that the option was not given.
    std::string count, interval;
    bool all = false, csv = false;
    log_words log;
    app.add_option("ARGS", args);
    // batch, channel and log take no --init, so CLI11 refuses it there. The row test has to come
    // first, since v is null for an export.
    if (!row && v->kind != CMD_BATCH && v->kind != CMD_CHANNEL && v->kind != CMD_LOG)
        app.add_option("--init", init)->expected(2)->type_name("VALUE1 VALUE2");
    if (!row && v->kind == CMD_WATCH) {
        app.add_option("--count", count)->type_name("N");
        app.add_option("--interval", interval)->type_name("MS");
        app.add_flag("--all", all);
        app.add_flag("--csv", csv);
    }
    if (!row && v->kind == CMD_LOG) {
        // Each occurrence takes one value; the words after it are files.
        for (auto [name, words, type] : {std::tuple{"--call", &log.calls, "NAME"},
                                         std::tuple{"--device", &log.devices, "N"},
                                         std::tuple{"--status", &log.statuses, "N"}})
            app.add_option(name, *words)
                ->type_name(type)
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_flag("--failed", log.failed);
        app.add_flag("--csv", log.csv);
    }
    if (!row && v->kind == CMD_SETTINGS) {
        // These flags write directly into the request, before the action is known; parse_settings
        // afterwards refuses those that the action does not take.
        app.add_flag("--positions", r.positions);
        app.add_flag("--addresses", r.with_addresses);
        app.add_flag("--force", r.force);
        app.add_flag("--dry-run", r.dry_run);
    }
    try {
        // CLI11's vector overload takes the words from the back, so they are handed over in
        // reverse; in normal order the arguments would arrive last to first.
        std::vector<std::string> reversed(rest.rbegin(), rest.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp derives from ParseError, so this handler has to stay before the general one,
        // or a request for help would be reported as an error.
        r.kind = CMD_HELP;
        r.help_text = row ? export_help(*row) : view_help(*v);
        p.ok = true;
        return p;
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        // CLI11's message is recognised by its wording and rewritten in kobctl's. If the wording
        // differs, the message passes through unchanged, and only the suggestion is lost.
        const std::string extra = "The following argument was not expected: ";
        const std::string extras = "The following arguments were not expected: ";
        // rfind with position 0 tests whether the message starts with this text, without searching
        // further on.
        if (what.rfind(extra, 0) == 0) {
            std::string option = what.substr(extra.size());
            std::vector<std::string> known = {"--json", "--help"};
            // An export has no options of its own, so its suggestions come from --json and --help
            // alone; the test also avoids reading v, which is null then.
            for (const std::string &o : row ? std::vector<std::string>() : view_options(v->name))
                known.push_back(o);
            what = "unknown option " + option + kob::did_you_mean(option, known);
        }
        else if (what.rfind(extras, 0) == 0)
            what = "unknown options " + what.substr(extras.size());
        else if (what.find("--init") != std::string::npos)
            what = "--init needs 2 values, VALUE1 VALUE2";
        p.error = p.command + ": " + what;
        return p;
    }

    if (row) {
        r.kind = CMD_EXPORT;
        // fill_export may leave the call half filled when it fails; ok is still unset at that
        // return, which marks the request as unusable.
        if (!fill_export(*row, args, r, &p.error))
            return p;
        p.ok = true;
        return p;
    }
    r.kind = v->kind;
    // Called for every view: where --init was not registered or not given, the list is empty and
    // the defaults stay.
    if (!init_values(p.command, init, r, &p.error))
        return p;
    switch (v->kind) {
    case CMD_SCAN:
        if (!args.empty()) {
            p.error = "scan takes no arguments, got " + std::to_string(args.size());
            return p;
        }
        break;
    case CMD_INFO: {
        int32_t address = 0;
        if (args.size() != 1) {
            p.error = "info takes 1 argument, ADDRESS, got " + std::to_string(args.size());
            return p;
        }
        if (!number_argument("info", "ADDRESS", args[0], address, &p.error))
            return p;
        r.addresses.push_back(address);
        break;
    }
    case CMD_WATCH:
        // Addresses keep their order and any repetition. With none named, the list stays empty,
        // which the usage describes as watching all devices.
        for (const std::string &a : args) {
            int32_t address = 0;
            if (!number_argument("watch", "ADDRESS", a, address, &p.error))
                return p;
            r.addresses.push_back(address);
        }
        // An omitted --count leaves the request's default. A 0 is refused by the lower limit of 1,
        // so an endless watch is asked for by leaving the option out.
        if (!count.empty() && !number_in("watch", "--count", count, 1, 1000000000, r.count, &p.error))
            return p;
        if (!interval.empty() && !number_in("watch", "--interval", interval, 10, 3600000, r.interval_ms, &p.error))
            return p;
        r.all_values = all;
        r.csv = csv;
        // Both would decide the format of standard output.
        if (csv && r.json) {
            p.error = "watch: --csv and --json do not go together: choose one";
            return p;
        }
        break;
    case CMD_SETTINGS:
        if (!parse_settings(args, r, &p.error))
            return p;
        break;
    case CMD_LOG:
        // The action joins the command's name before parse_log runs, so a failure there is already
        // reported under "log show" or "log stats". An unknown action leaves the name as "log".
        if (!args.empty() && (strcasecmp(args[0].c_str(), "show") == 0 || strcasecmp(args[0].c_str(), "stats") == 0))
            p.command = strcasecmp(args[0].c_str(), "show") == 0 ? "log show" : "log stats";
        if (!parse_log(args, log, r, &p.error))
            return p;
        break;
    case CMD_CHANNEL:
        // Compared exactly, unlike the actions of settings and log: "RESET" is refused.
        if (args.size() != 1 || (args[0] != "status" && args[0] != "reset")) {
            p.error = "channel takes 1 argument, status or reset";
            return p;
        }
        // The check above leaves only two possible words, so false means status.
        r.channel_reset = args[0] == "reset";
        break;
    case CMD_BATCH:
        if (args.size() != 1) {
            p.error = "batch takes 1 argument, FILE (- for standard input), got " + std::to_string(args.size());
            return p;
        }
        r.batch_file = args[0];
        break;
    default:
        break;
    }
    // Reached only when no check above has returned, which makes this the single point of success
    // for the views parsed through CLI11.
    p.ok = true;
    return p;
}

} // namespace kobctl
