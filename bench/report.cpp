// The Markdown of a run under Wine (scripts/bench.sh puts it into
// bench/results/latest.md, with the native figures and the wineserver
// request counts), and the run's main figures as JSON for report.py.
#include "kobbench.h"

namespace {

// Turns the measured results into Markdown tables with the text that explains them, and into a
// JSON object with the main figures. report picks the sections by the options and calls one
// function per section; each reads the shared results without changing them and prints straight to
// the file. The small text functions at the top build the cells from a spread, and fmt below them
// cuts a formatted figure to 63 characters. write_figures takes no options and writes what the
// results hold, with json_spread for each spread. Cell strings are temporaries that live until the
// fprintf they are passed to ends, so their c_str() must not be kept.
std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// "median (low–high)" with the given format for each figure.
std::string range(const char *f, const spread &s, double scale = 1, const char *unit = "")
{
    // The unit stands only after the median, so all three figures must share one scale: 12000,
    // 9500 and 15000 with scale 1000 and " µs" give "12.0 µs (9.5–15.0)".
    return fmt(f, s.median / scale) + unit + " (" + fmt(f, s.low / scale) + "–" + fmt(f, s.high / scale) + ")";
}

std::string ns_text(double ns)
{
    // Limits apply to the unrounded value: 9999 stays "9999 ns", 12345 becomes "12.3 µs" and
    // 1500000 becomes "1.5 ms".
    if (ns >= 1e6)
        return fmt("%.1f", ns / 1e6) + " ms";
    return ns >= 10000 ? fmt("%.1f", ns / 1000) + " µs" : fmt("%.0f", ns) + " ns";
}

std::string ns_cell(const spread &s)
{
    // The median alone picks the unit for the whole cell, so a low end under 10000 ns is still
    // shown in µs beside a larger median. There is no step to ms here: 2500000 ns reads "2500.0
    // µs".
    return s.median >= 10000 ? range("%.1f", s, 1000, " µs") : range("%.0f", s, 1, " ns");
}

// "min / median / max ms".
std::string ms_extremes(const spread &s)
{
    // summarise gives zeros for an empty list, so the number of rounds is what tells "nothing
    // measured" from a real time of 0.
    if (!s.rounds)
        return "–";
    return fmt("%.1f", s.min) + " / " + fmt("%.1f", s.median) + " / " + fmt("%.1f", s.max) + " ms";
}

std::string clients_text(shape s)
{
    if (s.processes == 1 && s.threads == 1)
        return "1 process, 1 thread";
    if (s.threads == 1)
        return std::to_string(s.processes) + " processes";
    // The process count is dropped here, which holds as long as a shape has several processes or
    // several threads but not both, as in the list that run_throughput uses. A shape of 2
    // processes with 4 threads each would read as 4 threads in 1 process.
    return std::to_string(s.threads) + " threads in 1 process";
}

const char *const KIND_NAMES[BENCH_KINDS] = {"library", "bare, 3 calls", "bare, 4 calls"};

void per_call(FILE *f, const options &o, const bench_results &r)
{
    fprintf(f, "### Per call: library against the bare exchange\n\n");
    fprintf(f, "Server: `%s`. %d rounds; in each, %d calls of each variant, interleaved call by call "
               "in an order turned at every call, and the median call time per variant; each ratio is a "
               "round's library median over the same round's bare median, and the table gives the "
               "median over the rounds with the 25th–75th percentile in brackets. *bare, 3 calls*: "
               "wait for the lock, write, SignalObjectAndWait(request, acknowledgement), read, release, "
               "with raw Win32 calls: the floor, the same three system calls the library makes. *bare, "
               "4 calls*: the same with SetEvent(request) and then the wait, as two calls. *server "
               "answers*: how the server answers each request.\n\n",
            r.server.c_str(), o.rounds, o.calls);
    // The header, the separator row and the row format in the loop must keep the same nine
    // columns, or the Markdown table falls apart.
    fprintf(f, "| Call | server answers | bare, 3 calls | bare, 4 calls | library | **library / bare, 3 calls** "
               "| library / bare, 4 calls | mean: library / bare, 3 calls | status |\n");
    fprintf(f, "|---|---|---|---|---|---|---|---|---|\n");
    // The "3 calls" column comes from BARE_ONE_CALL, named for the single SignalObjectAndWait, and
    // the "4 calls" column from BARE. A case that makes no exchange has one floor only, kept in
    // BARE with its ratio in c.ratio; both move to the first bare columns and the "4 calls" cells
    // get a dash.
    for (const path_results &p : r.paths)
        for (const case_result &c : p.latency)
            fprintf(f, "| %s | %s | %s | %s | %s | **%s** | %s | %s / %s | %d |\n", c.name.c_str(), p.path.name,
                    c.exchange ? ns_cell(c.time[BARE_ONE_CALL]).c_str() : ns_cell(c.time[BARE]).c_str(),
                    c.exchange ? ns_cell(c.time[BARE]).c_str() : "–", ns_cell(c.time[LIBRARY]).c_str(),
                    c.exchange ? range("%.3f", c.ratio_one_call).c_str() : range("%.3f", c.ratio).c_str(),
                    c.exchange ? range("%.3f", c.ratio).c_str() : "–", ns_text(c.mean[LIBRARY]).c_str(),
                    ns_text(c.mean[BARE_ONE_CALL]).c_str(), c.lib_status);
    fprintf(f, "\n*mean*: the average over every timed call, where the long waits of a busy "
               "machine show, which the medians leave out. *status*: what the last library call "
               "returned (0: the server answered with success). GetLastErrorText makes no exchange: "
               "its floor is a plain copy of the same bytes (banner and message) into the caller's "
               "buffer.\n\n");
    fprintf(f, "Single operations (no server involved); under Wine each request is one round trip "
               "to wineserver:\n\n| Operation | time |\n|---|---|\n");
    for (const primitive_result &p : r.primitives)
        fprintf(f, "| %s | %s |\n", p.name, ns_cell(p.ns).c_str());
}

void paths_compared(FILE *f, const options &o, const bench_results &r)
{
    // Without a comparison even the heading is left out; write_figures tests the same flag, so
    // both outputs agree on whether the section exists.
    if (!r.compared)
        return;
    const path_comparison &c = r.comparison;
    fprintf(f, "\n### The server's ways of answering, side by side\n\n");
    // The factor 3 is written out here and not read from the results, so the sentence is right
    // only while the measurement uses the same one: with 1000 calls set, it tells of 3000 timed
    // calls after 1000 to warm up.
    fprintf(f, "%d blocks (%d failed); in each, the server is started answering one way, then started again "
               "answering the other (the order turned every block), and Q4GetPosition is called %d times through "
               "the library and as the bare exchange of 3 calls, interleaved call by call, after %d calls of "
               "each to warm up; a block's figure is the median of its calls, each ratio a path's figure over "
               "the same block's with the server answering in %s, and the table gives the median over the "
               "blocks (25th–75th percentile). The per-call table above measures each way apart, minutes "
               "apart; here the two run back to back, so that what else the machine does falls on both.\n\n",
            c.blocks, c.failed, o.calls * 3, o.calls, c.baseline.c_str());
    fprintf(f, "| server answers | how | library | bare, 3 calls | **library / library, %s** | "
               "bare / bare, %s |\n|---|---|---|---|---|---|\n",
            c.baseline.c_str(), c.baseline.c_str());
    // These are ratios of times, so below 1 is faster: 9000 ns against a baseline of 10000 ns
    // gives 0.900. In the throughput table the ratios are of rates, and above 1 is faster.
    for (const path_comparison::row &row : c.rows)
        fprintf(f, "| %s | %s | %s | %s | **%s** | %s |\n", row.path.name, row.path.description,
                ns_cell(row.library).c_str(), ns_cell(row.bare).c_str(), range("%.3f", row.ratio_library).c_str(),
                range("%.3f", row.ratio_bare).c_str());
}

std::string rate_cell(const throughput_side &t)
{
    // A failed phase adds no rate, so the median covers the completed ones only. If all failed, or
    // the clients never started, the cell shows zeros, and the count of failed phases is what
    // explains them.
    return range("%.0f", t.calls_per_s) +
           (t.incomplete ? " (" + std::to_string(t.incomplete) + " phases failed)" : "");
}

void throughput(FILE *f, const options &o, const bench_results &r)
{
    fprintf(f, "\n### Throughput: several clients at once\n\n");
    // Worked through hammer_phase: 4 clients that end 1000 calls in a window of 2 s give 500
    // calls/s, and if the slowest made 200 of them, fairness is 200 * 4 / 1000 = 0.80.
    fprintf(f, "Every client calls Q4GetPosition in a loop, through the library or as one of the two "
               "bare exchanges; a phase counts the calls that ended within one window of %.2f s "
               "shared by all its clients (opened once they all run), so calls/s is the phase's total "
               "over the window. %d rounds; in each, every shape runs the three kinds one after the "
               "other, in an order turned every round, and each ratio compares the kinds of one "
               "round. Median over the rounds (25th–75th percentile). Fairness: the slowest client's "
               "calls over an equal share (1.00 = all equal).\n\n",
            o.window_seconds, o.hammer_rounds);
    fprintf(f, "| Clients | server answers | library calls/s | bare, 3 calls: calls/s | bare, 4 calls: calls/s "
               "| **library / bare, 3 calls** | library / bare, 4 calls | fairness (library) | failed calls |\n"
               "|---|---|---|---|---|---|---|---|---|\n");
    for (const path_results &p : r.paths)
        for (const throughput_result &t : p.throughput) {
            // One sum over the three kinds, as the table has a single column for it. It counts
            // calls that returned a nonzero status inside the window of a completed phase; phases
            // that failed as a whole show up in rate_cell instead.
            int64_t failures = 0;
            for (const throughput_side &s : t.kind)
                failures += s.failures;
            fprintf(f, "| %s | %s | %s | %s | %s | **%s** | %s | %s | %lld |\n", clients_text(t.clients).c_str(),
                    p.path.name, rate_cell(t.kind[KIND_LIBRARY]).c_str(),
                    rate_cell(t.kind[KIND_BARE_ONE_CALL]).c_str(), rate_cell(t.kind[KIND_BARE]).c_str(),
                    range("%.2f", t.ratio_one_call).c_str(), range("%.2f", t.ratio_bare).c_str(),
                    range("%.2f", t.kind[KIND_LIBRARY].fairness).c_str(), (long long)failures);
        }
    // The text takes no arguments but is still a format string, so the percent sign has to be
    // doubled.
    fprintf(f, "\nCall times in the same phases: p50 and p99 of every call counted in a round (to "
               "within 4.4%%; the median over the rounds), the longest call of all rounds, and the "
               "longest wait for the lock, timed around the bare exchanges' WaitForSingleObject (the "
               "library's own wait is inside its call, which bounds it: see its longest call).\n\n");
    fprintf(f, "| Clients | server answers | library p50 / p99 / max | bare, 3 calls p50 / p99 / max "
               "| bare, 4 calls p50 / p99 / max | longest lock wait: bare, 3 calls / 4 calls |\n"
               "|---|---|---|---|---|---|\n");
    // The first two figures are medians over the rounds, while max_ns is the largest value of all
    // rounds, so one slow call in one round is enough to set it.
    auto times = [](const throughput_side &s) {
        return ns_text(s.p50_ns.median) + " / " + ns_text(s.p99_ns.median) + " / " + ns_text(s.max_ns);
    };
    // The lock column has no library figure because timed_call cannot see inside the library's
    // call and reports a wait of 0 for it.
    for (const path_results &p : r.paths)
        for (const throughput_result &t : p.throughput)
            fprintf(f, "| %s | %s | %s | %s | %s | %s / %s |\n", clients_text(t.clients).c_str(), p.path.name,
                    times(t.kind[KIND_LIBRARY]).c_str(), times(t.kind[KIND_BARE_ONE_CALL]).c_str(),
                    times(t.kind[KIND_BARE]).c_str(), ns_text(t.kind[KIND_BARE_ONE_CALL].max_lock_wait_ns).c_str(),
                    ns_text(t.kind[KIND_BARE].max_lock_wait_ns).c_str());
}

void load_time(FILE *f, const options &o, const bench_results &r)
{
    // Indexed by the load case, so the order must follow that enumeration and match load_keys in
    // write_figures. A case added without a text here would leave a null pointer for %s.
    static const char *const names[LOAD_CASES] = {
        "server running; a console program (C runtime)",
        "server running; the same with USER32 loaded before",
        "server running; a program without the C runtime",
        "cold: the load starts the simulator; output to a file",
        "cold: the load starts the simulator; output to a pipe",
    };
    fprintf(f, "\n### Load time\n\nA fresh process loads and unloads the library once per round "
               "(LoadLibrary and FreeLibrary timed in the process), %d rounds; in each, every case "
               "once, in an order turned every round. *servers started*: processes that the load "
               "started (counted in a job); *pipe ends*: from the loader's exit to the end of its "
               "output pipe.\n\n"
               "| Case | load: min / median / max | unload (median) | servers started | pipe ends | failed rounds |\n"
               "|---|---|---|---|---|---|\n",
            o.load_rounds);
    for (int c = 0; c < LOAD_CASES; c++) {
        const load_result &l = r.load[c];
        // A warm case that was not run leaves no row at all. The cold ones, which the test below
        // takes to be LOAD_COLD_FILE and all after it, get a row with the reason, padded with
        // empty cells to the six columns.
        if (!l.run) {
            if (c >= LOAD_COLD_FILE)
                fprintf(f, "| %s | not run: the server measured is not %s | | | | |\n", names[c], KOB_SERVER_PROGRAM);
            continue;
        }
        // Each figure checks its own number of rounds, since a case can have load times and yet no
        // figure for, say, the end of the pipe. The format passed to fmt carries the unit, so the
        // dash stands without one.
        fprintf(f, "| %s | %s | %s | %s | %s | %d |\n", names[c], ms_extremes(l.load_ms).c_str(),
                l.unload_ms.rounds ? fmt("%.1f ms", l.unload_ms.median).c_str() : "–",
                l.servers.rounds ? fmt("%.0f", l.servers.median).c_str() : "–",
                l.pipe_end_ms.rounds ? fmt("%.1f ms", l.pipe_end_ms.median).c_str() : "–", l.failed);
    }
}

void server_time(FILE *f, const bench_results &r)
{
    fprintf(f, "\n### The server's own time per answer\n\n");
    for (const path_results &p : r.paths) {
        const server_timing &st = p.timing;
        // server_stop returns a zeroed timing for a server that is not the simulator, and also
        // when the stats file is absent or its line does not parse. Both end here, before zeros
        // could be printed as measurements.
        if (st.answers <= 0) {
            fprintf(f, "%s (answering in %s) reported no time per answer.\n", r.server.c_str(), p.path.name);
            continue;
        }
        // Prints the start of a sentence with no full stop or line end; the share of the exchange
        // may follow, and the last fprintf of the loop closes it either way.
        fprintf(f, "%s answering in %s, measured by the server itself from taking the request to "
                   "setting the acknowledgement, over the whole run of that server (per call and "
                   "throughput): %lld answers, mean %.0f ns%s per answer",
                r.server.c_str(), p.path.name, (long long)st.answers, st.ns_per_answer,
                st.median_ns > 0 ? (", median " + fmt("%.0f", st.median_ns) + " ns").c_str() : "");
        // The text calls this case Q4GetPosition, so that call must stay first in the latency
        // list. The test also keeps the division from a zero median. The server's median is
        // preferred to its mean because it is set against a median: 600 ns of a 12000 ns exchange
        // gives 5.0%.
        if (!p.latency.empty() && p.latency[0].time[BARE_ONE_CALL].median > 0)
            fprintf(f, ": %.1f%% of a bare Q4GetPosition exchange (%s). The server's work is not what "
                       "takes the time; the waits and signals are",
                    100.0 * (st.median_ns > 0 ? st.median_ns : st.ns_per_answer) /
                        p.latency[0].time[BARE_ONE_CALL].median,
                    ns_cell(p.latency[0].time[BARE_ONE_CALL]).c_str());
        fprintf(f, ".\n");
    }
}

void json_spread(FILE *f, const char *key, const spread &s, const char *after = ", ")
{
    // JSON allows no comma after the last member, so the caller passes what follows: the default
    // comma, nothing, or the brace that closes the enclosing object. The key is written as it is,
    // without escaping. Six significant digits are kept, so 1234567 is written as 1.23457e+06, and
    // the cast makes the size_t fit %u on 64-bit Windows too.
    fprintf(f, "\"%s\": {\"median\": %.6g, \"low\": %.6g, \"high\": %.6g, \"min\": %.6g, \"max\": %.6g, "
               "\"rounds\": %u}%s",
            key, s.median, s.low, s.high, s.min, s.max, (unsigned)s.rounds, after);
}

} // namespace

