// Options from KOBSIM_OPTIONS and the command line, and the fault rules.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kob/block.h"
#include "kob_version.h"
#include "options.h"
#include "trace.h"

using namespace kobsim;

namespace {

// Takes option text through the steps it passes on its way into the simulator, then checks the
// trace and statistics lines that come out. split_option_words turns the text of KOBSIM_OPTIONS
// into words; these go in front of the command line's words, and parse_options gets their number
// so that it knows where one source ends. It fills a sim_options and returns an outcome with a
// message. Fault rules are also tested alone, from text to rule and back. The trace tests serve
// real requests on a server that was never initialised, so most device calls there are refused
// with 3001.
TEST(SimOptions, EnvironmentWordsSplitAtBlanksAndQuotesGroup)
{
    // An empty list of words and a list holding one empty word are different results: blanks alone
    // give the first, a pair of quotes the second.
    struct row { const char *text; std::vector<std::string> words; };
    const row rows[] = {
        {"  --bus \"my bus.txt\" --fail 28:5:\"no luck\"\t--stats ",
         {"--bus", "my bus.txt", "--fail", "28:5:no luck", "--stats"}},
        {"   ", {}},
        {"\"\"", {""}},
    };
    for (const row &r : rows) {
        // The vector starts with a word in it, so the test fails if the function adds to what is
        // there instead of replacing it.
        std::vector<std::string> w = {"left over"};
        std::string error;
        EXPECT_TRUE(split_option_words(r.text, w, error)) << r.text << ": " << error;
        EXPECT_EQ(w, r.words) << r.text;
    }
}

// A quote left open would make the rest of KOBSIM_OPTIONS one word, and with
// it whatever the command line holds: refused, no words at all.
TEST(SimOptions, EnvironmentWithAnOpenQuoteIsRefused)
{
    // In the first and third text there are complete words before the open quote; they must not be
    // returned either.
    for (const char *text : {"--bus \"my bus.txt", "\"", "--trace t.txt --fail 28:5:\"no luck"}) {
        std::vector<std::string> w;
        std::string error;
        EXPECT_FALSE(split_option_words(text, w, error)) << text;
        EXPECT_TRUE(w.empty()) << text;
        // The message repeats the whole text, so the user can find the quote.
        EXPECT_NE(error.find("KOBSIM_OPTIONS has a double quote that is not closed: " + std::string(text)),
                  std::string::npos)
            << error;
    }
}

// The environment's words stand on their own: an option there never takes
// the command line's first word for its value.
TEST(SimOptions, EnvironmentOptionWithoutItsValueIsRefused)
{
    // The two lists are kept apart here because their border is what is being tested. An empty
    // message matches anything, which is how the accepted rows pass the same check.
    struct row {
        std::vector<std::string> environment, command_line;
        options_outcome outcome;
        const char *message;   // of the refusal
        const char *trace;     // the trace file taken
    };
    const row rows[] = {
        {{"--trace"}, {"--print-bus"}, OPTIONS_ERROR, "KOBSIM_OPTIONS ends in --trace without its value", ""},
        {{"--stats", "--trace"}, {"--stop"}, OPTIONS_ERROR, "KOBSIM_OPTIONS ends in --trace without its value", ""},
        {{"--bus"}, {"cmd.bus"}, OPTIONS_ERROR, "KOBSIM_OPTIONS ends in --bus without its value", ""},
        {{"--stats-file"}, {"--foreground"}, OPTIONS_ERROR, "ends in --stats-file without its value", ""},
        {{"--delay"}, {"28:100"}, OPTIONS_ERROR, "ends in --delay without its value", ""},
        {{"--no-answer"}, {"28"}, OPTIONS_ERROR, "ends in --no-answer without its value", ""},
        {{"--fail"}, {"28:5"}, OPTIONS_ERROR, "ends in --fail without its value", ""},
        {{"--control"}, {"--stop"}, OPTIONS_ERROR, "ends in --control without its value", ""},
        // Complete in the environment: the command line adds to it.
        {{"--trace", "t.txt"}, {"--print-bus"}, OPTIONS_RUN, "", "t.txt"},
        {{"--trace=t.txt"}, {"--stop"}, OPTIONS_RUN, "", "t.txt"},
        {{"--delay", "28:100", "--stats"}, {"--print-bus"}, OPTIONS_RUN, "", ""},
        {{}, {"--trace", "t.txt", "--print-bus"}, OPTIONS_RUN, "", "t.txt"},
    };
    for (const row &r : rows) {
        // Environment first, then the command line, in one vector; after this only the count
        // passed below tells them apart.
        std::vector<std::string> words = r.environment;
        words.insert(words.end(), r.command_line.begin(), r.command_line.end());
        sim_options o;
        std::string msg;
        // front and back need at least one word, which each row has in one of its two lists.
        SCOPED_TRACE(words.front() + " ... " + words.back());
        // The last argument is the number of words from the environment. Without that border,
        // `--trace` followed by `--print-bus` would look like a trace file named --print-bus.
        EXPECT_EQ(parse_options(words, o, msg, r.environment.size()), r.outcome) << msg;
        EXPECT_NE(msg.find(r.message), std::string::npos) << msg;
        EXPECT_EQ(o.trace_file, r.trace);
        if (r.outcome == OPTIONS_ERROR) {
            // Nothing of it is taken: no trace file named after an option,
            // no --stop or --print-bus done instead of what was asked.
            EXPECT_EQ(o.bus_file, "");
            EXPECT_FALSE(o.stop);
            EXPECT_FALSE(o.print_bus);
            EXPECT_TRUE(o.faults.empty());
        }
    }
}

TEST(SimOptions, CommandLineComesAfterTheEnvironment)
{
    sim_options o;
    std::string msg;
    // Environment words first, then the command line's: the later --bus wins,
    // fault rules add up.
    std::vector<std::string> words = {"--bus", "env.bus", "--no-answer", "Q4GetMode", "--bus", "cmd.bus",
                                      "--delay", "28:1500", "--fail", "6:4321:port broken", "--exit-when-idle"};
    // The first four words count as the environment's: --bus env.bus --no-answer Q4GetMode.
    ASSERT_EQ(parse_options(words, o, msg, 4), OPTIONS_RUN) << msg;
    EXPECT_EQ(o.bus_file, "cmd.bus");
    EXPECT_TRUE(o.exit_when_idle);
    EXPECT_FALSE(o.no_started);
    ASSERT_EQ(o.faults.size(), 3u);
    // The rules do not come in the order of the words: the delay is first here although
    // --no-answer was given before it. Delays come first, then missing answers, then failures.
    EXPECT_EQ(o.faults[0].kind, FAULT_DELAY);
    EXPECT_EQ(o.faults[0].code, 28);
    EXPECT_EQ(o.faults[0].delay_ms, 1500u);
    EXPECT_EQ(o.faults[1].kind, FAULT_NO_ANSWER);
    // The name Q4GetMode has been turned into its code, 24.
    EXPECT_EQ(o.faults[1].code, 24);
    EXPECT_EQ(o.faults[2].kind, FAULT_FAIL);
    EXPECT_EQ(o.faults[2].code, 6);
    EXPECT_EQ(o.faults[2].result, 4321);
    EXPECT_STREQ(o.faults[2].message, "port broken");
}

// How it answers: in one call unless told otherwise; the last --answer
// wins (the command line's over KOBSIM_OPTIONS's); anything else is refused.
TEST(SimOptions, AnswerPath)
{
    // The answer is compared only for accepted rows; in the refused ones it is a filler.
    struct row {
        std::vector<std::string> words;
        options_outcome outcome;
        answer_mode answer;
    };
    // The values are matched exactly, so `Two-Calls` is refused, although command names in fault
    // rules may be written in either case.
    const row rows[] = {
        {{}, OPTIONS_RUN, ANSWER_IN_ONE_CALL},
        {{"--answer", "two-calls"}, OPTIONS_RUN, ANSWER_IN_TWO_CALLS},
        {{"--answer=one-call"}, OPTIONS_RUN, ANSWER_IN_ONE_CALL},
        {{"--answer", "two-calls", "--answer", "one-call"}, OPTIONS_RUN, ANSWER_IN_ONE_CALL},
        {{"--answer", "one-call", "--answer", "two-calls"}, OPTIONS_RUN, ANSWER_IN_TWO_CALLS},
        {{"--answer", "2"}, OPTIONS_ERROR, ANSWER_IN_ONE_CALL},
        {{"--answer", "Two-Calls"}, OPTIONS_ERROR, ANSWER_IN_ONE_CALL},
        {{"--answer"}, OPTIONS_ERROR, ANSWER_IN_ONE_CALL},
    };
    for (const row &r : rows) {
        sim_options o;
        std::string msg;
        // The first row has no words, and back() on an empty vector is undefined, hence the
        // placeholder.
        SCOPED_TRACE(r.words.empty() ? std::string("(none)") : r.words.back());
        EXPECT_EQ(parse_options(r.words, o, msg), r.outcome) << msg;
        if (r.outcome == OPTIONS_RUN) {
            EXPECT_EQ(o.answer, r.answer);
        } else {
            // The refusal has to name the option, so that the user knows which one to correct.
            EXPECT_NE(msg.find("--answer"), std::string::npos) << msg;
        }
    }
}

TEST(SimOptions, FaultTexts)
{
    // message: the injected message of a --fail rule, or a part of the error of a refused text.
    struct row { fault_kind kind; const char *text; bool ok; int32_t code; int32_t value; const char *message; };
    // The text is split at the first two colons only, so in `0x2:7:a:b` the message is `a:b`. A
    // second colon with nothing after it gives an empty message, while no second colon gives the
    // default one. Numbers are decimal unless they start with 0x, so 010 is 10. RESULT is checked
    // by its value and not its spelling: 0, 0x0 and -0 are all refused.
    const row rows[] = {
        {FAULT_FAIL, "Q4GetPosition:-1", true, 28, -1, "injected fault"},
        {FAULT_FAIL, "0x2:7:a:b", true, 2, 7, "a:b"},
        {FAULT_FAIL, "50000:9:", true, 50000, 9, ""},
        {FAULT_FAIL, "28", false, 0, 0, ""},
        {FAULT_FAIL, "28:x", false, 0, 0, ""},
        {FAULT_DELAY, "nq7getcmr:250", true, 96, 250, ""},
        {FAULT_DELAY, "28", false, 0, 0, ""},
        {FAULT_DELAY, "28:-5", false, 0, 0, "MS: '-5' is out of range 0..600000"},
        {FAULT_DELAY, "28:0100", true, 28, 100, ""},   // a leading zero is decimal, not octal 64
        {FAULT_FAIL, "010:010", true, 10, 10, "injected fault"},
        {FAULT_DELAY, "28:600001", false, 0, 0, "--delay 28:600001: MS: '600001' is out of range 0..600000"},
        {FAULT_DELAY, "28:12ms", false, 0, 0, "--delay 28:12ms: MS: '12ms' is not a whole number (decimal, or hex with 0x)"},
        {FAULT_FAIL, "28:99999999999", false, 0, 0, "RESULT: '99999999999' is out of range -2147483648..2147483647"},
        {FAULT_NO_ANSWER, "4294967296", false, 0, 0, "command code: '4294967296' is out of range"},
        {FAULT_NO_ANSWER, "59", true, 59, 0, ""},   // unknown codes can be faulted too
        {FAULT_NO_ANSWER, "28:5", false, 0, 0, ""},
        {FAULT_NO_ANSWER, "NoSuchCall", false, 0, 0, "unknown command 'NoSuchCall' in 'NoSuchCall'"},
        // 0 is success to the library: no failure at all.
        {FAULT_FAIL, "Q4GetPosition:0", false, 0, 0, "--fail Q4GetPosition:0: RESULT 0 is success, not a failure"},
        {FAULT_FAIL, "IsInitialized:0x0:no", false, 0, 0, "RESULT 0 is success"},
        {FAULT_FAIL, "28:-0", false, 0, 0, "RESULT 0 is success"},
    };
    for (const row &r : rows) {
        fault_rule rule;
        std::string error;
        // Without a label of the caller's own, the errors begin with the option's name, such as
        // `--delay 28:12ms`.
        EXPECT_EQ(parse_fault(r.kind, r.text, nullptr, rule, &error), r.ok) << r.text << " " << error;
        if (!r.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error.find(r.message), std::string::npos) << r.text << " -> " << error;
            // A refused text gives no rule to look at, so the comparisons below are skipped.
            continue;
        }
        EXPECT_EQ(rule.code, r.code) << r.text;
        // Each kind uses its own fields: a failure has a result and a message, a delay its
        // milliseconds, and a missing answer nothing but the code.
        if (r.kind == FAULT_FAIL) {
            EXPECT_EQ(rule.result, r.value) << r.text;
            EXPECT_STREQ(rule.message, r.message) << r.text;
        }
        if (r.kind == FAULT_DELAY) {
            // The cast loses nothing: accepted delays lie between 0 and 600000.
            EXPECT_EQ(rule.delay_ms, (uint32_t)r.value);
        }
    }
}

