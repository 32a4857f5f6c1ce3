// kobbench: what the library adds to the exchange the operating system
// already makes. Every figure is measured in the same run as its floor, the
// bare exchange with raw Win32 calls against the same server, because
// absolute times under Wine are noisy and its waits cost far more than on
// Windows.
//
//   kobbench run [--out FILE] [--figures FILE] [--server PROGRAM] [--quick] ...
//   kobbench count [--calls N]       (exchanges between markers, for a wineserver trace)
//   kobbench hammer SLOT DEVICE      (client process of the throughput runs)
//   kobbench loadonce SLOT           (client process of the load-time runs)
#include "kobbench.h"

#include "cli_number.h"
#include "win32/process.h"

#include <stdint.h>

double seconds_now()
{
    return kob::now_ms() / 1000.0;
}

std::string library_path()
{
    return kob::program_folder() + kob::library_file_name();
}

HANDLE spawn_self(const std::string &args, DWORD flags)
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    return kob::spawn(std::string("\"") + path + "\" " + args, flags);
}

// The ways the simulator can answer a request, chosen by its --answer
// option: in one call (the default), SignalObjectAndWait setting the
// acknowledge signal and waiting for the next request, or in two, SetEvent
// and then the wait. Every part that involves the server is measured for
// each; the first also measures the load, and the paths are compared with
// the baseline side by side.
const std::vector<answer_path> &answer_paths()
{
    static const std::vector<answer_path> paths = {
        {"1 call", "SignalObjectAndWait(acknowledge, request): the acknowledgement and the wait for the next "
                   "request in one call", "--answer one-call", false},
        {"2 calls", "SetEvent(acknowledge), then a wait for the next request", "--answer two-calls", true},
    };
    return paths;
}