void report(FILE *f, const options &o, const bench_results &r)
{
    // Tested first, so it wins when latency_only is set as well.
    if (o.load_only) {
        load_time(f, o, r);
        return;
    }
    per_call(f, o, r);
    paths_compared(f, o, r);
    // The server's own times are left out here too, not just throughput and load.
    if (o.latency_only)
        return;
    throughput(f, o, r);
    load_time(f, o, r);
    server_time(f, r);
}

void write_figures(FILE *f, const bench_results &r)
{
    // Same order as the names in load_time. These and the other keys are what report.py looks up,
    // so renaming one means changing the reader too.
    static const char *const load_keys[LOAD_CASES] = {"warm", "warm_user32", "warm_no_crt", "cold_file",
                                                       "cold_pipe"};
    fprintf(f, "{\n  \"primitives\": {");
    // Every entry is written, so the index can decide the comma: with three primitives it follows
    // the first two.
    for (size_t i = 0; i < r.primitives.size(); i++)
        json_spread(f, r.primitives[i].key, r.primitives[i].ns, i + 1 < r.primitives.size() ? ", " : "");
    fprintf(f, "},\n  \"load\": {");
    // Cases that were not run are skipped, so the index cannot tell whether a comma is due: if
    // case 0 is missing, case 1 must still be written without one before it.
    bool first = true;
    for (int c = 0; c < LOAD_CASES; c++)
        if (r.load[c].run) {
            fprintf(f, "%s", first ? "" : ", ");
            json_spread(f, load_keys[c], r.load[c].load_ms, "");
            first = false;
        }
    fprintf(f, "},\n  \"paths\": [");
    for (size_t i = 0; i < r.paths.size(); i++) {
        const path_results &p = r.paths[i];
        // The server's median is 0 when it reported none; a reader has to take that as absent, not
        // as a time.
        fprintf(f, "%s\n    {\"name\": \"%s\", \"server_median_ns\": %.6g, \"latency\": {", i ? "," : "",
                p.path.name, p.timing.median_ns);
        for (size_t k = 0; k < p.latency.size(); k++) {
            const case_result &c = p.latency[k];
            fprintf(f, "%s\n      \"%s\": {", k ? "," : "", c.name.c_str());
            json_spread(f, "bare", c.time[BARE]);
            json_spread(f, "bare_one_call", c.time[BARE_ONE_CALL]);
            json_spread(f, "library", c.time[LIBRARY]);
            // "ratio" is against the 4-call exchange and "ratio_one_call" against the 3-call one,
            // here and under throughput. The latter comes last and closes the case's object.
            json_spread(f, "ratio", c.ratio);
            json_spread(f, "ratio_one_call", c.ratio_one_call, "}");
        }
        fprintf(f, "},\n     \"throughput\": [");
        for (size_t k = 0; k < p.throughput.size(); k++) {
            const throughput_result &t = p.throughput[k];
            fprintf(f, "%s\n      {\"processes\": %d, \"threads\": %d, ", k ? "," : "", t.clients.processes,
                    t.clients.threads);
            // The keys are indexed by bench_kind and must keep its order. Each rate ends in a
            // comma, which is valid only because the two ratios always follow. Fairness,
            // percentiles and failures appear in the Markdown alone.
            for (int kind = 0; kind < BENCH_KINDS; kind++) {
                static const char *const keys[BENCH_KINDS] = {"library", "bare_one_call", "bare"};
                json_spread(f, keys[kind], t.kind[kind].calls_per_s);
            }
            json_spread(f, "ratio_one_call", t.ratio_one_call);
            json_spread(f, "ratio", t.ratio_bare, "}");
        }
        fprintf(f, "]}");
    }
    fprintf(f, "\n  ]");
    // The optional section brings its own leading comma, so the object stays valid JSON when it
    // ends after "paths".
    if (r.compared) {
        const path_comparison &c = r.comparison;
        fprintf(f, ",\n  \"comparison\": {\"baseline\": \"%s\", \"blocks\": %d, \"failed\": %d, \"rows\": [",
                c.baseline.c_str(), c.blocks, c.failed);
        for (size_t i = 0; i < c.rows.size(); i++) {
            const path_comparison::row &row = c.rows[i];
            fprintf(f, "%s\n    {\"name\": \"%s\", ", i ? "," : "", row.path.name);
            json_spread(f, "library", row.library);
            // The comparison's only bare exchange is the 3-call one, hence the same key as for
            // that kind elsewhere.
            json_spread(f, "bare_one_call", row.bare);
            json_spread(f, "ratio_library", row.ratio_library);
            json_spread(f, "ratio_bare", row.ratio_bare, "}");
        }
        fprintf(f, "]}");
    }
    fprintf(f, "\n}\n");
}
