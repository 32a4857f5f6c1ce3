/*
 * Turns option text into a filled sim_options, or into a message for the user. split_option_words
 * cuts the environment's text into words; parse_options hands the joined word list to CLI11, which
 * writes most fields directly, then checks combinations that CLI11 was not told about. Fault rules
 * are first collected as plain text and go through parse_fault, which uses parse_command_code for
 * the part before the first colon. The functions share no state: failures come back as a return
 * value with the text in a string the caller supplies.
 */
#include "options.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "CLI/CLI.hpp"
#include "kob_version.h"
#include "number.h"

namespace kobsim {

namespace {

// 600000 ms is ten minutes. The same constant bounds the parse and is printed in the error texts,
// so the two cannot drift apart.
const int32_t DELAY_MAX_MS = 600000;

using kobsupport::describe;
using kobsupport::number_error;
using kobsupport::parse_integer;

}  // namespace

// A number is taken as it stands, without asking whether a command has that code; only names are
// looked up. After a failed lookup, code holds the negative lookup result, so use it only when
// true is returned.
bool parse_command_code(const std::string &s, int32_t &code, std::string *error)
{
    number_error e = parse_integer(s, INT32_MIN, INT32_MAX, code);
    if (e == number_error::none) return true;
    // A number too big for 32 bits stops here. Passed on to the name lookup, it would be reported
    // as an unknown command instead of a range error.
    if (e == number_error::out_of_range) {
        *error = "command code: " + describe(e, s, INT32_MIN, INT32_MAX);
        return false;
    }
    code = command_code(s.c_str());
    if (code >= 0) return true;
    *error = "unknown command '" + s + "'";
    return false;
}

const char *fault_option(fault_kind kind)
{
    switch (kind) {
    case FAULT_DELAY: return "--delay";
    case FAULT_NO_ANSWER: return "--no-answer";
    case FAULT_FAIL: return "--fail";
    }
    // Reached only by a value outside the three kinds; fault_text would then start with "?".
    return "?";
}

std::string fault_text(const fault_rule &rule)
{
    const char *name = command_name(rule.code);
    // command_name gives null for a code without a name, and the bare number is printed instead,
    // which parse_command_code reads back.
    std::string t = std::string(fault_option(rule.kind)) + " " + (name ? name : std::to_string(rule.code));
    if (rule.kind == FAULT_DELAY) t += ":" + std::to_string(rule.delay_ms);
    if (rule.kind == FAULT_FAIL) t += ":" + std::to_string(rule.result) + ":" + rule.message;
    return t;
}

// Overwrites rule from the start, so after a failure it may be half filled and must not be used.
// error has to point to a string, since the failure paths write to it unchecked.
bool parse_fault(fault_kind kind, const std::string &text, const char *label, fault_rule &rule, std::string *error)
{
    const std::string what = label ? label : fault_option(kind);
    // Clears the fields this kind does not set, and leaves message an empty terminated string.
    // This relies on fault_rule staying plain data: a std::string member would be corrupted here.
    memset(&rule, 0, sizeof rule);
    rule.kind = kind;
    // Only the first colon splits here: "28:4321:port broken" gives code "28" and rest "4321:port
    // broken". Without a colon, substr takes the whole text as the code.
    size_t colon = text.find(':');
    std::string code = text.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (!parse_command_code(code, rule.code, error)) {
        *error += " in '" + text + "'";
        return false;
    }
    switch (kind) {
    case FAULT_NO_ANSWER:
        // Tests for the colon rather than for text after it, so "28:" is refused as well.
        if (colon != std::string::npos) {
            *error = what + " takes a command only, not '" + text + "'";
            return false;
        }
        return true;
    case FAULT_DELAY: {
        if (colon == std::string::npos) {
            *error = what + " needs CODE:MS with MS 0.." + std::to_string(DELAY_MAX_MS) + ", not '" + text + "'";
            return false;
        }
        int32_t ms;
        number_error e = parse_integer(rest, 0, DELAY_MAX_MS, ms);
        if (e != number_error::none) {
            *error = what + " " + text + ": MS: " + describe(e, rest, 0, DELAY_MAX_MS);
            return false;
        }
        // The lower bound of 0 in the parse above makes this cast lossless.
        rule.delay_ms = (uint32_t)ms;
        return true;
    }
    case FAULT_FAIL: {
        if (colon == std::string::npos) {
            *error = what + " needs CODE:RESULT[:MESSAGE], not '" + text + "'";
            return false;
        }
        // The message is all that follows the second colon, further colons included:
        // "28:4321:COM1: gone" gives "COM1: gone". "28:4321" gets the default text, while
        // "28:4321:" gives an empty message.
        size_t colon2 = rest.find(':');
        std::string result = rest.substr(0, colon2);
        std::string message = colon2 == std::string::npos ? "injected fault" : rest.substr(colon2 + 1);
        number_error e = parse_integer(result, INT32_MIN, INT32_MAX, rule.result);
        if (e != number_error::none) {
            *error = what + " " + text + ": RESULT: " + describe(e, result, INT32_MIN, INT32_MAX);
            return false;
        }
        // The library takes 0 as success (and, for the five queries, as the
        // answer "no" or "none"): a call would seem carried out, or answered,
        // though the simulator did nothing. That is no failure to inject.
        if (rule.result == 0) {
            *error = what + " " + text + ": RESULT 0 is success, not a failure: the call would seem carried out "
                     "though nothing was done; give a non-zero result code";
            return false;
        }
        // Cuts a message too long for the array and still terminates it.
        snprintf(rule.message, sizeof rule.message, "%s", message.c_str());
        return true;
    }
    }
    return false;
}

// Quotes may open and close inside a word: --trace="my file" becomes the one word --trace=my file.
// There is no escape character, so a backslash is kept as an ordinary character, as in Windows
// paths.
bool split_option_words(const std::string &text, std::vector<std::string> &words, std::string &error)
{
    words.clear();
    std::string w;
    bool quoted = false, any = false;
    for (char ch : text) {
        if (ch == '"') {
            quoted = !quoted;
            // any means that a word has begun, even if it has no characters yet. This lets ""
            // yield an empty word, while a run of blanks yields none.
            any = true;
        } else if (!quoted && (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
            if (any) words.push_back(w);
            w.clear();
            any = false;
        } else {
            w += ch;
            any = true;
        }
    }
    if (quoted) {
        // Drops the words already split, so a caller gets either the full list or nothing.
        words.clear();
        error = "KOBSIM_OPTIONS has a double quote that is not closed: " + text +
                "\nRun with --help for more information.";
        return false;
    }
    // The last word has no blank after it to end it.
    if (any) words.push_back(w);
    return true;
}

// Expects a fresh o: control words and fault rules are appended to what it holds. CLI11 writes
// into it while parsing, so after OPTIONS_ERROR it may be partly filled.
options_outcome parse_options(const std::vector<std::string> &words, sim_options &o, std::string &message,
                              size_t environment_words)
{
    CLI::App app{"KOBSrv32.EXE: the KOB bus simulator. Options also come from the environment variable "
                 "KOBSIM_OPTIONS (read before the command line).",
                 "KOBSrv32.EXE"};
    // With the environment's words first, the last value winning lets the command line override
    // them. CLI11 copies these defaults into an option when it is added, so this must precede the
    // add_option calls.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // These options use TakeAll, so rules from the environment and the command line add up instead
    // of replacing each other.
    std::vector<std::string> delays, no_answers, fails;
    app.add_option("--bus", o.bus_file, "Bus file (default: KOBSrv32.bus beside the exe, else the built-in bus)");
    app.add_option("--trace", o.trace_file, "Append one line per exchange to FILE ('-': standard output)");
    app.add_option("--trace-json", o.trace_json_file,
                   "Append one JSON object per exchange to FILE ('-': standard output), in the call log's words");
    app.add_option("--replay", o.replay_file,
                   "LOG  serve the call log LOG (KOBDRV_LOG) instead of the bus: every request gets what the recorded "
                   "call got");
    app.add_flag("--replay-any", o.replay_any,
                 "With --replay: match a request with any recorded call of the same command and request words");
    std::string speed = "recorded";
    app.add_option("--replay-speed", speed, "With --replay: 'recorded' (the default) or 'fast'")
        ->check(CLI::IsMember({"recorded", "fast"}));
    app.add_flag("--stats", o.stats, "Print handling-time statistics to standard error at exit");
    app.add_option("--stats-file", o.stats_file, "Write handling-time statistics to FILE at exit");
    app.add_option("--delay", delays, "CODE:MS  answer command CODE after MS milliseconds")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--no-answer", no_answers, "CODE  never answer command CODE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--fail", fails, "CODE:RESULT[:MESSAGE]  answer command CODE with RESULT and MESSAGE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--no-started", o.no_started, "Never set the started signal KOB32Started");
    app.add_flag("--exit-when-idle", o.exit_when_idle, "Exit when the last registered client unregisters");
    app.add_flag("--stop", o.stop, "Stop the running simulator and wait until it has exited");
    app.add_flag("--print-bus", o.print_bus, "Print the bus in the bus file format and exit");
    app.add_flag("--foreground", o.foreground,
                 "Keep the standard handles it was given (never detach from a caller's pipes)");
    std::string answer = "one-call";
    app.add_option("--answer", answer,
                   "one-call (default): set the acknowledge signal and wait for the next request in one call; "
                   "two-calls: as two calls")
        ->check(CLI::IsMember({"one-call", "two-calls"}));
    std::vector<std::string> control;
    app.add_option("--control", control,
                   "COMMAND  send COMMAND to the running simulator's control channel, print the reply and exit "
                   "(--control help lists the commands)")
        ->expected(1, -1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--json", o.json, "With --control: print the reply as its raw JSON line");
    app.set_version_flag("--version", std::string("KOBSrv32.EXE ") + KOB_VERSION_TEXT + " (KOB bus simulator)");
    app.footer("CODE is a command code (28) or name (Q4GetPosition). Stop a running simulator with "
               "KOBSrv32.EXE --stop.");

    // Has to run before the parse, which no longer knows where a word came from. A word with '='
    // carries its value, a flag expects no items, and a word that is no option name gives null;
    // all three pass.
    if (environment_words > 0 && environment_words <= words.size()) {
        const std::string &last = words[environment_words - 1];
        const CLI::Option *opt = last.find('=') == std::string::npos ? app.get_option_no_throw(last) : nullptr;
        if (opt && opt->get_items_expected_min() > 0) {
            message = "KOBSIM_OPTIONS ends in " + last + " without its value (the command line's words are not "
                      "taken for it)\nRun with --help for more information.";
            return OPTIONS_ERROR;
        }
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());   // CLI11 takes them last first
    // CLI11 reports help and version by throwing too. Both types derive from ParseError, so their
    // handlers must stand before the general one.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        message = app.help();
        return OPTIONS_HELP;
    } catch (const CLI::CallForVersion &e) {
        message = std::string(e.what()) + "\n";
        return OPTIONS_HELP;
    } catch (const CLI::ParseError &e) {
        message = std::string(e.what()) + "\nRun with --help for more information.";
        return OPTIONS_ERROR;
    }
    struct group {
        fault_kind kind;
        const std::vector<std::string> &texts;
    };
    o.answer = answer == "two-calls" ? ANSWER_IN_TWO_CALLS : ANSWER_IN_ONE_CALL;
    // Options that do not go together may come partly from the environment,
    // which the one who typed the command line may not think of: say so.
    std::string from_environment;
    // With the two words --replay a.log this builds " (KOBSIM_OPTIONS gives: --replay a.log)".
    // Without environment words it stays empty and the messages below are unchanged.
    for (size_t i = 0; i < environment_words && i < words.size(); i++)
        from_environment += (i ? " " : " (KOBSIM_OPTIONS gives: ") + words[i];
    if (!from_environment.empty()) from_environment += ")";
    if (!control.empty()) {
        o.control_given = true;
        // Joins the words with single blanks, so --control fault fail 28:5 gives "fault fail
        // 28:5".
        for (const std::string &w : control) o.control += (o.control.empty() ? "" : " ") + w;
    }
    if (o.json && !o.control_given) {
        message = "--json goes with --control" + from_environment + "\nRun with --help for more information.";
        return OPTIONS_ERROR;
    }
    o.replay_fast = speed == "fast";
    // speed has a default, so its value cannot show whether the option was given; count can. An
    // explicit --replay-speed recorded without --replay is therefore refused too.
    if (o.replay_file.empty() && (o.replay_any || app.count("--replay-speed"))) {
        message = std::string(o.replay_any ? "--replay-any" : "--replay-speed") + " goes with --replay" +
                  from_environment + "\nRun with --help for more information.";
        return OPTIONS_ERROR;
    }
    // Looks at the raw rule texts, so this conflict is reported before any mistake inside a rule.
    if (!o.replay_file.empty() && (!o.bus_file.empty() || !delays.empty() || !no_answers.empty() || !fails.empty())) {
        message = std::string("--replay answers from its log: ") + (!o.bus_file.empty() ? "--bus" : "a fault rule") +
                  " does not go with it" + from_environment + "\nRun with --help for more information.";
        return OPTIONS_ERROR;
    }
    const group groups[] = {{FAULT_DELAY, delays}, {FAULT_NO_ANSWER, no_answers}, {FAULT_FAIL, fails}};
    // Rules are stored by kind, not as typed: after --fail 28:5 --delay 28:100 the delay comes
    // first in o.faults. The first bad rule ends the parse, with the earlier ones already stored.
    for (const group &g : groups)
        for (const std::string &t : g.texts) {
            fault_rule rule;
            if (!parse_fault(g.kind, t, nullptr, rule, &message)) return OPTIONS_ERROR;
            o.faults.push_back(rule);
        }
    return OPTIONS_RUN;
}

}  // namespace kobsim
