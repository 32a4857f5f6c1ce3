// Options of the simulator. They come from KOBSIM_OPTIONS (read first) and
// the command line (read after it), since the library starts the program
// with no arguments at all.
#ifndef KOBSIM_OPTIONS_H
#define KOBSIM_OPTIONS_H

#include <string>
#include <vector>

#include "commands.h"

namespace kobsim {

// How the simulator answers a request (--answer).
enum answer_mode {
    ANSWER_IN_ONE_CALL,    // "one-call": the acknowledgement set and the next request waited for in one call
    ANSWER_IN_TWO_CALLS,   // "two-calls": the acknowledgement set, then the wait, as two calls
};

struct sim_options {
    std::string bus_file;
    std::string trace_file;
    std::string trace_json_file;    // --trace-json: the JSON form of the trace
    std::string replay_file;        // --replay: serve this call log instead of the bus
    bool replay_any = false;        // --replay-any: match a request anywhere in the log
    bool replay_fast = false;       // --replay-speed fast: replies as fast as possible
    std::string stats_file;
    bool stats = false;
    bool no_started = false;
    bool exit_when_idle = false;
    bool stop = false;
    bool print_bus = false;
    bool foreground = false;        // keep the standard handles it was given, never detach
    answer_mode answer = ANSWER_IN_ONE_CALL;
    std::string control;            // --control: the command to send to the running simulator
    bool control_given = false;
    bool json = false;              // --control's reply as the raw JSON line
    std::vector<fault_rule> faults;
};

enum options_outcome { OPTIONS_RUN, OPTIONS_ERROR, OPTIONS_HELP };

// Parses the words (environment words first, then the command line's,
// without the program name). The first `environment_words` of them come
// from KOBSIM_OPTIONS and must stand on their own: when the last of them is
// an option that needs a value, the value is missing there, and the
// command line's first word is not taken for it (`--trace` there and
// `--print-bus` on the command line would make a trace file named
// --print-bus). OPTIONS_ERROR and OPTIONS_HELP leave the text to print in
// `message`.
options_outcome parse_options(const std::vector<std::string> &words, sim_options &o, std::string &message,
                              size_t environment_words = 0);

// Splits KOBSIM_OPTIONS into words: blanks separate, "double quotes" group.
// false with `error` when a double quote is left open.
bool split_option_words(const std::string &text, std::vector<std::string> &words, std::string &error);

// One fault rule from the text after --delay, --no-answer or --fail:
// "CODE:MS", "CODE", "CODE:RESULT[:MESSAGE]"; CODE is a number or a
// command name. RESULT 0 is refused: the library takes it as success. The
// errors name the rule as `label` says (nullptr: its option, "--fail"; the
// control channel passes "fault fail").
bool parse_fault(fault_kind kind, const std::string &text, const char *label, fault_rule &rule,
                 std::string *error);
// A command code as a rule names it: a number (decimal or 0x hex) or a
// command name (case-insensitive).
bool parse_command_code(const std::string &text, int32_t &code, std::string *error);
// "--delay", "--no-answer", "--fail".
const char *fault_option(fault_kind kind);
// A rule as its option would say it: "--delay Q4GetPosition:250",
// "--fail 28:4321:port broken" (the name when the code has one).
std::string fault_text(const fault_rule &rule);

}  // namespace kobsim

#endif
