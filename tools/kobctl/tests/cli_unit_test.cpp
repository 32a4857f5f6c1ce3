// kobctl's command line: what each list of words asks for, and the message
// for each that is wrong. No library, no Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "control_commands.h"

namespace {

using kobctl::parse_command_line;
using words = std::vector<std::string>;

// Puts each word in brackets, so that a failure message shows empty words and blanks inside words:
// {"sim", " ", ""} prints as "[sim] [ ] []". An empty list gives an empty string.
std::string show(const words &w)
{
    std::string r;
    // r can tell the first word from later ones because even an empty word adds its two brackets.
    // So the blank goes between words and never in front.
    for (const std::string &s : w)
        r += (r.empty() ? "" : " ") + ("[" + s + "]");
    return r;
}

// ---- Export calls ---------------------------------------------------------

struct export_case {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P. GoogleTest wants it unique within the suite and made of letters,
    // digits and underscores only. The same holds for the name field of the other case structs
    // below.
    const char *name;
    words args;
    // The export's name as the export list spells it, whatever case args uses. It is expected both
    // in the row found and in the parsed command.
    const char *row;
    // value1 and value2 are the number arguments in order, with the channel and the COMMAND list
    // left out. What an export does not take is expected to be 0.
    int32_t value1, value2, channel;
    // Elements of the COMMAND list, in full int32_t because McommandLong takes elements such as
    // 511 and -1 that do not fit a byte.
    std::vector<int32_t> command;
};

// The rows run as Rows/ExportCall.*, while the plain TEST with the same suite name below runs as
// ExportCall.*. A --gtest_filter has to name both to run both.
class ExportCall : public ::testing::TestWithParam<export_case> {};

TEST_P(ExportCall, ArgumentsGoToTheirRoles)
{
    const export_case &c = GetParam();
    kobctl::parsed p = parse_command_line(c.args);
    // ASSERT, because the request fields say nothing useful after a refusal. The words and the
    // parser's own error go into the message, since the row's name alone does not show them.
    ASSERT_TRUE(p.ok) << show(c.args) << ": " << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_EXPORT);
    // Has to stop the test here: the next line reads through this pointer.
    ASSERT_NE(p.req.call.row, nullptr);
    EXPECT_STREQ(p.req.call.row->name, c.row);
    EXPECT_EQ(p.command, c.row);
    EXPECT_EQ(p.req.call.values[0], c.value1);
    EXPECT_EQ(p.req.call.values[1], c.value2);
    EXPECT_EQ(p.req.call.channel, c.channel);
    EXPECT_EQ(p.req.call.command, c.command);
}

// Expected list for the rows that have no COMMAND elements. The rows copy it, so it must stay
// empty.
std::vector<int32_t> none;

// A leading zero does not mean octal: "010" is 10, while "0x10" is 16. In NQ7SetPosition 5 2 700
// the middle word is the channel, which leaves 5 and 700 as the two values. For Mcommand the list
// goes to command, and SIZEOUT and SIZEIN become the values. SIZEOUT equals the number of elements
// in each row, but SIZEIN is free: 141 passes, and so does 0 beside three bytes. The list may have
// blanks around its items, which a plain number may not.
INSTANTIATE_TEST_SUITE_P(Rows, ExportCall, ::testing::Values(
    export_case{"set_position", {"Q4SetPosition", "1", "-5"}, "Q4SetPosition", 1, -5, 0, none},
    export_case{"any_case_hex_and_leading_zero", {"q4setposition", "0x10", "010"}, "Q4SetPosition", 16, 10, 0, none},
    export_case{"no_arguments", {"ResetKOB"}, "ResetKOB", 0, 0, 0, none},
    export_case{"int32_limits", {"InitializeKOB", "-2147483648", "2147483647"}, "InitializeKOB", INT32_MIN, INT32_MAX, 0, none},
    export_case{"channel_is_not_a_value", {"NQ7SetPosition", "5", "2", "700"}, "NQ7SetPosition", 5, 700, 2, none},
    export_case{"channel_passed_as_given", {"NQ7GetPosition", "5", "4"}, "NQ7GetPosition", 5, 0, 4, none},
    export_case{"bytes_by_commas", {"Mcommand", "0x10,0x20,0xff", "3", "5"}, "Mcommand", 3, 5, 0, {16, 32, 255}},
    export_case{"bytes_by_blanks", {"Mcommand", " 1  2 ", "2", "2"}, "Mcommand", 2, 2, 0, {1, 2}},
    export_case{"bytes_commas_and_blanks", {"Mcommand", "1, 2 ,3", "3", "0"}, "Mcommand", 3, 0, 0, {1, 2, 3}},
    export_case{"no_bytes", {"Mcommand", "", "0", "4"}, "Mcommand", 0, 4, 0, none},
    export_case{"sizein_passed_as_given", {"Mcommand", "", "0", "141"}, "Mcommand", 0, 141, 0, none},
    export_case{"elements", {"McommandLong", "65,511,-1", "3", "3"}, "McommandLong", 3, 3, 0, {65, 511, -1}},
    export_case{"negative_after_double_dash", {"Q4SetPosition", "--", "-1", "-2"}, "Q4SetPosition", -1, -2, 0, none},
    export_case{"json_after_the_arguments", {"Q4GetPosition", "2", "--json"}, "Q4GetPosition", 2, 0, 0, none}),
    [](const ::testing::TestParamInfo<export_case> &i) { return std::string(i.param.name); });

