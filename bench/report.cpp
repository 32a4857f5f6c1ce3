// The Markdown of a run under Wine (scripts/bench.sh puts it into
// bench/results/latest.md, with the native figures).
#include "kobbench.h"

namespace {

std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// "median (low–high)" with the given format for each figure.
std::string range(const char *f, const spread &s, double scale = 1, const char *unit = "")
{
    return fmt(f, s.median / scale) + unit + " (" + fmt(f, s.low / scale) + "–" +
           fmt(f, s.high / scale) + ")";
}

std::string ns_cell(const spread &s)
{
    return s.median >= 10000 ? range("%.1f", s, 1000, " µs") : range("%.0f", s, 1, " ns");
}

std::string mean_cell(double ns)
{
    return ns >= 10000 ? fmt("%.1f", ns / 1000) + " µs" : fmt("%.0f", ns) + " ns";
}

void per_call(FILE *f, const options &o, const bench_results &r)
{
    fprintf(f, "### Per call: library against the bare exchange\n\n");
    fprintf(f, "Server: `%s`. %d rounds; in each, %d calls of each variant, interleaved call "
               "by call, and the median call time per variant; the table gives the median over "
               "the rounds with the 25th–75th percentile in brackets. *bare*: lock, write, "
               "SetEvent(request), wait for the acknowledgement, read, release, with raw Win32 "
               "calls: four system calls. *bare, one call*: the same with the signal and the wait "
               "made in one SignalObjectAndWait: three. The library makes the same three: lock, "
               "write, SignalObjectAndWait, read, release.\n\n",
            r.server.c_str(), o.rounds, o.calls);
    fprintf(f, "| Call | bare | bare, one call | library | library / bare | library / (bare, one call) "
               "| mean: bare / library | status |\n");
    fprintf(f, "|---|---|---|---|---|---|---|---|\n");
    for (const case_result &c : r.latency)
        fprintf(f, "| %s | %s | %s | %s | %s | %s | %s / %s | %d |\n", c.name.c_str(),
                ns_cell(c.time[BARE]).c_str(), c.exchange ? ns_cell(c.time[BARE_ONE_CALL]).c_str() : "–",
                ns_cell(c.time[LIBRARY]).c_str(), range("%.3f", c.ratio).c_str(),
                c.exchange ? range("%.3f", c.ratio_one_call).c_str() : "–",
                mean_cell(c.bare_mean).c_str(), mean_cell(c.lib_mean).c_str(), c.lib_status);
    fprintf(f, "\n*mean*: the average over every timed call, where the long waits of a busy "
               "machine show, which the medians leave out; calls per second in the throughput "
               "table follow the mean. *status*: what the last library call returned (0: the "
               "server answered with success). GetLastErrorText makes no exchange: its *bare* is "
               "a plain copy of the same bytes (banner and message) into the caller's buffer.\n\n");
    fprintf(f, "Single operations (no server involved):\n\n| Operation | time |\n|---|---|\n");
    for (const primitive_result &p : r.primitives)
        fprintf(f, "| %s | %s |\n", p.name, ns_cell(p.ns).c_str());
}

void throughput(FILE *f, const options &o, const bench_results &r)
{
    fprintf(f, "\n### Throughput with several client processes\n\n");
    fprintf(f, "Each process calls Q4GetPosition in a loop for %.1f s, through the library or "
               "as the bare exchange; %d rounds, each of which runs every process count once, "
               "library and bare. *vs 1 process*: the median over the rounds of the count's "
               "calls/s over the same round's one-process calls/s. Fairness: the slowest "
               "process's calls over an equal share (1.00 = all equal).\n\n",
            o.hammer_seconds, o.hammer_rounds);
    fprintf(f, "| Processes | library calls/s (total) | library vs 1 process | fairness "
               "| bare calls/s (total) | bare vs 1 process | bare fairness | failed calls |\n"
               "|---|---|---|---|---|---|---|---|\n");
    auto rate = [](const throughput_side &t) {
        return range("%.0f", t.calls_per_s) +
               (t.incomplete ? " (" + std::to_string(t.incomplete) + " rounds failed)" : "");
    };
    for (const throughput_result &t : r.throughput)
        fprintf(f, "| %d | %s | %s | %s | %s | %s | %s | %lld |\n", t.clients, rate(t.lib).c_str(),
                range("%.2f", t.lib.scaling).c_str(), range("%.2f", t.lib.fairness).c_str(),
                rate(t.bare).c_str(), range("%.2f", t.bare.scaling).c_str(),
                range("%.2f", t.bare.fairness).c_str(), (long long)(t.lib.failures + t.bare.failures));
}

void load_time(FILE *f, const options &o, const bench_results &r)
{
    fprintf(f, "\n### Load time\n\nA fresh process loads and unloads the library once per "
               "round, %d rounds.\n\n| Case | load | unload | failed rounds |\n|---|---|---|---|\n",
            o.load_rounds);
    fprintf(f, "| server already running | %s | %s | %d |\n", range("%.1f", r.warm.load_ms, 1, " ms").c_str(),
            range("%.1f", r.warm.unload_ms, 1, " ms").c_str(), r.warm.failed);
    if (r.cold_run)
        fprintf(f, "| cold: the library starts the simulator | %s | %s | %d |\n",
                range("%.1f", r.cold.load_ms, 1, " ms").c_str(),
                range("%.1f", r.cold.unload_ms, 1, " ms").c_str(), r.cold.failed);
    else
        fprintf(f, "| cold | not run: the server measured is not %s | | |\n", KOB_SERVER_PROGRAM);
}

void server_time(FILE *f, const bench_results &r)
{
    const server_timing &st = r.timing;
    fprintf(f, "\n### The server's own time per answer\n\n");
    if (st.answers <= 0) {
        fprintf(f, "%s reported no time per answer.\n", r.server.c_str());
        return;
    }
    fprintf(f, "%s, measured by the server itself from taking the request to setting the "
               "acknowledgement, over the whole warm run (latency and throughput phases): "
               "%lld answers, mean %.0f ns%s per answer.\n",
            r.server.c_str(), (long long)st.answers, st.ns_per_answer,
            st.median_ns > 0 ? (", median " + fmt("%.0f", st.median_ns) + " ns").c_str() : "");
    if (!r.latency.empty() && r.latency[0].time[BARE].median > 0)
        fprintf(f, "\nThat is %.1f%% of a bare Q4GetPosition exchange (%s): the server is not "
                   "the bottleneck; the waits and signals are.\n",
                100.0 * (st.median_ns > 0 ? st.median_ns : st.ns_per_answer) / r.latency[0].time[BARE].median,
                ns_cell(r.latency[0].time[BARE]).c_str());
}

} // namespace

void report(FILE *f, const options &o, const bench_results &r)
{
    per_call(f, o, r);
    if (o.latency_only)
        return;
    throughput(f, o, r);
    load_time(f, o, r);
    server_time(f, r);
}