TEST(SimOptions, ControlAndVersion)
{
    struct row { std::vector<std::string> words; options_outcome outcome; const char *control; bool json; const char *message; };
    // The words after --control are joined with single blanks into one request, so it may be given
    // quoted or not. A number such as -70 stays part of the request, while a --json at the end is
    // taken as an option.
    const row rows[] = {
        {{"--control", "move 1 1234"}, OPTIONS_RUN, "move 1 1234", false, ""},
        {{"--control", "move", "1", "1234", "--json"}, OPTIONS_RUN, "move 1 1234", true, ""},
        {{"--control", "move", "5", "2", "-70"}, OPTIONS_RUN, "move 5 2 -70", false, ""},
        {{"--control"}, OPTIONS_ERROR, "", false, "--control"},
        {{"--json"}, OPTIONS_ERROR, "", true, "--json goes with --control"},
        {{"--version"}, OPTIONS_HELP, "", false, "KOBSrv32.EXE " KOB_VERSION_TEXT " (KOB bus simulator)\n"},
    };
    for (const row &r : rows) {
        sim_options o;
        std::string msg;
        EXPECT_EQ(parse_options(r.words, o, msg), r.outcome) << r.words[0] << " " << msg;
        EXPECT_EQ(o.control, r.control);
        // The flag is expected exactly where there is a request text, so the refused rows must
        // leave it unset.
        EXPECT_EQ(o.control_given, *r.control != 0);
        // Also holds for the row where --json stands alone: the option is recorded even though the
        // words are then refused.
        EXPECT_EQ(o.json, r.json);
        EXPECT_NE(msg.find(r.message), std::string::npos) << msg;
    }
}