// Tries both sides of the limit: 120 elements pass and 121 are refused. The numbers 0 to 119 all
// fit a byte, so nothing but the count can be the reason for a refusal.
TEST(ExportCall, HundredTwentyBytesAreTheMost)
{
    std::string list;
    // No comma before the first number, as an empty first item would be refused for a different
    // reason.
    for (int i = 0; i < 120; i++)
        list += (i ? "," : "") + std::to_string(i);
    kobctl::parsed p = parse_command_line({"Mcommand", list, "120", "0"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.call.command.size(), 120u);
    // SIZEOUT goes up to 121 together with the list. Left at 120 it would disagree with the list,
    // and that is an error of its own.
    p = parse_command_line({"Mcommand", list + ",1", "121", "0"});
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("COMMAND has 121 bytes, at most 120 can be sent"), std::string::npos) << p.error;
}

// ---- Views and program options ----------------------------------------------

TEST(Views, ScanInfoWatchBatch)
{
    // With no --init the two init values are 1 and 0. The next call gives 2 and 1, so that both
    // differ from these defaults.
    kobctl::parsed p = parse_command_line({"--json", "scan"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_SCAN);
    EXPECT_TRUE(p.req.json);
    EXPECT_EQ(p.req.init_values[0], 1);
    EXPECT_EQ(p.req.init_values[1], 0);

    // --init uses up exactly the two words after it. --json behind them is still seen as an
    // option, and the command's name is taken in any case.
    p = parse_command_line({"SCAN", "--init", "2", "1", "--json"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.req.json);
    EXPECT_EQ(p.req.init_values[0], 2);
    EXPECT_EQ(p.req.init_values[1], 1);

    p = parse_command_line({"info", "0x05"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_INFO);
    // info has one address, but it arrives in the same list that watch fills with any number of
    // them.
    EXPECT_EQ(p.req.addresses, std::vector<int32_t>{5});

    // The defaults of watch. A count of 0 can only mean that --count was absent, because a typed 0
    // is refused (see watch_count_zero below). The address list likewise stays empty when none is
    // given.
    p = parse_command_line({"watch"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_WATCH);
    EXPECT_TRUE(p.req.addresses.empty());
    EXPECT_EQ(p.req.count, 0);
    EXPECT_EQ(p.req.interval_ms, 500);
    EXPECT_FALSE(p.req.all_values);

    // Addresses may stand on either side of an option. --count takes the 3 and nothing more, so
    // the 5 after it is the second address.
    p = parse_command_line({"watch", "2", "--count", "3", "5", "--interval", "100", "--all"});
    ASSERT_TRUE(p.ok) << p.error;
    // The outer parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(p.req.addresses, (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(p.req.count, 3);
    EXPECT_EQ(p.req.interval_ms, 100);
    EXPECT_TRUE(p.req.all_values);

    // A lone "-" needs no command word: it is a batch whose file is "-".
    p = parse_command_line({"-"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_BATCH);
    EXPECT_EQ(p.req.batch_file, "-");

    p = parse_command_line({"--json", "batch", "calls.txt"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.req.batch_file, "calls.txt");
    EXPECT_TRUE(p.req.json);

    // --csv and --json are separate flags, and asking for one must not set the other. Giving both
    // is an error, tested under BadArguments.
    p = parse_command_line({"watch", "2", "--csv", "--interval", "100"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.req.csv);
    EXPECT_FALSE(p.req.json);
}

// A file is named in every form a user types: a word that starts with '/'
// is a path, never an option (kobctl's options are --long and -s).
TEST(Views, FilesInEveryFormAreArguments)
{
    // "/json" and "/h" are the risky ones: a parser that took '/' for an option sign would read
    // them as --json and -h. The file must also come back letter for letter, with no slash turned
    // round and no "../" resolved.
    for (const char *file : {"/work/calls.txt", "Z:/work/calls.txt", "Z:\\work\\calls.txt", "calls.txt",
                             "../calls.txt", "/json", "/h"}) {
        kobctl::parsed p = parse_command_line({"batch", file});
        ASSERT_TRUE(p.ok) << file << ": " << p.error;
        EXPECT_EQ(p.req.batch_file, file);
        p = parse_command_line({"settings", "diff", file});
        ASSERT_TRUE(p.ok) << file << ": " << p.error;
        EXPECT_EQ(p.req.settings_file, file);
    }
}

struct settings_case {
    const char *name;
    words args;
    kobctl::settings_action action;
    const char *file;
    // Expected options, in the order used by the rows and by the comparison in the test. All four
    // are bool, so the compiler will not notice two that are swapped.
    bool positions, addresses, force, dry_run;
};

class Settings : public ::testing::TestWithParam<settings_case> {};

TEST_P(Settings, ActionFileAndOptions)
{
    const settings_case &c = GetParam();
    kobctl::parsed p = parse_command_line(c.args);
    ASSERT_TRUE(p.ok) << show(c.args) << ": " << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_SETTINGS);
    EXPECT_EQ(p.req.settings, c.action);
    EXPECT_EQ(p.req.settings_file, c.file);
    // Compared as one list, so that a failure prints all four options at once. Both lists must
    // keep the order of settings_case.
    EXPECT_EQ((std::vector<bool>{p.req.positions, p.req.with_addresses, p.req.force, p.req.dry_run}),
              (std::vector<bool>{c.positions, c.addresses, c.force, c.dry_run}));
}

// The file may stand before, between or after the options, and both the command and its action are
// taken in any case. The options differ by action: save is shown with --positions and diff with
// --addresses, while restore accepts all four. The combinations that are refused are under
// BadArguments.
INSTANTIATE_TEST_SUITE_P(Rows, Settings, ::testing::Values(
    settings_case{"save", {"settings", "save", "rig.bus"}, kobctl::SETTINGS_SAVE, "rig.bus", false, false, false, false},
    settings_case{"save_positions_to_stdout", {"settings", "save", "-", "--positions"}, kobctl::SETTINGS_SAVE, "-",
                  true, false, false, false},
    settings_case{"diff_by_serial", {"Settings", "DIFF", "rig.bus", "--addresses"}, kobctl::SETTINGS_DIFF, "rig.bus",
                  false, true, false, false},
    settings_case{"restore_everything", {"settings", "restore", "--dry-run", "rig.bus", "--positions", "--addresses",
                                         "--force"},
                  kobctl::SETTINGS_RESTORE, "rig.bus", true, true, true, true}),
    [](const ::testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// log show, log stats: the files in the order given, the filters of every
// kind; a value of each filter per occurrence, so that the words after one
// are files.
struct log_case {
    const char *name;
    words args;
    kobctl::log_action action;
    words files;
    // Expected in the export list's spelling: "--call q4getposition" has to arrive as
    // "Q4GetPosition".
    words calls;
    // Signed numbers, typed in decimal or hex: the rows have 0x10 for 16 and a device of -1.
    std::vector<int32_t> devices, statuses;
    bool failed, csv, json;
};

class Log : public ::testing::TestWithParam<log_case> {};

TEST_P(Log, ActionFilesAndFilters)
{
    const log_case &c = GetParam();
    kobctl::parsed p = parse_command_line(c.args);
    ASSERT_TRUE(p.ok) << show(c.args) << ": " << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_LOG);
    EXPECT_EQ(p.req.log, c.action);
    // The command of a log request includes its action, always in lower case here: "LOG SHOW" also
    // gives "log show".
    EXPECT_EQ(p.command, c.action == kobctl::LOG_SHOW ? "log show" : "log stats");
    // Compares the order as well as the names. app.log and app.log.1 must not be sorted or
    // swapped.
    EXPECT_EQ(p.req.log_files, c.files);
    EXPECT_EQ(p.req.filter.calls, c.calls);
    EXPECT_EQ(p.req.filter.devices, c.devices);
    EXPECT_EQ(p.req.filter.statuses, c.statuses);
    EXPECT_EQ(p.req.filter.failed, c.failed);
    EXPECT_EQ(p.req.csv, c.csv);
    EXPECT_EQ(p.req.json, c.json);
}

// In every_filter_repeated each --call, --device and --status takes one word and adds it to its
// list, which gives two entries in each. The -1 after --device is its value although it starts
// with '-'. --failed takes no value, so b.log behind it is the second file after a.log.
INSTANTIATE_TEST_SUITE_P(Rows, Log, ::testing::Values(
    log_case{"show_one_file", {"log", "show", "app.log"}, kobctl::LOG_SHOW, {"app.log"}, {}, {}, {}, false, false, false},
    log_case{"rotated_pair_kept_as_given", {"log", "show", "app.log", "app.log.1"}, kobctl::LOG_SHOW,
             {"app.log", "app.log.1"}, {}, {}, {}, false, false, false},
    log_case{"standard_input", {"log", "stats", "-"}, kobctl::LOG_STATS, {"-"}, {}, {}, {}, false, false, false},
    log_case{"call_in_any_case_then_a_file", {"log", "show", "--call", "q4getposition", "a.log"}, kobctl::LOG_SHOW,
             {"a.log"}, {"Q4GetPosition"}, {}, {}, false, false, false},
    log_case{"load_lines_by_their_call", {"LOG", "SHOW", "a.log", "--call", "register"}, kobctl::LOG_SHOW,
             {"a.log"}, {"Register"}, {}, {}, false, false, false},
    log_case{"every_filter_repeated", {"log", "stats", "a.log", "--call", "Mcommand", "--call", "NQ7GetCMR",
                                       "--device", "0x10", "--device", "-1", "--status", "258", "--status",
                                       "1000100", "--failed", "b.log"},
             kobctl::LOG_STATS, {"a.log", "b.log"}, {"Mcommand", "NQ7GetCMR"}, {16, -1}, {258, 1000100}, true,
             false, false},
    log_case{"csv", {"log", "show", "--csv", "a.log"}, kobctl::LOG_SHOW, {"a.log"}, {}, {}, {}, false, true, false},
    log_case{"json_before_the_command", {"--json", "log", "stats", "a.log"}, kobctl::LOG_STATS, {"a.log"}, {}, {},
             {}, false, false, true},
    log_case{"a_windows_path", {"log", "show", "C:\\logs\\app.log", "/tmp/x.log"}, kobctl::LOG_SHOW,
             {"C:\\logs\\app.log", "/tmp/x.log"}, {}, {}, {}, false, false, false}),
    [](const ::testing::TestParamInfo<log_case> &i) { return std::string(i.param.name); });

// sim: the words are the simulator's, joined as KOBSrv32.EXE --control joins
// them; only --json and --help before "--" are kobctl's.
struct sim_case {
    const char *name;
    words args;
    // The whole request line: the words after sim with one blank between them, without "--" and
    // without the --json that belongs to kobctl.
    const char *control;
    bool json;
};

class SimCommand : public ::testing::TestWithParam<sim_case> {};

// {"sim", "move", "1", "-50"} has to give "move 1 -50". Unlike export names, the words keep their
// case, so "MOVE" stays "MOVE".
TEST_P(SimCommand, WordsBecomeOneRequestLine)
{
    const sim_case &c = GetParam();
    kobctl::parsed p = parse_command_line(c.args);
    ASSERT_TRUE(p.ok) << show(c.args) << ": " << p.error;
    EXPECT_EQ(p.req.kind, kobctl::CMD_SIM);
    EXPECT_EQ(p.command, "sim");
    EXPECT_EQ(p.req.control, c.control);
    EXPECT_EQ(p.req.json, c.json);
}

// Joining adds no quotes, so "move 1 1234" as one word gives the same kind of line as separate
// words would, and blanks in a fault message stay as typed. Behind "--" nothing is taken out:
// "28:1:--json" arrives whole and json stays false.
INSTANTIATE_TEST_SUITE_P(Rows, SimCommand, ::testing::Values(
    sim_case{"one_word", {"sim", "state"}, "state", false},
    sim_case{"negative_numbers_are_words", {"sim", "move", "1", "-50"}, "move 1 -50", false},
    sim_case{"one_word_with_blanks", {"SIM", "move 1 1234"}, "move 1 1234", false},
    sim_case{"message_with_blanks", {"sim", "fault", "fail", "28:4711:relay 3 stuck"}, "fault fail 28:4711:relay 3 stuck", false},
    sim_case{"case_kept", {"sim", "MOVE", "0x1", "5"}, "MOVE 0x1 5", false},
    sim_case{"json_anywhere", {"sim", "bus", "--json"}, "bus", true},
    sim_case{"json_before", {"--json", "sim", "bus"}, "bus", true},
    sim_case{"after_double_dash_as_is", {"sim", "--", "fault", "fail", "28:1:--json"}, "fault fail 28:1:--json", false},
    sim_case{"a_path_is_a_word", {"sim", "save", "/tmp/now.bus"}, "save /tmp/now.bus", false}),
    [](const ::testing::TestParamInfo<sim_case> &i) { return std::string(i.param.name); });

TEST(SimCommand, HelpListsTheCommandsWithoutASimulator)
{
    // Help goes before the check of the arguments. "sim move 1" alone would be refused for a
    // missing word, but with --help behind it the parse succeeds.
    for (const words &w : {words{"sim", "--help"}, words{"sim", "-h"}, words{"help", "sim"}, words{"--help", "sim"},
                           words{"sim", "move", "1", "--help"}}) {
        kobctl::parsed p = parse_command_line(w);
        ASSERT_TRUE(p.ok) << show(w) << ": " << p.error;
        EXPECT_EQ(p.req.kind, kobctl::CMD_HELP) << show(w);
        // rfind with position 0 looks only at the start of the text, so this asks whether the help
        // begins with the usage line.
        EXPECT_EQ(p.req.help_text.rfind("usage: kobctl [--json] sim COMMAND...\n", 0), 0u) << p.req.help_text;
        // Goes through the simulator's own command table, so a command added there must also show
        // up in this help. The line breaks on both sides make sure that the usage is a full line
        // and not the beginning of a longer one.
        for (size_t i = 0; i < kob::control_command_count; i++)
            EXPECT_NE(p.req.help_text.find(std::string("\n  ") + kob::control_command_rows[i].usage + "\n"),
                      std::string::npos)
                << kob::control_command_rows[i].usage;
    }
    // "sim help" is the simulator's own list: a request like any other.
    kobctl::parsed p = parse_command_line({"sim", "help"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.req.kind, kobctl::CMD_SIM);
    // "help" without dashes behind sim is passed on as the request and does not become kobctl's
    // help.
    EXPECT_EQ(p.req.control, "help");
}

TEST(ProgramOptions, HelpAndVersionNeedNoCommand)
{
    // Looks only at the kind: --version is a request by itself, and a --json in front does not
    // make it one that lacks a command.
    EXPECT_EQ(parse_command_line({"--version"}).req.kind, kobctl::CMD_VERSION);
    EXPECT_EQ(parse_command_line({"--json", "--version"}).req.kind, kobctl::CMD_VERSION);
    // The three forms must give the full help text exactly, compared with what help_text()
    // returns.
    for (const words &w : {words{"--help"}, words{"-h"}, words{"help"}}) {
        kobctl::parsed p = parse_command_line(w);
        ASSERT_TRUE(p.ok) << show(w);
        EXPECT_EQ(p.req.kind, kobctl::CMD_HELP);
        EXPECT_EQ(p.req.help_text, kobctl::help_text());
    }
    // One command's help, however it is asked for, even without its arguments.
    for (const words &w : {words{"help", "Q4SetPosition"}, words{"Q4SetPosition", "--help"},
                           words{"--help", "q4setposition"}, words{"Q4SetPosition", "1", "-h"}}) {
        // The usage line shows the export list's spelling even for "q4setposition". The last form
        // lacks its POSITION and is still answered with help, not with an error about the count.
        kobctl::parsed p = parse_command_line(w);
        ASSERT_TRUE(p.ok) << show(w) << ": " << p.error;
        EXPECT_EQ(p.req.kind, kobctl::CMD_HELP);
        EXPECT_NE(p.req.help_text.find("usage: kobctl [--json] Q4SetPosition DEVICE POSITION\n"), std::string::npos)
            << p.req.help_text;
        // The number is written out here and not read from the export list, so this line has to
        // follow if the help gives another ordinal for Q4SetPosition.
        EXPECT_NE(p.req.help_text.find("ordinal 25"), std::string::npos);
    }
    kobctl::parsed p = parse_command_line({"watch", "--help"});
    ASSERT_TRUE(p.ok);
    // A view has help of its own too, recognised here by an option that belongs to watch.
    EXPECT_NE(p.req.help_text.find("--interval MS"), std::string::npos);
}

// ---- What is refused --------------------------------------------------------

struct bad_case {
    const char *name;
    words args;
    const char *message;   // a piece of the error
};

class BadArguments : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadArguments, AreRefusedWithAMessage)
{
    const bad_case &c = GetParam();
    kobctl::parsed p = parse_command_line(c.args);
    EXPECT_FALSE(p.ok) << show(c.args);
    // A piece is enough, so a row can leave out the part of the message it is not about. The
    // shorter the piece, the less it proves: "--count" only shows that the option is named.
    EXPECT_NE(p.error.find(c.message), std::string::npos) << show(c.args) << ": " << p.error;
}

// Each row should have one thing wrong, so that the message can only come from that. Items of a
// list are counted from 1: in '1,2,' the empty one is item 3. "--5" is refused as an option, not
// as a number, whereas "-5" is a number. Bytes of Mcommand are held to 0..255, so -1 fails there
// although McommandLong takes it. For sim move the words in square brackets do not count as
// missing: ADDRESS and POSITION make 2. Options belong to their command, so scan refuses the
// --count of watch.
INSTANTIATE_TEST_SUITE_P(Rows, BadArguments, ::testing::Values(
    bad_case{"nothing", {}, "no command given"},
    bad_case{"json_alone", {"--json"}, "no command given"},
    bad_case{"unknown_command", {"NoSuchCall"}, "unknown command 'NoSuchCall'"},
    bad_case{"misspelt_command", {"Q4GetPositon", "1"}, "(did you mean Q4GetPosition?)"},
    bad_case{"unknown_program_option", {"--bogus", "scan"}, "unknown option --bogus"},
    bad_case{"argument_missing", {"Q4GetPosition"}, "Q4GetPosition takes 1 argument, got 0"},
    bad_case{"argument_extra", {"Q4GetPosition", "1", "2"}, "Q4GetPosition takes 1 argument, got 2"},
    bad_case{"arguments_for_none", {"ResetKOB", "1"}, "ResetKOB takes 0 arguments, got 1"},
    bad_case{"not_a_number", {"Q4GetPosition", "abc"}, "Q4GetPosition: DEVICE: 'abc' is not a whole number"},
    bad_case{"digits_then_letters", {"Q4GetPosition", "12abc"}, "'12abc' is not a whole number"},
    bad_case{"above_int32", {"Q4SetPosition", "1", "2147483648"}, "POSITION: '2147483648' is out of range"},
    bad_case{"below_int32", {"SetBaudRate", "-2147483649"}, "BAUD_RATE: '-2147483649' is out of range"},
    bad_case{"far_out_of_range", {"Q4SetPosition", "1", "99999999999999999999999"}, "out of range"},
    bad_case{"prefix_alone", {"Q4SetPosition", "1", "0x"}, "'0x' is not a whole number"},
    bad_case{"two_signs", {"Q4SetPosition", "1", "--5"}, "unknown option --5"},
    bad_case{"blank_number", {"Q4SetPosition", "1", " 5"}, "is not a whole number"},
    bad_case{"channel_not_a_number", {"NQ7GetPosition", "5", "x"}, "CHANNEL: 'x' is not a whole number"},
    bad_case{"byte_out_of_range", {"Mcommand", "1,0x100", "2", "0"}, "COMMAND: '0x100' is out of range 0..255"},
    bad_case{"negative_byte", {"Mcommand", "-1", "1", "0"}, "'-1' is out of range 0..255"},
    bad_case{"element_not_a_number", {"McommandLong", "1,x", "2", "0"}, "'x' is not a whole number"},
    bad_case{"list_and_size_disagree", {"Mcommand", "1,2,3", "1", "1"}, "SIZEOUT is 1 but COMMAND has 3 elements"},
    bad_case{"size_without_list", {"Mcommand", "", "121", "0"}, "SIZEOUT is 121 but COMMAND has 0 elements"},
    bad_case{"negative_size", {"McommandLong", "", "-1", "0"}, "SIZEOUT is -1"},
    bad_case{"empty_item_inside", {"Mcommand", "1,,2", "3", "0"}, "item 2 of '1,,2' is empty"},
    bad_case{"empty_item_at_end", {"Mcommand", "1,2,", "3", "0"}, "item 3 of '1,2,' is empty"},
    bad_case{"empty_item_at_start", {"McommandLong", ",1", "2", "0"}, "item 1 of ',1' is empty"},
    bad_case{"blank_item", {"Mcommand", "1, ,2", "3", "0"}, "item 2 of '1, ,2' is empty"},
    bad_case{"scan_argument", {"scan", "extra"}, "scan takes no arguments"},
    bad_case{"init_one_value", {"scan", "--init", "1"}, "--init needs 2 values"},
    bad_case{"init_not_a_number", {"scan", "--init", "1", "y"}, "--init VALUE2: 'y' is not a whole number"},
    bad_case{"info_without_address", {"info"}, "info takes 1 argument, ADDRESS, got 0"},
    bad_case{"info_two_addresses", {"info", "1", "2"}, "info takes 1 argument"},
    bad_case{"watch_address_not_a_number", {"watch", "q4"}, "ADDRESS: 'q4' is not a whole number"},
    bad_case{"watch_count_missing", {"watch", "2", "--count"}, "--count"},
    bad_case{"watch_count_zero", {"watch", "2", "--count", "0"}, "--count: '0' is out of range 1..1000000000"},
    bad_case{"watch_interval_too_short", {"watch", "--interval", "5"}, "--interval: '5' is out of range 10..3600000"},
    bad_case{"watch_unknown_option", {"watch", "2", "--bogus"}, "unknown option --bogus"},
    bad_case{"scan_has_no_count", {"scan", "--count", "2"}, "unknown option --count"},
    bad_case{"batch_without_file", {"batch"}, "batch takes 1 argument"},
    bad_case{"help_for_nothing", {"help", "NoSuchCall"}, "unknown command 'NoSuchCall'"},
    bad_case{"sim_without_command", {"sim"}, "sim needs a COMMAND"},
    bad_case{"sim_only_json", {"sim", "--json"}, "sim needs a COMMAND"},
    bad_case{"sim_blank_command", {"sim", " ", ""}, "sim needs a COMMAND"},
    bad_case{"sim_misspelt_option", {"sim", "--jsno", "state"}, "sim: unknown option --jsno"},
    bad_case{"sim_line_break", {"sim", "move 1 5\nremove 1"}, "sim: COMMAND is one line"},
    bad_case{"sim_option_word_as_command", {"sim", "--", "--bus"}, "sim: unknown command '--bus'"},
    bad_case{"sim_unknown_command", {"sim", "frobnicate"},
             "sim: unknown command 'frobnicate' (kobctl sim --help lists the commands)"},
    bad_case{"sim_misspelt_command", {"sim", "mvoe", "1", "5"}, "sim: unknown command 'mvoe' (did you mean move?)"},
    bad_case{"sim_words_missing", {"sim", "move"}, "sim: move needs ADDRESS [CHANNEL] POSITION: 2 words are missing"},
    bad_case{"sim_words_extra", {"sim", "remove", "3", "4"}, "sim: remove takes ADDRESS, got 2 words"},
    bad_case{"sim_misspelt_fault", {"sim", "fault", "delya", "28:5"}, "(did you mean delay?)"},
    bad_case{"sim_misspelt_json", {"sim", "--jsn", "state"}, "sim: unknown option --jsn (did you mean --json?)"},
    bad_case{"misspelt_json", {"--jsn", "scan"}, "unknown option --jsn (did you mean --json?)"},
    bad_case{"misspelt_view_option", {"watch", "2", "--intreval", "50"}, "unknown option --intreval (did you mean --interval?)"},
    bad_case{"misspelt_json_after_a_call", {"Q4GetPosition", "1", "--jsno"}, "unknown option --jsno (did you mean --json?)"},
    bad_case{"watch_csv_and_json", {"watch", "--csv", "--json"}, "--csv and --json do not go together"},
    bad_case{"settings_without_action", {"settings"}, "settings needs save, diff or restore, and a FILE"},
    bad_case{"settings_misspelt_action", {"settings", "restroe", "x.bus"}, "unknown action 'restroe' (did you mean restore?)"},
    bad_case{"settings_without_file", {"settings", "save"}, "settings save takes 1 argument, FILE, got 0"},
    bad_case{"settings_two_files", {"settings", "diff", "a.bus", "b.bus"}, "settings diff takes 1 argument, FILE, got 2"},
    bad_case{"settings_diff_from_stdin", {"settings", "diff", "-"}, "- (standard output) is for settings save"},
    bad_case{"settings_save_to_stdout_as_json", {"--json", "settings", "save", "-"},
             "the file goes to standard output, so the result cannot go there as JSON"},
    bad_case{"settings_dry_run_saves_nothing", {"settings", "save", "x.bus", "--dry-run"}, "settings save takes no --dry-run"},
    bad_case{"settings_diff_positions", {"settings", "diff", "x.bus", "--positions"}, "settings diff takes no --positions"},
    bad_case{"settings_save_force", {"settings", "save", "x.bus", "--force"}, "settings save takes no --force"},
    bad_case{"sim_carriage_return", {"sim", "state\r"}, "sim: COMMAND is one line"},
    bad_case{"log_without_action", {"log"}, "log needs show or stats, and a LOG file"},
    bad_case{"log_misspelt_action", {"log", "stat", "a.log"}, "log: unknown action 'stat' (did you mean stats?)"},
    bad_case{"log_without_file", {"log", "show"}, "log show needs a LOG file (- for standard input)"},
    bad_case{"log_filter_but_no_file", {"log", "stats", "--call", "Q4GetPosition"}, "log stats needs a LOG file"},
    bad_case{"log_stdin_twice", {"log", "show", "-", "-"}, "- (standard input) can be read once"},
    bad_case{"log_misspelt_export", {"log", "show", "--call", "Q4GetPositon", "a.log"},
             "log show: --call: no export is named 'Q4GetPositon' (did you mean Q4GetPosition?)"},
    bad_case{"log_call_without_name", {"log", "show", "a.log", "--call"}, "--call"},
    bad_case{"log_device_not_a_number", {"log", "show", "--device", "q4", "a.log"},
             "log show: --device: 'q4' is not a whole number"},
    bad_case{"log_status_out_of_range", {"log", "stats", "--status", "4294967296", "a.log"},
             "log stats: --status: '4294967296' is out of range"},
    bad_case{"log_csv_and_json", {"--json", "log", "show", "--csv", "a.log"}, "--csv and --json do not go together"},
    bad_case{"log_stats_as_csv", {"log", "stats", "--csv", "a.log"}, "log stats takes no --csv"},
    bad_case{"log_misspelt_option", {"log", "show", "--faild", "a.log"}, "unknown option --faild (did you mean --failed?)"},
    bad_case{"log_takes_no_init", {"log", "show", "--init", "1", "0", "a.log"}, "unknown option --init"}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

// A failed parse still fills in json, command and usage, so that whoever reports the error knows
// the output form asked for and the command meant.
TEST(BadArguments, JsonIsSeenEvenWhenParsingFails)
{
    kobctl::parsed p = parse_command_line({"--json", "Q4GetPosition"});
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(p.req.json);
    EXPECT_EQ(p.command, "Q4GetPosition");
    // usage is "kobctl " and the export's usage line, with two blanks before the arrow.
    EXPECT_EQ(p.usage, "kobctl Q4GetPosition DEVICE  -> position");
    p = parse_command_line({"NoSuch", "--json"});
    // --json counts even behind a command that does not exist, so the search for it must not end
    // at the first error.
    EXPECT_TRUE(p.req.json);
    // After "--" it is an argument.
    p = parse_command_line({"Q4GetPosition", "--", "--json"});
    EXPECT_FALSE(p.req.json);
}

// ---- Names from the export list ----------------------------------------------

TEST(Names, UsageLinesComeFromTheExportList)
{
    // Name, then arguments in capitals, then two blanks, an arrow and the results if the export
    // has any. The result of export_named is dereferenced at once, so the names used here must be
    // in the export list.
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("NQ7SetPosition")), "NQ7SetPosition DEVICE CHANNEL POSITION");
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("GetAllDeviceInfo")),
              "GetAllDeviceInfo DEVICE  -> info1, info2, info3, info4, info5, info6, info7, info8");
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("SetBaudRate")), "SetBaudRate BAUD_RATE");
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("Mcommand")), "Mcommand COMMAND SIZEOUT SIZEIN  -> reply");
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("GetLastErrorText")), "GetLastErrorText  -> text");
    EXPECT_EQ(kobctl::usage_line(*kob::export_named("P6SetInitialOutput")), "P6SetInitialOutput DEVICE INITIAL_OUTPUT");
}

