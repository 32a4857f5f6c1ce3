#!/usr/bin/env python3
"""Writes bench/results/latest.md (scripts/bench.sh runs it): the machine,
a summary, the run under Wine as kobbench wrote it, its per-call part again
on one CPU, the wineserver requests per exchange, what bounds an exchange,
the system calls per exchange and the core's own cost per call from the
native benchmark's JSON.

    report.py NATIVE_JSON WINE_MD WINE_FIGURES ONE_CPU_MD ONE_CPU_FIGURES COUNT_JSON WINESERVER_LOG
"""
import datetime
import json
import os
import platform
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import count_requests  # noqa: E402


def cmd(*args):
    try:
        return subprocess.run(args, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


def first_field(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key):
                return line.split(":", 1)[1].strip()
    return "?"


def machine():
    cpu = first_field("/proc/cpuinfo", "model name")
    mem = first_field("/proc/meminfo", "MemTotal")
    if mem != "?":
        mem = "%.0f GiB" % (int(mem.split()[0]) / 1048576)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return [
        "Date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "Commit: %s" % (cmd("git", "rev-parse", "--short", "HEAD") or "?"),
        "Machine: %s, %d cores, %s; %s %s" % (cpu, os.cpu_count(), mem, platform.system(), platform.release()),
        "Wine: %s; compilers: %s / %s" % (cmd("wine", "--version"), cmd("i686-w64-mingw32-g++", "-dumpfullversion"),
                                          cmd("g++", "-dumpfullversion")),
        "Load average when the run ended: %s (other work on the machine shows in the spreads)" % load,
    ]


def native_rows(path):
    """Benchmark name -> {aggregate: entry}, in the order of the run."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("BM_", "")
        rows.setdefault(name, {})[b.get("aggregate_name", "")] = b
    return rows


def count(value):
    return "not counted" if value is None else "%g" % value


def text(path):
    with open(path) as f:
        return f.read().strip()


def load_json(path):
    with open(path) as f:
        return json.load(f)


def us(ns):
    return "%.1f µs" % (ns / 1000)


def ms_range(s):
    return "%.1f / %.1f / %.1f ms" % (s["min"], s["median"], s["max"])


def q4(figures, path=0):
    return figures["paths"][path]["latency"]["Q4GetPosition"]


def summary(wine, one_cpu, runs):
    """The headline figures, each from the tables below."""
    out = []
    for i, p in enumerate(wine["paths"]):
        a, b = q4(wine, i), q4(one_cpu, i)
        out.append("Per call, `Q4GetPosition`, server answering in %s: library / bare exchange of 3 calls "
                   "**%.3f** with all CPUs (%s against %s) and **%.3f** on one CPU (%s against %s); against "
                   "the bare exchange of 4 calls %.3f and %.3f." % (
                       p["name"], a["ratio_one_call"]["median"], us(a["library"]["median"]),
                       us(a["bare_one_call"]["median"]), b["ratio_one_call"]["median"], us(b["library"]["median"]),
                       us(b["bare_one_call"]["median"]), a["ratio"]["median"], b["ratio"]["median"]))
        ratios = [t["ratio_one_call"]["median"] for t in p["throughput"] if t["ratio_one_call"]["rounds"]]
        if ratios:
            out.append("Throughput, 1 to 16 processes or threads, server answering in %s: library / bare "
                       "exchange of 3 calls from %.2f to %.2f (median over the rounds of each shape)." % (
                           p["name"], min(ratios), max(ratios)))
    side = comparison_text(wine, one_cpu)
    if side:
        out.append(side)
    load = wine.get("load", {})
    if "warm" in load:
        out.append("Load with the server running (LoadLibrary, min / median / max): %s from a console "
                   "program, %s with USER32 loaded before, %s from a program without the C runtime." % (
                       ms_range(load["warm"]), ms_range(load["warm_user32"]), ms_range(load["warm_no_crt"])))
    if "cold_file" in load:
        out.append("Cold load, the library starting the simulator: %s with the output to a file, %s "
                   "through a pipe." % (ms_range(load["cold_file"]), ms_range(load["cold_pipe"])))
    counted = []
    for i, p in enumerate(wine["paths"]):
        lib = count_requests.requests_of(runs, "library", i)
        if lib:
            counted.append("%g by the client and %g by the server answering in %s" % (lib[0], lib[1], p["name"]))
    if counted:
        out.append("Wineserver requests per exchange through the library: %s." % "; ".join(counted))
    return ["- " + line for line in out]


def compared(figures):
    """{path name: comparison row} and the baseline's name, or ({}, None)."""
    c = figures.get("comparison")
    if not c:
        return {}, None
    return {r["name"]: r for r in c["rows"]}, c["baseline"]


def comparison_text(wine, one_cpu):
    """The paths side by side, one CPU first: the goal is set there."""
    rows_one, base = compared(one_cpu)
    rows_all, _ = compared(wine)
    parts = []
    for name, r in rows_one.items():
        if name == base:
            continue
        a = rows_all.get(name)
        b_one, b_all = rows_one[base], rows_all.get(base)
        text = ("One exchange through the library (`Q4GetPosition`), the server answering in %s against %s, "
                "the two servers alternating in the same run: **%.3f** on one CPU (%s against %s)" % (
                    name, base, r["ratio_library"]["median"], us(r["library"]["median"]),
                    us(b_one["library"]["median"])))
        if a and b_all:
            text += " and **%.3f** with all CPUs (%s against %s)" % (
                a["ratio_library"]["median"], us(a["library"]["median"]), us(b_all["library"]["median"]))
        text += "; the bare exchange of 3 calls %.3f and %s." % (
            r["ratio_bare"]["median"], "%.3f" % a["ratio_bare"]["median"] if a else "–")
        parts.append(text)
    return " ".join(parts)


def bounds(wine, one_cpu, runs, native):
    """The paragraph on what bounds an exchange, with this run's figures."""
    lib = count_requests.requests_of(runs, "library", 0)
    bare4 = count_requests.requests_of(runs, "bare", 0)
    if not lib:
        return ["No wineserver trace was counted in this run."]
    client, server = lib
    names = [p["name"] for p in wine["paths"]]
    others = []
    for i, name in enumerate(names[1:], 1):
        req = count_requests.requests_of(runs, "library", i)
        if req:
            others.append("%g answering in %s" % (req[1], name))
    r_one = one_cpu["primitives"]["signal_and_wait"]["median"]
    e_one = q4(one_cpu)["bare_one_call"]["median"]
    r_all = wine["primitives"]["signal_and_wait"]["median"]
    e_all = q4(wine)["bare_one_call"]["median"]
    server_ns = wine["paths"][0].get("server_median_ns", 0)
    core = native.get("Q4GetPosition", {}).get("median", {}).get("cpu_time")
    floor = native.get("bare_signal_and_wait", {}).get("median", {}).get("cpu_time")
    own = (" The library's own work is %.0f ns a call (natively, against %.0f ns for the same calls made "
           "directly)," % (core, floor)) if core and floor else ""
    p = ("An exchange is %g wineserver requests by the client (the lock, SignalObjectAndWait, the release) "
         "and %g by the server answering in %s%s, and a wake-up through wineserver for each side that waits "
         "for the other. Each request is a round trip to wineserver: %s on one CPU (SignalObjectAndWait on a "
         "thread's own event, one request that does not block), where an exchange with the server answering "
         "in %s takes %s, %.1f such round trips: the %g requests in turn, with the wake-ups and the switches "
         "between the three processes. With all CPUs a round trip costs %s (wineserver is woken on another "
         "CPU each time) and an exchange %s, %.1f round trips: the client's %g requests one after the other, "
         "with the server's overlapped with the client's waits." % (
             client, server, names[0], (" (" + ", ".join(others) + ")") if others else "", us(r_one), names[0],
             us(e_one), e_one / r_one, client + server, us(r_all), us(e_all), e_all / r_all, client))
    p += own
    if server_ns:
        p += " and the simulator's %.0f ns an answer;" % server_ns
    p += (" neither shows beside the round trips. What bounds an exchange under Wine is the number of "
          "round trips on its path")
    if bare4:
        p += (", which is why the bare exchange of 4 calls (%g client requests) costs a round trip more "
              "(on one CPU always; with all CPUs when its SetEvent does not overlap the server's wake-up)" %
              bare4[0])
    rows_one, base = compared(one_cpu)
    rows_all, _ = compared(wine)
    if base and names[0] in rows_one and names[0] != base:
        p += (", and why the server answering in %s instead of %s saves one: the library's exchange takes "
              "%.3f of its time on one CPU" % (names[0], base, rows_one[names[0]]["ratio_library"]["median"]))
        if names[0] in rows_all:
            p += " and %.3f with all CPUs" % (
                rows_all[names[0]]["ratio_library"]["median"])
    p += "."
    return [p]


def main(native_json, wine_md, wine_figures, one_cpu_md, one_cpu_figures, count_json, wineserver_log):
    rows = native_rows(native_json)
    wine, one_cpu = load_json(wine_figures), load_json(one_cpu_figures)
    request_lines, runs = count_requests.markdown(count_json, wineserver_log)
    out = ["# Benchmark results", ""]
    out += ["- " + line for line in machine()]
    out += ["", "## Summary", ""] + summary(wine, one_cpu, runs)
    out += ["", "## Under Wine: the library against the bare exchange", "", text(wine_md)]

    out += ["", "## Under Wine on one CPU", "",
            "The per-call part again, with the simulator, the benchmark and wineserver all held to one "
            "CPU. With several CPUs the second call of the bare exchange of 4 calls (its wait after "
            "SetEvent) can run while the server is still being woken on another CPU, and then costs "
            "little or nothing; on one CPU nothing overlaps and every request costs its whole round trip.",
            "", text(one_cpu_md)]

    out += ["", "## Wineserver requests per exchange", "",
            "Counted from the trace of a wineserver started with `WINEDEBUG=+server` (one line per request, "
            "with the thread that made it), over %d exchanges of each kind between two markers; the client "
            "is the thread that calls, the server the simulator's serving thread. Requests are the same on "
            "every run; wake-ups (a waiting thread woken through wineserver) depend on which side came "
            "first: a client whose reply is already there when it waits is not woken." %
            load_json(count_json)["calls"], ""] + request_lines

    out += ["", "## What bounds an exchange", ""] + bounds(wine, one_cpu, runs, rows)

    out += ["", "## System calls per exchange", "",
            "Counted by the OS test double, which counts every call through the library's seam to the "
            "operating system (a signal-and-wait is one): the same on every run. *bare*: the exchange "
            "made straight through the seam with SetEvent and then the wait; *bare, one call*: with "
            "one signal-and-wait instead.", "",
            "| Exchange | system calls |", "|---|---|"]
    for name, aggs in rows.items():
        out.append("| %s | %s |" % (name.replace("bare_exchange", "bare").replace("bare_signal_and_wait", "bare, one call"),
                                    count(aggs.get("median", {}).get("os_calls_per_call"))))

    out += ["", "## Natively: the core's own cost per call", "",
            "The core (link, channel and export tables) compiled for the host with -O3, the OS seam "
            "replaced by the test double (no recording), whose simulated server answers at once. "
            "Google Benchmark, median of 5 repetitions with the standard deviation; heap allocations "
            "counted by a malloc hook during the timed loop.", "",
            "| Benchmark | ns per call | stddev | allocations per call |", "|---|---|---|---|"]
    for name, aggs in rows.items():
        med, sd = aggs.get("median", {}), aggs.get("stddev", {})
        out.append("| %s | %.1f | %.1f | %s |" % (name, med.get("cpu_time", 0), sd.get("cpu_time", 0),
                                                 count(med.get("allocs_per_call"))))
    print("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    main(*sys.argv[1:])