TEST(SimOptions, FaultRulesReadBackAsTheirOptions)
{
    struct row { fault_kind kind; const char *text; const char *shown; };
    // A rule is shown with the command's proper name, whatever case or number it was given in.
    // Code 59 has no name and stays a number, and a missing message is shown as the default, so
    // the text can be given again as an option.
    const row rows[] = {
        {FAULT_DELAY, "28:250", "--delay Q4GetPosition:250"},
        {FAULT_NO_ANSWER, "59", "--no-answer 59"},
        {FAULT_FAIL, "getcommport:4321:port broken", "--fail GetCommPort:4321:port broken"},
        {FAULT_FAIL, "50000:-9", "--fail Register:-9:injected fault"},
    };
    for (const row &r : rows) {
        fault_rule rule;
        std::string error;
        ASSERT_TRUE(parse_fault(r.kind, r.text, nullptr, rule, &error)) << error;
        EXPECT_EQ(fault_text(rule), r.shown);
    }
    fault_rule rule;
    std::string error;
    // The third argument replaces the option's name at the start of the error, so a control
    // command can report in its own words.
    EXPECT_FALSE(parse_fault(FAULT_DELAY, "28:x", "fault delay", rule, &error));
    EXPECT_EQ(error, "fault delay 28:x: MS: 'x' is not a whole number (decimal, or hex with 0x)");
    EXPECT_FALSE(parse_fault(FAULT_DELAY, "28", "fault delay", rule, &error));
    // With no colon there is no MS to judge, so the error describes the form that was expected and
    // quotes the text.
    EXPECT_EQ(error, "fault delay needs CODE:MS with MS 0..600000, not '28'");
}