TEST(Names, HelpListsEveryExportAndEveryExitCode)
{
    std::string help = kobctl::help_text();
    // Goes through the export list itself, so a new export is covered without a change here. The
    // line break and two blanks in front tie the match to the start of a help line.
    for (const kob::export_row &r : kob::export_rows)
        EXPECT_NE(help.find("\n  " + kobctl::usage_line(r)), std::string::npos) << r.name;
    // Unlike the exports, the views are spelled out by hand. The blank after "scan" and "watch"
    // keeps a longer word from matching.
    for (const char *view : {"\n  scan ", "\n  info ADDRESS", "\n  watch ", "\n  batch FILE", "\n  sim COMMAND..."})
        EXPECT_NE(help.find(view), std::string::npos) << view;
    // The two blanks on each side of the code tie it to a line of its own, so a digit somewhere
    // else in the help does not count.
    for (int code = 0; code <= 4; code++)
        EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << "exit code " << code;
}

// Collects the exports that is_question accepts, then checks which return values exchange_failed
// takes for failures.
TEST(Names, TheFiveQuestions)
{
    std::vector<std::string> questions;
    for (const kob::export_row &r : kob::export_rows)
        if (kobctl::is_question(r))
            questions.push_back(r.name);
    // The order is that of the export list, so moving one of these rows there changes the result
    // as much as adding a question does.
    EXPECT_EQ(questions, (std::vector<std::string>{"IsInitialized", "GetCommPort", "IsAnalog",
                                                   "GetNumberOfDevices", "GetBusyStatus"}));
    for (int32_t failure : {258, 128, -1, 1000100})
        EXPECT_TRUE(kobctl::exchange_failed(failure)) << failure;
    // No single limit could separate the two lists: 128 and 258 are failures, while 254 between
    // them and 4711 above them are answers. 1000101 is an answer right beside the failure 1000100.
    for (int32_t answer : {0, 1, 5, 99, 254, 4711, 1000101})
        EXPECT_FALSE(kobctl::exchange_failed(answer)) << answer;
}

