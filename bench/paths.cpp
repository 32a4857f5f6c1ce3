// The server's ways of answering against each other: one exchange through
// the library, and the bare exchange of three calls, with the server
// answering one way and then the other, the two servers alternating block by
// block in the one run. Each path is measured apart (latency.cpp) too, but
// one after the other, minutes apart, and what else the machine does moves
// the absolute times more than the path does; a ratio of two blocks run
// back to back, in an order turned every block, holds still.
#include "kobbench.h"

#include "win32/process.h"

#include <string.h>

namespace {

// One block of one path: the server started, the library loaded against
// it, and Q4GetPosition through the library and as the bare exchange of
// three calls, interleaved call by call. false when the server or the
// library could not be reached.
bool measure_block(const options &o, const std::string &dir, const std::string &server, const answer_path &p,
                   double *library_ns, double *bare_ns)
{
    server_process srv;
    bare_link link;
    kob::library lib;
    std::string error;
    bool ok = server_start(dir, server, p.server_args, &srv) && bare_open(&link) &&
              kob::load_library(library_path(), &lib, &error) == kob::LOAD_OK && lib.InitializeKOB(1, 0) == 0;
    if (ok) {
        const bare_request q4 = bare_request_for(*kob::export_named("Q4GetPosition"), o.device);
        bare_buffers buf;
        std::vector<double> times[2];
        int32_t status = 0;
        for (int i = 0; i < o.calls * 4; i++) {
            // The first quarter warms up; the order of the two turns every call.
            for (int k = 0; k < 2; k++) {
                bool lib_turn = (i + k) % 2 == 0;
                double t0 = seconds_now();
                status |= lib_turn ? lib.Q4GetPosition(q4.word4, &buf.words[0])
                                   : bare_exchange(&link, &q4, &buf, true);
                double ns = (seconds_now() - t0) * 1e9;
                if (i >= o.calls)
                    times[lib_turn ? 0 : 1].push_back(ns);
            }
        }
        *library_ns = percentile(times[0], 0.5);
        *bare_ns = percentile(times[1], 0.5);
        ok = status == 0;
        if (!ok)
            fprintf(stderr, "kobbench: a call failed with the server answering in %s\n", p.name);
    } else {
        fprintf(stderr, "kobbench: cannot reach the server answering in %s %s\n", p.name, error.c_str());
    }
    kob::unload_library(&lib);
    bare_close(&link);
    server_stop(&srv);
    return ok;
}

} // namespace

path_comparison run_path_comparison(const options &o, const std::string &dir, const std::string &server)
{
    const std::vector<answer_path> &paths = answer_paths();
    const size_t n = paths.size();
    size_t base = 0;
    for (size_t i = 0; i < n; i++)
        if (paths[i].baseline)
            base = i;
    std::vector<std::vector<double>> library(n), bare(n), ratio_library(n), ratio_bare(n);
    path_comparison out;
    out.blocks = o.path_blocks;
    for (int b = 0; b < o.path_blocks; b++) {
        std::vector<double> lib_ns(n, 0), bare_ns(n, 0);
        bool whole = true;
        for (size_t k = 0; k < n && whole; k++) {
            size_t i = (k + (size_t)b) % n;
            whole = measure_block(o, dir, server, paths[i], &lib_ns[i], &bare_ns[i]);
        }
        if (!whole) {
            out.failed++;
            continue;
        }
        for (size_t i = 0; i < n; i++) {
            library[i].push_back(lib_ns[i]);
            bare[i].push_back(bare_ns[i]);
            ratio_library[i].push_back(lib_ns[i] / lib_ns[base]);
            ratio_bare[i].push_back(bare_ns[i] / bare_ns[base]);
        }
    }
    for (size_t i = 0; i < n; i++) {
        path_comparison::row r;
        r.path = paths[i];
        r.library = summarise(library[i]);
        r.bare = summarise(bare[i]);
        r.ratio_library = summarise(ratio_library[i]);
        r.ratio_bare = summarise(ratio_bare[i]);
        out.rows.push_back(r);
    }
    out.baseline = paths[base].name;
    return out;
}