TEST(SimOptions, HelpAndErrors)
{
    sim_options o;
    std::string msg;
    EXPECT_EQ(parse_options({"--help"}, o, msg), OPTIONS_HELP);
    // The help must mention each of these; an option that loses its help line fails here by name.
    for (const char *opt : {"--bus", "--trace", "--stats", "--delay", "--no-answer", "--fail", "--no-started",
                            "--exit-when-idle", "--stop", "--print-bus", "--foreground", "--answer", "--control",
                            "--json", "--version", "KOBSIM_OPTIONS", "--trace-json", "--replay", "--replay-any",
                            "--replay-speed"})
        EXPECT_NE(msg.find(opt), std::string::npos) << opt;
    // Each parse gets fresh options, so nothing set by an earlier one can carry over.
    sim_options o2;
    EXPECT_EQ(parse_options({"--frobnicate"}, o2, msg), OPTIONS_ERROR);
    EXPECT_NE(msg.find("frobnicate"), std::string::npos) << msg;
    sim_options o3;
    // A failure rule needs a result after the code, so the name alone is refused.
    EXPECT_EQ(parse_options({"--fail", "Q4GetMode"}, o3, msg), OPTIONS_ERROR);
    sim_options o4;
    EXPECT_EQ(parse_options({}, o4, msg), OPTIONS_RUN);
    EXPECT_TRUE(o4.faults.empty());
}

