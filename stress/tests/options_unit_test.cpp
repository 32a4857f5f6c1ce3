// kobstress's command line (options.h): what each list of words sets, and
// that every bad number or name is refused by name before anything runs.
// No library, no Wine.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

using words = std::vector<std::string>;

// What one run of the parser gave. A code of -1 means the command line was accepted and the
// program should go on; 0 and 2 are exit codes, for help that was printed and for words that were
// refused.
struct parsed {
    int code;
    stress::command_line cl;
    std::string out, err;
};

// Runs the parser as main would, on a plain array of C strings. The program's own name goes in
// front because argv[0] is not an option, so the tests list only the words after it.
parsed parse(const words &w)
{
    std::vector<const char *> argv = {"kobstress"};
    // The pointers borrow the strings of w, so the loop must take them by reference: a copy made
    // for each pass would be gone before the parser reads it.
    for (const std::string &s : w)
        argv.push_back(s.c_str());
    std::ostringstream out, err;
    parsed p;
    p.code = stress::parse_command_line((int)argv.size(), argv.data(), &p.cl, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(Options, NoWordsRunEveryScenarioWithTheDefaults)
{
    parsed p = parse({});
    // ASSERT ends the test here if the words were refused, printing the parser's message, so the
    // checks below never judge fields of a command line that was not accepted.
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.what, stress::role::orchestrator);
    EXPECT_EQ(p.cl.run.procs, 8);
    EXPECT_EQ(p.cl.run.threads, 4);
    EXPECT_EQ(p.cl.run.calls, 2000);
    EXPECT_EQ(p.cl.run.server, "auto");
    EXPECT_EQ(p.cl.run.scenarios, stress::scenario_names());
    // The line above compares the result with the program's own list and would still hold if that
    // list lost a name. The fixed count catches that, and must be changed along with the list.
    EXPECT_EQ(p.cl.run.scenarios.size(), 9u);
}

TEST(Options, NumbersAsEveryProgramOfTheProjectReadsThem)
{
    // Covers both ways to give a value, as the next word and after an equals sign. Read as octal,
    // 010 would be 8. The two zeros show that seed and margin accept 0, which the process count
    // refuses.
    parsed p = parse({"--procs", "010", "--threads", "0x3", "--seed", "0", "--deadline-s=50", "--margin-ms", "0"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.run.procs, 10);   // a leading zero is still decimal
    EXPECT_EQ(p.cl.run.threads, 3);
    EXPECT_EQ(p.cl.run.seed, 0);
    EXPECT_EQ(p.cl.run.deadline_s, 50);
    EXPECT_EQ(p.cl.run.margin_ms, 0);
}

TEST(Options, TheShortFormAndWhatTheCommandLineGivesOverIt)
{
    parsed p = parse({"--short"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.run.procs, 3);
    EXPECT_EQ(p.cl.run.calls, 300);
    EXPECT_EQ(p.cl.run.kills, 1);
    // The kinds are one string here, so the search shows that "raw" occurs nowhere in it.
    EXPECT_EQ(p.cl.run.kill_server_kinds.find("raw"), std::string::npos);
    // The short form stands between two given options to show that order does not matter: 5
    // processes and 3 kills stay as given, while the calls, not given, drop to the short form's
    // 300.
    parsed q = parse({"--procs", "5", "--short", "--kills", "3"});
    ASSERT_EQ(q.code, -1) << q.err;
    EXPECT_EQ(q.cl.run.procs, 5);
    EXPECT_EQ(q.cl.run.kills, 3);
    EXPECT_EQ(q.cl.run.calls, 300);
}

TEST(Options, LateRowsAndTheSixtyFourBitClient)
{
    parsed p = parse({});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.run.late_load_ms, (std::vector<long>{3500, 10000}));
    EXPECT_EQ(p.cl.run.in_call_ms, (std::vector<long>{600, 3500}));
    EXPECT_EQ(p.cl.run.client64, "");
    EXPECT_EQ(parse({"--short"}).cl.run.late_load_ms, (std::vector<long>{3500}));
    // 0x1388 is 5000, so items of a list may be hex too. The short form is set as well, and its
    // own late row of 3500 must not remain beside the given ones.
    parsed q = parse({"--short", "--late-load-ms", "0x1388,20000", "--in-call-ms", "900",
                      "--client64", "Z:\\b\\win64\\bin\\kobstress.exe"});
    ASSERT_EQ(q.code, -1) << q.err;
    EXPECT_EQ(q.cl.run.late_load_ms, (std::vector<long>{5000, 20000}));   // given, not added to the defaults
    EXPECT_EQ(q.cl.run.in_call_ms, (std::vector<long>{900}));
    EXPECT_EQ(q.cl.run.client64, "Z:\\b\\win64\\bin\\kobstress.exe");
}

TEST(Options, ScenariosByNameInTheOrderGiven)
{
    parsed p = parse({"--scenarios", "replace-server,load", "--server", "sim", "--json", "out.json"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.run.scenarios, (words{"replace-server", "load"}));
    EXPECT_EQ(p.cl.run.server, "sim");
    EXPECT_EQ(p.cl.run.json_path, "out.json");
    // "all" anywhere in the list stands for the full list, in its usual order and without a second
    // "load".
    EXPECT_EQ(parse({"--scenarios", "load,all"}).cl.run.scenarios, stress::scenario_names());
    // make stress names a summary file; one given after it wins.
    EXPECT_EQ(parse({"--json", "build/stress-summary.json", "--json", "mine.json"}).cl.run.json_path, "mine.json");
}

TEST(Options, HelpNeedsNothingElse)
{
    parsed p = parse({"--help"});
    // Help is a success, with its text on the normal output rather than among the errors.
    EXPECT_EQ(p.code, 0);
    EXPECT_NE(p.out.find("--procs"), std::string::npos);
    EXPECT_NE(p.out.find("--scenarios"), std::string::npos);
}

// A command line that must be refused. The message is only a part of the expected error text, so a
// row can leave out wording it does not care about.
struct refusal {
    const char *name;
    words args;
    const char *message;
};

class Refused : public ::testing::TestWithParam<refusal> {};

TEST_P(Refused, ExitsWithTheReason)
{
    const refusal &c = GetParam();
    parsed p = parse(c.args);
    EXPECT_EQ(p.code, 2);
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
}

// Ranges are tried at their edges: 64 threads against a limit of 63, 1000 ms against a lowest of
// 1001. In a list a single bad item is enough, and the message quotes that item alone: "3500,1000"
// is refused for '1000'. The row names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Refused, ::testing::Values(
    refusal{"not_a_number", {"--procs", "abc"}, "--procs: 'abc' is not a whole number (decimal, or hex with 0x)"},
    refusal{"trailing_text", {"--calls", "100x"}, "--calls: '100x' is not a whole number"},
    refusal{"empty", {"--calls="}, "--calls"},
    refusal{"a_fraction", {"--deadline-s", "1.5"}, "--deadline-s: '1.5' is not a whole number"},
    refusal{"zero_processes", {"--procs", "0"}, "--procs: '0' is out of range 1..100"},
    refusal{"negative_calls", {"--calls", "-1"}, "--calls: '-1' is out of range 1.."},
    refusal{"beyond_32_bits", {"--calls", "99999999999999999999"}, "'99999999999999999999' is out of range 1..2147483647"},
    refusal{"too_many_threads", {"--threads", "64"}, "--threads: '64' is out of range 1..63"},
    refusal{"answered_within_the_wait_is_not_late", {"--late-ms", "1000"}, "--late-ms: '1000' is out of range 1001..60000"},
    // An owed reply never expires, however late: the bound is the run's length.
    refusal{"later_than_a_minute", {"--late-ms", "60001"}, "--late-ms: '60001' is out of range 1001..60000"},
    refusal{"a_late_row_answered_within_the_wait", {"--late-load-ms", "3500,1000"},
            "--late-load-ms: '1000' is out of range 1001..60000"},
    refusal{"a_late_row_that_is_no_number", {"--in-call-ms", "600,soon"}, "--in-call-ms: 'soon' is not a whole number"},
    refusal{"unknown_scenario", {"--scenarios", "load,lod"}, "lod not in"},
    refusal{"unknown_server", {"--server", "real"}, "real not in"},
    refusal{"unknown_option", {"--porcs", "3"}, "--porcs"},
    refusal{"an_option_twice", {"--procs", "3", "--procs", "4"}, "--procs"},
    refusal{"orchestrator_option_to_a_client", {"client", "--procs", "3"}, "--procs"},
    refusal{"client_number", {"client", "--threads", "x"}, "--threads: 'x' is not a whole number"},
    refusal{"client_mode", {"client", "--mode", "loud"}, "loud not in"},
    refusal{"client_call_kind", {"client", "--kinds", "q4,q5"}, "q5 not in"},
    refusal{"client_failure_status", {"client", "--failure-statuses", "258,x"}, "'x' is not a whole number"},
    refusal{"standin_delay", {"serve", "--delay", "24"}, "--delay: '24' is not CODE:MS"},
    refusal{"standin_delay_number", {"serve", "--delay", "24:1s"}, "--delay: 24:1s: MS: '1s' is not a whole number"}),
    [](const ::testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

// The first word picks the role, and each role has its own options: --mode belongs here, while
// --procs after "client" is refused in the rows above.
TEST(Options, AClientAsTheOrchestratorStartsIt)
{
    parsed p = parse({"client", "--mode", "load", "--parent", "4242", "--index", "3", "--threads", "4",
                      "--slot", "12", "--seed", "7", "--calls", "1000000", "--margin-ms", "1500",
                      "--q4-first", "1", "--nq7-first", "45", "--infos", "C:\\t\\infos.txt",
                      "--out", "C:\\t\\client3.json", "--failure-statuses", "258,1000100,3001",
                      "--kinds", "q4,nq7,info,text", "--sent", "C:\\t\\sent3.txt", "--voids"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.what, stress::role::client);
    const stress::client_options &c = p.cl.client;
    EXPECT_EQ(c.mode, "load");
    EXPECT_EQ(c.parent, 4242);
    EXPECT_EQ(c.index, 3);
    EXPECT_EQ(c.slot, 12);
    EXPECT_EQ(c.calls, 1000000);
    EXPECT_EQ(c.nq7_first, 45);
    EXPECT_EQ(c.out, "C:\\t\\client3.json");
    EXPECT_EQ(c.failure_statuses, (std::vector<int32_t>{258, 1000100, 3001}));
    EXPECT_EQ(c.kinds, (words{"q4", "nq7", "info", "text"}));
    EXPECT_EQ(c.sent, "C:\\t\\sent3.txt");
    EXPECT_TRUE(c.voids);
    // A switch without a value: leaving it out means false.
    EXPECT_FALSE(parse({"client"}).cl.client.voids);
    // Every kind of call, when the scenario names none.
    EXPECT_EQ(parse({"client"}).cl.client.kinds, stress::call_kinds());
}

// The delay is one word, split at the colon into a command code and milliseconds. The code may be
// hex: 0x18 is 24.
TEST(Options, TheStandInsLateCommand)
{
    parsed p = parse({"serve", "--delay", "0x18:1500", "--counts", "c.txt", "--trace", "t.txt"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cl.what, stress::role::serve);
    EXPECT_EQ(p.cl.serve.delay_code, 24);
    EXPECT_EQ(p.cl.serve.delay_ms, 1500);
    EXPECT_EQ(p.cl.serve.counts, "c.txt");
    EXPECT_EQ(p.cl.serve.trace, "t.txt");
    EXPECT_EQ(parse({"serve"}).cl.serve.delay_code, -1);   // none late
}

} // namespace
