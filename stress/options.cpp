// kobstress's command line (options.h).
#include "options.h"

#include <stdint.h>

#include <CLI/CLI.hpp>

#include "cli_number.h"

namespace stress {

using kobsupport::whole_in;

// Starts from the defaults of settings, so a field not assigned here keeps its full-run value:
// first_loaders stays 8 and in_call_ms stays {600, 3500}. parse_command_line then lays the options
// that were given on top.
settings short_settings()
{
    settings s;
    s.procs = 3;
    s.threads = 2;
    s.calls = 300;
    s.late_calls = 200;
    s.cycles = 5;
    s.cycle_procs = 1;
    s.kills = 1;
    s.probes = 2;
    s.kill_after_ms = 300;
    s.kill_server_kinds = "q4,nq7,info,text";
    // One value means one late-answers-under-load row instead of the default two.
    s.late_load_ms = {3500};
    return s;
}

// Serves as the default run list and as the accepted values of --scenarios. A name added here also
// needs an entry in the orchestrator's SCENARIOS table, because run_orchestrator returns 2 before
// running anything when one has no runner.
const std::vector<std::string> &scenario_names()
{
    static const std::vector<std::string> names = {
        "load", "kill-lock-holder", "kill-client-in-call", "kill-server", "late-answer-probe",
        "late-answers-under-load", "load-unload-cycles", "concurrent-first-loads", "replace-server"};
    return names;
}

// Both the default of client_options::kinds and the list --kinds is checked against. The
// function-local static is built on first use, so the default member initialiser can call this at
// any time.
const std::vector<std::string> &call_kinds()
{
    static const std::vector<std::string> kinds = {"q4", "nq7", "info", "text", "raw"};
    return kinds;
}

namespace {

// The orchestrator's numbers: option, field, range, help.
struct number_option {
    const char *name;
    // A pointer to member lets one table row both bind the option to a settings object and later
    // copy the same field into another.
    long settings::*field;
    int64_t lo, hi;
    const char *help;
};

// Adding a row is enough to add a numeric option, since parse_command_line loops over the table.
// late_calls and kill_after_ms have no row, so only the defaults or --short set them.
const number_option NUMBER_OPTIONS[] = {
    {"--procs", &settings::procs, 1, 100, "Client processes of the load"},
    {"--threads", &settings::threads, 1, 63, "Threads per client process"},
    {"--calls", &settings::calls, 1, INT32_MAX, "Library calls per thread"},
    {"--seed", &settings::seed, 0, INT32_MAX, "Seed of the late answers' places in the load"},
    {"--kills", &settings::kills, 1, 100, "Holders killed in the two kill scenarios"},
    {"--cycles", &settings::cycles, 1, 100000, "Load/unload cycles per cycling client"},
    {"--cycle-procs", &settings::cycle_procs, 1, 100, "Cycling client processes"},
    // Late: after the 1000 ms acknowledge wait.
    {"--late-ms", &settings::late_ms, 1001, 60000,
     "How late the server answers Q4GetMode in late-answer-probe (after the 1000 ms acknowledge wait; "
     "above 1500 the call made next may find the reply still owed and not be sent)"},
    {"--late-per-client", &settings::late_per_client, 1, 1000,
     "Late-answered calls per client under load"},
    {"--probes", &settings::probes, 1, 1000, "Late answers of late-answer-probe"},
    {"--first-loaders", &settings::first_loaders, 1, 64,
     "Processes loading the library at once in concurrent-first-loads"},
    {"--margin-ms", &settings::margin_ms, 0, 600000,
     "Milliseconds a call may take beyond its lock and acknowledge time-outs"},
    {"--deadline-s", &settings::deadline_s, 1, 86400,
     "Seconds per scenario before its clients are told to stop (killed 30 s later)"},
};

// Binds each option straight to its field in o, so an option left out keeps the default from
// client_options. The names must match those that client_cmd and the scenarios write into a
// client's command line.
void add_client_options(CLI::App *c, client_options &o)
{
    c->add_option("--mode", o.mode)
        ->check(CLI::IsMember({"init", "load", "cycle", "probe", "hold", "hold-in-call"}));
    c->add_option("--parent", o.parent)->transform(whole_in(0, INT32_MAX));
    c->add_option("--dll", o.dll);
    c->add_option("--index", o.index)->transform(whole_in(0, 100000));
    c->add_option("--threads", o.threads)->transform(whole_in(1, 63));
    c->add_option("--slot", o.slot)->transform(whole_in(0, 1000));
    c->add_option("--late", o.late)->transform(whole_in(0, 1000));
    c->add_option("--pace-ms", o.pace_ms)->transform(whole_in(0, 10000));
    c->add_option("--seed", o.seed)->transform(whole_in(0, INT32_MAX));
    c->add_option("--calls", o.calls)->transform(whole_in(1, INT32_MAX));
    c->add_option("--q4-first", o.q4_first)->transform(whole_in(1, 255));
    c->add_option("--nq7-first", o.nq7_first)->transform(whole_in(1, 255));
    c->add_option("--margin-ms", o.margin_ms)->transform(whole_in(0, 600000));
    c->add_option("--kinds", o.kinds)->delimiter(',')->check(CLI::IsMember(call_kinds()));
    // Each element is converted on its own after the split: "258,1000100" gives the two statuses
    // 258 and 1000100.
    c->add_option("--failure-statuses", o.failure_statuses)->delimiter(',')->transform(kobsupport::whole32());
    c->add_option("--infos", o.infos);
    c->add_option("--out", o.out);
    c->add_option("--release", o.release);
    c->add_option("--gate", o.gate);
    c->add_option("--held", o.held);
    c->add_option("--sent", o.sent);
    c->add_flag("--voids", o.voids);
    c->add_option("--cycles", o.cycles)->transform(whole_in(1, 100000));
    c->add_option("--probes", o.probes)->transform(whole_in(1, 1000));
    c->add_option("--settle-ms", o.settle_ms)->transform(whole_in(0, 60000));
}

// --delay fills two fields from one word, so its text goes into the caller's string, which must
// outlive the parse. parse_command_line splits it afterwards.
void add_standin_options(CLI::App *s, standin_options &o, std::string &delay)
{
    s->add_option("--infos", o.infos);
    s->add_option("--counts", o.counts);
    s->add_option("--trace", o.trace);
    s->add_option("--delay", delay, "CODE:MS: answer the command code MS milliseconds late")
        ->transform(CLI::Validator(
            [](std::string &text) -> std::string {
                // The split is at the first colon, so "70:1300" gives CODE "70" and MS "1300". The
                // validator reports a refusal by returning a message; an empty return accepts the
                // text.
                size_t colon = text.find(':');
                if (colon == std::string::npos)
                    return "'" + text + "' is not CODE:MS (two whole numbers)";
                const std::string code_text = text.substr(0, colon), ms_text = text.substr(colon + 1);
                int64_t code = 0, ms = 0;
                // The range starts at 0, which keeps the default delay_code of -1 distinct from a
                // code that was given.
                kobsupport::number_error e = kobsupport::parse_integer(code_text, 0, INT32_MAX, code);
                if (e != kobsupport::number_error::none)
                    return text + ": CODE: " + kobsupport::describe(e, code_text, 0, INT32_MAX);
                e = kobsupport::parse_integer(ms_text, 0, 600000, ms);
                if (e != kobsupport::number_error::none)
                    return text + ": MS: " + kobsupport::describe(e, ms_text, 0, 600000);
                // Writes the parsed numbers back as plain decimal, so the std::stol calls after
                // the parse get digits that fit a 32-bit long.
                text = std::to_string(code) + ":" + std::to_string(ms);
                return std::string();
            },
            "CODE:MS"));
}

} // namespace

// Parses into scratch objects first and assigns *cl only on success, so the caller's object is
// untouched when an exit code is returned.
int parse_command_line(int argc, const char *const *argv, command_line *cl, std::ostream &out,
                       std::ostream &err)
{
    CLI::App app{"kobstress: stress and fault runs of the library under many client processes "
                 "and threads, every reply checked; one summary row per scenario"};
    app.name("kobstress");
    // Holds only what was typed. The base it is laid over is not known until the whole line is
    // parsed, because --short may stand anywhere in it.
    settings given;
    std::vector<std::pair<CLI::Option *, const number_option *>> numbers;
    // Iterates by reference because the address of each row is kept for the copy after the parse.
    // The default shown in the help is the full run's, even with --short.
    for (const number_option &n : NUMBER_OPTIONS)
        numbers.push_back({app.add_option(n.name, given.*n.field, n.help)
                               ->transform(whole_in(n.lo, n.hi))
                               ->default_str(std::to_string(settings().*n.field)),
                           &n});
    // Lists of how late: one row each.
    struct list_option {
        const char *name;
        std::vector<long> settings::*field;
        int64_t lo;
        const char *help;
    };
    const list_option LIST_OPTIONS[] = {
        {"--late-load-ms", &settings::late_load_ms, 1001,
         "How late the server answers Q4GetMode in late-answers-under-load, one row each (comma-separated)"},
        {"--in-call-ms", &settings::in_call_ms, 1,
         "How late the server answers the call a client is killed in, one kill-client-in-call row each"},
    };
    std::vector<std::pair<CLI::Option *, const list_option *>> lists;
    const settings defaults_of;
    for (const list_option &l : LIST_OPTIONS) {
        std::string defaults;
        // Joins the defaults with commas, as the user would type them: {3500, 10000} becomes
        // "3500,10000".
        for (long v : defaults_of.*l.field)
            defaults += (defaults.empty() ? "" : ",") + std::to_string(v);
        lists.push_back({app.add_option(l.name, given.*l.field, l.help)
                             ->delimiter(',')
                             ->transform(whole_in(l.lo, 60000))
                             ->default_str(defaults),
                         &l});
    }
    // Only the text is taken here; run_orchestrator checks that the program exists.
    std::string client64;
    app.add_option("--client64", client64,
                   "The 64-bit kobstress.exe, with KOBDrv64.dll beside it: every other client process is "
                   "64-bit (default: 32-bit clients only)");
    bool short_form = false;
    app.add_flag("--short", short_form, "The short form that make test runs");
    std::vector<std::string> all = scenario_names();
    all.push_back("all");
    std::vector<std::string> scenarios;
    app.add_option("--scenarios", scenarios, "Scenarios to run, comma-separated (default all)")
        ->delimiter(',')
        ->check(CLI::IsMember(all));
    // "auto" is passed on as it is, and run_orchestrator settles it by looking for the server
    // program.
    std::string server = "auto";
    app.add_option("--server", server,
                   "The server: the simulator KOBSrv32.EXE beside kobstress (sim), the stand-in "
                   "built into kobstress (standin), or the simulator when it is there (auto)")
        ->check(CLI::IsMember({"auto", "sim", "standin"}))
        ->capture_default_str();
    std::string json_path;
    app.add_option("--json", json_path, "Also write the summary to FILE as JSON (the last one given)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // The roles the orchestrator starts; not meant to be called by hand.
    command_line parsed;
    CLI::App *client = app.add_subcommand("client", "A client process of a scenario");
    // An empty group name keeps the subcommand out of the help while it still parses.
    client->group("");
    add_client_options(client, parsed.client);
    CLI::App *serve = app.add_subcommand("serve", "The stand-in server");
    serve->group("");
    std::string delay;
    add_standin_options(serve, parsed.serve, delay);

    // CLI11 reports a help request by exception too, with exit code 0. Its various error codes are
    // all folded into 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e, out, err) == 0 ? 0 : 2;
    }
    if (*client) {
        parsed.what = role::client;
    } else if (*serve) {
        parsed.what = role::serve;
        if (!delay.empty()) {
            // The validator has already run on a non-empty delay, so the colon is there and both
            // parts are numbers. Without --delay the fields stay at -1 and 0.
            size_t colon = delay.find(':');
            parsed.serve.delay_code = std::stol(delay.substr(0, colon));
            parsed.serve.delay_ms = std::stol(delay.substr(colon + 1));
        }
    } else {
        // Base first, then the given options: "--short --calls 50" yields 3 processes, 2 threads
        // and 50 calls.
        settings s = short_form ? short_settings() : settings();
        // Tests whether the option was present rather than whether its value differs from the
        // default; otherwise "--short --procs 8" would lose its 8 and run with 3.
        for (const auto &n : numbers)
            if (n.first->count())
                s.*(n.second->field) = given.*(n.second->field);
        for (const auto &l : lists)
            if (l.first->count())
                s.*(l.second->field) = given.*(l.second->field);
        // These three need no presence test, because short_settings leaves them at the same
        // defaults as the local strings.
        s.server = server;
        s.client64 = client64;
        s.json_path = json_path;
        // An empty list or "all" anywhere in it selects every scenario, so "load,all" runs the
        // full list once. Other lists are kept as typed, and run_orchestrator follows their order
        // and repeats.
        bool every = scenarios.empty();
        for (const std::string &name : scenarios)
            every = every || name == "all";
        s.scenarios = every ? scenario_names() : scenarios;
        parsed.run = s;
    }
    *cl = parsed;
    // Exit codes are 0 or 2, so a negative value tells main to go on and run the role in cl->what.
    return -1;
}

} // namespace stress