namespace {

// The library with the call log on, beside the one with it off: a copy of
// the DLL under another name in a folder of its own (a second load of the
// same file would be the same module, whose log was decided at its load),
// loaded with KOBDRV_LOG naming a file there. *dir receives the folder.
bool load_logged(kob::library *lib, std::string *dir)
{
    char temp[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathA(sizeof temp, temp) || !GetTempFileNameA(temp, "kbl", 0, name))
        return false;
    DeleteFileA(name);
    *dir = std::string(name) + "\\";
    std::string copy = *dir + "KOBDrvLogged.dll";
    if (!CreateDirectoryA(dir->c_str(), NULL) || !CopyFileA(library_path().c_str(), copy.c_str(), FALSE))
        return false;
    SetEnvironmentVariableA("KOBDRV_LOG", (*dir + "calls.log").c_str());
    std::string error;
    bool ok = kob::load_library(copy, lib, &error) == kob::LOAD_OK;
    SetEnvironmentVariableA("KOBDRV_LOG", NULL);
    if (!ok)
        fprintf(stderr, "kobbench: the copy with the call log on: %s\n", error.c_str());
    return ok;
}

void remove_logged(kob::library *lib, const std::string &dir)
{
    kob::unload_library(lib);
    if (dir.empty())
        return;
    DeleteFileA((dir + "calls.log").c_str());
    DeleteFileA((dir + "calls.log.1").c_str());
    DeleteFileA((dir + "KOBDrvLogged.dll").c_str());
    RemoveDirectoryA(dir.c_str());
}


bool measure_path(const options &o, const std::string &dir, const answer_path &p, bench_results &r,
                  path_results &out)
{
    out.path = p;
    server_process srv;
    if (!server_start(dir, r.server, p.server_args, &srv)) {
        fprintf(stderr, "kobbench: cannot start the server %s%s %s\n", dir.c_str(), r.server.c_str(),
                p.server_args);
        server_stop(&srv);
        return false;
    }
    bare_link link;
    kob::library lib;
    std::string error;
    if (!bare_open(&link)) {
        fprintf(stderr, "kobbench: cannot open the server's objects\n");
        server_stop(&srv);
        return false;
    }
    if (kob::load_library(library_path(), &lib, &error) != kob::LOAD_OK) {
        fprintf(stderr, "kobbench: %s\n", error.c_str());
        bare_close(&link);
        server_stop(&srv);
        return false;
    }
    // Device commands of the simulator need an initialised bus.
    // Without it every device call would measure a refusal.
    int32_t init = lib.InitializeKOB(1, 0);
    if (init != 0) {
        fprintf(stderr, "kobbench: InitializeKOB returned %d: nothing measured\n", init);
        kob::unload_library(&lib);
        bare_close(&link);
        server_stop(&srv);
        return false;
    }
    if (!o.load_only) {
        fprintf(stderr, "kobbench: server answering in %s: per-call latency...\n", p.name);
        // The call log's cost is measured once, with the default answer.
        kob::library logged;
        std::string logged_dir;
        bool with_log = &p == &answer_paths().front() && load_logged(&logged, &logged_dir);
        out.latency = run_latency(o, lib, with_log ? &logged : nullptr, link);
        remove_logged(&logged, logged_dir);
        out.latency.push_back(run_error_text(o, lib));
        if (r.primitives.empty())
            r.primitives = run_primitives(o, link);
    }
    kob::unload_library(&lib);
    bare_close(&link);
    if (!o.latency_only) {
        if (!o.load_only) {
            fprintf(stderr, "kobbench: server answering in %s: throughput, 1 to 16 processes and threads...\n",
                    p.name);
            out.throughput = run_throughput(o);
        }
        if (&p == &answer_paths().front()) {
            fprintf(stderr, "kobbench: load time, server running...\n");
            run_load(o, {LOAD_WARM, LOAD_WARM_USER32, LOAD_WARM_NO_CRT}, r.load);
        }
    }
    out.timing = server_stop(&srv);
    // The cold load starts the simulator, so it is run only when the
    // simulator is what is being measured.
    r.cold_run = srv.is_simulator && !o.latency_only;
    return true;
}

int run_main(const options &o)
{
    std::string dir = kob::program_folder();
    bench_results r;
    r.server = o.server.empty() ? KOB_SERVER_PROGRAM : o.server;
    for (const answer_path &p : answer_paths()) {
        r.paths.emplace_back();
        if (!measure_path(o, dir, p, r, r.paths.back()))
            return 1;
        if (o.load_only)
            break;   // the load does not depend on how the server answers
    }
    // With the simulator only: the paths are its options.
    if (!o.load_only && answer_paths().size() > 1 && _stricmp(r.server.c_str(), KOB_SERVER_PROGRAM) == 0 &&
        o.path_blocks > 0) {
        fprintf(stderr, "kobbench: the answering paths side by side, %d blocks...\n", o.path_blocks);
        r.comparison = run_path_comparison(o, dir, r.server);
        r.compared = true;
    }
    if (r.cold_run) {
        fprintf(stderr, "kobbench: cold load time, output to a file and to a pipe...\n");
        run_load(o, {LOAD_COLD_FILE, LOAD_COLD_PIPE}, r.load);
    }
    FILE *f = o.out.empty() ? stdout : fopen(o.out.c_str(), "w");
    if (!f) {
        fprintf(stderr, "kobbench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    report(f, o, r);
    if (f != stdout)
        fclose(f);
    if (!o.figures.empty()) {
        FILE *j = fopen(o.figures.c_str(), "w");
        if (!j) {
            fprintf(stderr, "kobbench: cannot write %s\n", o.figures.c_str());
            return 1;
        }
        write_figures(j, r);
        fclose(j);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"kobbench: the library against the bare exchange under Wine (make bench)"};
    app.require_subcommand(1);

    options o;
    bool quick = false;
    CLI::App *run = app.add_subcommand("run", "Measure and write the report (Markdown)");
    run->add_option("--out", o.out, "Write the report to FILE instead of standard output");
    run->add_option("--figures", o.figures, "Write the main figures to FILE as JSON");
    run->add_option("--server", o.server,
                    "Server program in kobbench's folder (default " KOB_SERVER_PROGRAM ")");
    run->add_flag("--quick", quick, "A short run: fewer rounds and calls, shorter phases");
    run->add_flag("--latency-only", o.latency_only, "Measure and report the per-call figures alone");
    run->add_flag("--load-only", o.load_only, "Measure and report the load times alone");
    CLI::Option *load_rounds = run->add_option("--load-rounds", o.load_rounds, "Rounds of the load times")
                                   ->transform(kobsupport::whole_in(1, 1000))
                                   ->capture_default_str();
    CLI::Option *rounds = run->add_option("--rounds", o.rounds, "Rounds of the per-call figures")
                              ->transform(kobsupport::whole_in(1, INT32_MAX))
                              ->capture_default_str();
    CLI::Option *calls = run->add_option("--calls", o.calls, "Calls per round and variant")
                             ->transform(kobsupport::whole_in(1, INT32_MAX))
                             ->capture_default_str();
    CLI::Option *path_blocks =
        run->add_option("--path-blocks", o.path_blocks,
                        "Blocks of the answering paths side by side (0: not compared)")
            ->transform(kobsupport::whole_in(0, 1000))
            ->capture_default_str();
    run->add_option("--device", o.device, "Q4 device of Q4GetPosition")
        ->transform(kobsupport::whole32())
        ->capture_default_str();
    run->add_option("--nq7-device", o.nq7_device, "NQ7 device of NQ7GetAllPositions")
        ->transform(kobsupport::whole32())
        ->capture_default_str();
    run->add_option("--info-device", o.info_device, "Device of GetAllDeviceInfo")
        ->transform(kobsupport::whole32())
        ->capture_default_str();
    run->add_option("--mcommand-byte", o.mcommand_byte, "Value of the 120 Mcommand bytes")
        ->transform(kobsupport::whole_in(0, 255))
        ->capture_default_str();

    CLI::App *count = app.add_subcommand("count", "Exchanges between markers, for a wineserver trace "
                                                  "(scripts/bench.sh runs it with WINEDEBUG=+server)");
    count->add_option("--out", o.out, "Write what was run (JSON) to FILE instead of standard output");
    count->add_option("--calls", o.count_calls, "Exchanges per variant")
        ->transform(kobsupport::whole_in(1, 100000))
        ->capture_default_str();
    count->add_option("--device", o.device, "Q4 device of Q4GetPosition")
        ->transform(kobsupport::whole32())
        ->capture_default_str();

    // Client processes the run starts; not meant to be called by hand.
    int slot = 0, device = 0, threads = 1;
    bool user32 = false;
    CLI::App *hammer = app.add_subcommand("hammer", "Client process of the throughput runs");
    hammer->group("");
    hammer->add_option("slot", slot)->required()->transform(kobsupport::whole_in(0, BENCH_MAX_CLIENTS - 1));
    hammer->add_option("device", device)->required()->transform(kobsupport::whole32());
    hammer->add_option("--threads", threads)->transform(kobsupport::whole_in(1, BENCH_MAX_CLIENTS));
    CLI::App *loadonce = app.add_subcommand("loadonce", "Client process of the load-time runs");
    loadonce->group("");
    loadonce->add_option("slot", slot)->required()->transform(kobsupport::whole_in(0, BENCH_MAX_CLIENTS - 1));
    loadonce->add_flag("--user32", user32, "Load USER32 before the library");

    CLI11_PARSE(app, argc, argv);

    if (*hammer)
        return hammer_main(slot, device, threads);
    if (*loadonce)
        return loadonce_main(slot, user32);
    if (*count)
        return count_main(o);
    if (quick) {
        // Figures given on the command line win over the short run's.
        if (!rounds->count())
            o.rounds = 5;
        if (!calls->count())
            o.calls = 50;
        if (!load_rounds->count())
            o.load_rounds = 3;
        if (!path_blocks->count())
            o.path_blocks = 3;
        o.window_seconds = 0.2;
        o.hammer_rounds = 1;
    }
    return run_main(o);
}