TEST(SimOptions, ReplayAndTheJsonTrace)
{
    struct row {
        std::vector<std::string> words;
        const char *error;   // nullptr: taken
        // Rows that leave this out have 0, which means that all their words come from the command
        // line.
        size_t environment_words = 0;   // the first words come from KOBSIM_OPTIONS
    };
    // The same refusal appears with and without words from the environment. Only the first kind
    // adds what KOBSIM_OPTIONS gives, and there it repeats all of its words, not just the one that
    // is in the way.
    const row rows[] = {
        {{"--replay", "field.log"}, nullptr},
        // A --bus a user keeps in the environment for the simulator: the
        // refusal says where it came from.
        {{"--bus", "rig.bus", "--trace", "t.txt", "--replay", "field.log"},
         "--replay answers from its log: --bus does not go with it (KOBSIM_OPTIONS gives: --bus rig.bus --trace t.txt)",
         4},
        {{"--replay-any"}, "--replay-any goes with --replay (KOBSIM_OPTIONS gives: --replay-any)", 1},
        {{"--replay", "field.log", "--replay-any", "--replay-speed", "fast"}, nullptr},
        {{"--replay", "field.log", "--replay-speed", "slow"}, "--replay-speed: slow not in {recorded,fast}"},
        {{"--replay-any"}, "--replay-any goes with --replay"},
        {{"--replay-speed", "fast"}, "--replay-speed goes with --replay"},
        {{"--replay", "field.log", "--bus", "rig.bus"}, "--replay answers from its log: --bus does not go with it"},
        {{"--replay", "field.log", "--fail", "28:7"}, "--replay answers from its log: a fault rule does not go with it"},
        {{"--trace-json", "t.json", "--trace", "t.txt"}, nullptr},
    };
    for (const row &r : rows) {
        sim_options o;
        std::string msg;
        options_outcome got = parse_options(r.words, o, msg, r.environment_words);
        EXPECT_EQ(got, r.error ? OPTIONS_ERROR : OPTIONS_RUN) << r.words[0] << ": " << msg;
        if (r.error) {
            // Compared in full, not searched for, so an added or missing note about the
            // environment fails. Only the first line counts; if there is no newline, substr takes
            // the whole message.
            EXPECT_EQ(msg.substr(0, msg.find('\n')), r.error);
        }
    }
    sim_options o;
    std::string msg;
    // The lone dash after --trace-json is a value, not an option, and is kept as it was given.
    ASSERT_EQ(parse_options({"--replay", "f.log", "--replay-speed", "fast", "--replay-any", "--trace-json", "-"}, o, msg),
              OPTIONS_RUN);
    EXPECT_EQ(o.replay_file, "f.log");
    EXPECT_TRUE(o.replay_fast);
    EXPECT_TRUE(o.replay_any);
    EXPECT_EQ(o.trace_json_file, "-");
    sim_options d;
    ASSERT_EQ(parse_options({"--replay", "f.log"}, d, msg), OPTIONS_RUN);
    EXPECT_FALSE(d.replay_fast) << "the recorded speed by default";
}