TEST(Names, ExportNamesInAnyCaseAndTheClosestOne)
{
    EXPECT_STREQ(kobctl::export_by_name("nq7getcmr")->name, "NQ7GetCMR");
    // Only case is forgiven. One letter too many gives a null pointer, not the nearest name.
    EXPECT_EQ(kobctl::export_by_name("NQ7GetCMRs"), nullptr);
    // The suggestion comes back in the spelling of the export list, although the word was typed in
    // small letters and lacks its last one.
    EXPECT_EQ(kobctl::closest_command("getnumberofdevice"), "GetNumberOfDevices");
    // Views are candidates as well as exports, and two swapped letters are close enough.
    EXPECT_EQ(kobctl::closest_command("sacn"), "scan");
    // An empty string means that no name is near enough to suggest.
    EXPECT_EQ(kobctl::closest_command("completely-different"), "");
}

// ---- Batch lines ---------------------------------------------------------------

struct split_case {
    const char *name;
    const char *line;
    bool ok;
    // Compared only when ok is true. For a line that fails, the words split so far are not
    // checked.
    words expected;
};

class SplitWords : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitWords, BlanksSeparateQuotesGroup)
{
    const split_case &c = GetParam();
    words w;
    std::string why;
    // The result must match ok in both directions, and why is printed if it does not. A refused
    // line must also say that something is "not closed".
    EXPECT_EQ(kobctl::split_words(c.line, w, &why), c.ok) << why;
    if (c.ok)
        EXPECT_EQ(w, c.expected);
    else
        EXPECT_NE(why.find("not closed"), std::string::npos);
}

