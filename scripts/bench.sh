#!/bin/sh
# make bench: the library against the bare exchange under Wine, the core's
# own cost natively, written to bench/results/latest.md. Runs inside
# scripts/with-wine.sh (the Makefile does that), which ends every process of
# the Wine prefix afterwards.
#
# Overrides: KOB_BENCH_WIN32 (Windows build tree, default build/win32),
# KOB_BENCH_NATIVE (optimised native tree, default build/bench-native),
# KOB_BENCH_OUT (default bench/results/latest.md), KOB_BENCH_ARGS (extra
# kobbench options, e.g. --quick).
set -e
cd "$(dirname "$0")/.."
win=${KOB_BENCH_WIN32:-build/win32}
native=${KOB_BENCH_NATIVE:-build/bench-native}
out=${KOB_BENCH_OUT:-bench/results/latest.md}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ ! -f "$win/bin/kobbench.exe" ]; then
    echo "bench: $win/bin/kobbench.exe is missing (make build first)" >&2
    exit 1
fi

echo "bench: native core (optimised, no sanitizers) in $native" >&2
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DKOB_SANITIZE=OFF >/dev/null
cmake --build "$native" -j"$(nproc)" --target kob_native_bench >/dev/null
"$native/kob_native_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$tmp/native.json" --benchmark_out_format=json >/dev/null

# The simulator's file name may differ in case from KOBSrv32.EXE; Wine does not mind.
sim=$(find "$win/bin" -maxdepth 1 -iname kobsrv32.exe | head -n 1)
echo "bench: under Wine against ${sim:-benchsrv.exe (no simulator built)}" >&2
# shellcheck disable=SC2086
wine "$win/bin/kobbench.exe" run $KOB_BENCH_ARGS > "$tmp/wine.md"

mkdir -p "$(dirname "$out")"
python3 - "$tmp/native.json" "$tmp/wine.md" "${sim:-none}" > "$out" <<'PY'
import json, os, platform, subprocess, sys, datetime

native_json, wine_md, sim = sys.argv[1:4]

def cmd(*a):
    try:
        return subprocess.run(a, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"

cpu = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break
mem = "?"
for line in open("/proc/meminfo"):
    if line.startswith("MemTotal"):
        mem = "%.0f GiB" % (int(line.split()[1]) / 1048576)
print("# Benchmark results")
print()
print("- Date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
print("- Commit: %s" % (cmd("git", "rev-parse", "--short", "HEAD") or "?"))
print("- Machine: %s, %d cores, %s; %s %s" % (cpu, os.cpu_count(), mem, platform.system(), platform.release()))
print("- Wine: %s; compilers: %s / %s" % (cmd("wine", "--version"),
      cmd("i686-w64-mingw32-g++", "-dumpfullversion"), cmd("g++", "-dumpfullversion")))
print("- Server: %s" % ("the simulator KOBSrv32.EXE" if os.path.exists(sim) else "benchsrv.exe (simulator not built)"))
print("- Load average when the run ended: %s (other work on the machine shows in the spreads)" %
      " ".join(open("/proc/loadavg").read().split()[:3]))
print()
print("## Under Wine: the library against the bare exchange")
print()
print(open(wine_md).read().strip())
print()
print("## Natively: the core's own cost per call")
print()
print("The core (link, channel and export tables) compiled for the host with -O3, the OS "
      "seam replaced by the test double (no recording), whose simulated server answers "
      "at once. Google Benchmark, median of 5 repetitions with the standard deviation; "
      "heap allocations counted by a malloc hook during the timed loop.")
print()
print("| Benchmark | ns per call | stddev | allocations per call |")
print("|---|---|---|---|")
data = json.load(open(native_json))
rows = {}
for b in data["benchmarks"]:
    name = b.get("run_name", b["name"])
    agg = b.get("aggregate_name", "")
    rows.setdefault(name, {})[agg] = b
for name, aggs in rows.items():
    med, sd = aggs.get("median", {}), aggs.get("stddev", {})
    allocs = med.get("allocs_per_call")
    print("| %s | %.1f | %.1f | %s |" % (name.replace("BM_", ""), med.get("cpu_time", 0),
          sd.get("cpu_time", 0), "not counted" if allocs is None else "%g" % allocs))
PY
cat "$out"
echo "bench: written to $out" >&2