TEST(SimTrace, LineCarriesRequestResultReplyAndMessage)
{
    static server s;
    server_load(s, default_bus_setup(), 0);
    uint8_t block[1024] = {};
    // The words lie at offsets 0, 4 and 8: the code, then two arguments. Q4GetPosition sends only
    // one, so the 3 at offset 8 must not appear in the trace.
    kob_block_set_word(block, 0, 28);
    kob_block_set_word(block, 4, 9);
    kob_block_set_word(block, 8, 3);
    exchange e;
    action a = serve_request(s, block, 0, nullptr, 0, e);
    // No rules were passed, so the delay is put into the action by hand; the trace takes its fault
    // note from there.
    a.delay_ms = 20;
    char line[TRACE_LINE_MAX];
    // The time is in nanoseconds and shown as seconds with six decimals, cut and not filled up
    // with the rest: 3500123456 becomes 3.500123.
    format_trace_line(line, sizeof line, 3500123456LL, block, e, a);
    EXPECT_STREQ(line, "3.500123 client=- Q4GetPosition(28) req=9 result=3001 reply=0 "
                       "msg=\"bus not initialised: call InitializeKOB first (Q4GetPosition)\" fault=delay:20\n");
    kob_block_set_word(block, 0, 50000);
    kob_block_set_word(block, 4, 0x10000000);
    // Nine characters and the closing NUL. The quotes and the newline inside test the escaping:
    // written raw, the newline would break the trace line in two.
    memcpy(block + 8, "my \"app\"\n", 10);
    a = serve_request(s, block, 0, nullptr, 0, e);
    format_trace_line(line, sizeof line, 0, block, e, a);
    EXPECT_STREQ(line, "0.000000 client=0x10000000 Register(50000) caption=\"my \\\"app\\\"\\x0a\" result=0 reply= msg=\"\"\n");
    // A short buffer still ends in a newline and a NUL.
    char small[16];
    // Of the 16 bytes one goes to the NUL, so the returned length is 15 and the newline is the
    // last character at index 14.
    size_t n = format_trace_line(small, sizeof small, 0, block, e, a);
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(small[14], '\n');
}

// The trace shows only the words a call sent: what else the block holds at 4
// and 8 is left from an earlier request.
TEST(SimTrace, RequestShowsOnlyTheWordsTheCallSent)
{
    static server s;
    // Loaded but not initialised, and shared by all rows. Calls that need the bus therefore show
    // 3001, while IsInitialized and CloseKOB still succeed.
    server_load(s, default_bus_setup(), 0);
    struct row { int32_t code; const char *shown; };
    // Rows for calls with no argument, one and two, in which `req=` shows just as many. For the
    // unknown code 59 both words are shown, as the number it takes is not known.
    const row rows[] = {
        {3, " IsInitialized(3) req= result=0 "},
        {12, " CloseKOB(12) req= result=0 "},
        {20, " Q4SetStrobe(20) req= result=3001 "},
        {7, " GetDeviceInfo(7) req=1111 result=3001 "},
        {9, " SetBaudRate(9) req=1111 result=3001 "},
        {86, " NQ7GetPosition(86) req=1111 result=3001 "},
        {29, " Q4SetPosition(29) req=1111,2222 result=3001 "},
        {2, " InitializeKOB(2) req=1111,2222 result=3004 "},
        {13, " Mcommand(13) req=1111,2222 bytes="},
        {59, " unknown(59) req=1111,2222 result=3005 "},
        {50001, " Unregister(50001) result=0 "},
    };
    for (const row &r : rows) {
        // The block is rebuilt for each row with 1111 and 2222 in place, so a word the call did
        // not send would be visible if it were printed.
        uint8_t block[1024] = {};
        kob_block_set_word(block, 0, r.code);
        kob_block_set_word(block, 4, 1111);
        kob_block_set_word(block, 8, 2222);
        exchange e;
        action a = serve_request(s, block, 0, nullptr, 0, e);
        char line[TRACE_LINE_MAX];
        format_trace_line(line, sizeof line, 0, block, e, a);
        // The blanks at both ends of the expected piece make it match whole fields: `req=1111 `
        // does not match `req=1111,2222`.
        EXPECT_NE(strstr(line, r.shown), nullptr) << line;
    }
}

TEST(SimTrace, StatsMeanMedianAndMax)
{
    // Room for four samples, one fewer than the exchanges below, to test what happens when the
    // array is full.
    uint32_t samples[4];
    handling_stats s{0, 0, 0, samples, 4};
    // The count, sum and maximum include the fifth value: 11100 / 5 is 2220, and the maximum is
    // 10000. The median knows only the four kept values; sorted they are 100, 200, 300 and 500,
    // and of the two in the middle the upper one, 300, is taken.
    for (uint64_t ns : {500, 100, 300, 200, 10000}) stats_add(s, ns);   // the fifth is past the samples kept
    char line[128];
    format_stats(line, sizeof line, s);
    EXPECT_STREQ(line, "kobsim stats: exchanges=5 mean_ns=2220 median_ns=300 max_ns=10000\n");
}

}  // namespace