// Quotes group but do not end a word, and they are dropped: the line a"b c"d is the single word
// "ab cd". A pair with nothing inside still makes a word, which Mcommand needs for an empty list.
// Inside quotes, a backslash before a quote keeps that quote. The carriage return at the end of a
// line counts as a blank, so it does not stick to the last word. A line of blanks is valid and has
// no words.
INSTANTIATE_TEST_SUITE_P(Rows, SplitWords, ::testing::Values(
    split_case{"plain", "Q4GetPosition 2", true, {"Q4GetPosition", "2"}},
    split_case{"blanks_and_tabs", "  Q4SetPosition\t1   -5  \r", true, {"Q4SetPosition", "1", "-5"}},
    split_case{"empty_word", "Mcommand \"\" 0 4", true, {"Mcommand", "", "0", "4"}},
    split_case{"quoted_list", "Mcommand \"1 2\" 2 2", true, {"Mcommand", "1 2", "2", "2"}},
    split_case{"quote_inside_word", "a\"b c\"d", true, {"ab cd"}},
    split_case{"escaped_quote", "x \"say \\\"hi\\\"\"", true, {"x", "say \"hi\""}},
    split_case{"nothing", "   ", true, {}},
    split_case{"unclosed", "Q4SetPosition 1 \"5", false, {}}),
    [](const ::testing::TestParamInfo<split_case> &i) { return std::string(i.param.name); });

} // namespace
