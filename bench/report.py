#!/usr/bin/env python3
"""Writes bench/results/latest.md (scripts/bench.sh runs it): the machine,
the run under Wine as kobbench wrote it, its per-call part again on one
CPU, the system calls per exchange and the core's own cost per call from
the native benchmark's JSON.

    report.py NATIVE_JSON WINE_MD ONE_CPU_MD
"""
import datetime
import json
import os
import platform
import subprocess
import sys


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


def main(native_json, wine_md, one_cpu_md):
    rows = native_rows(native_json)
    out = ["# Benchmark results", ""]
    out += ["- " + line for line in machine()]
    out += ["", "## Under Wine: the library against the bare exchange", "", text(wine_md)]

    out += ["", "## Under Wine on one CPU", "",
            "The per-call part again, with the simulator, the benchmark and wineserver all held to one "
            "CPU. With several CPUs the second call of the bare exchange (its wait after SetEvent) can run "
            "while the server is still being woken on another CPU, and then costs little or nothing; on "
            "one CPU nothing overlaps and every system call costs its whole round trip.", "",
            text(one_cpu_md)]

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
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
