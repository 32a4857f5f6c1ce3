#!/bin/sh
# make bench: the library against the bare exchange under Wine, the
# wineserver requests each exchange makes, the core's own cost natively,
# written to bench/results/latest.md by bench/report.py.
# Runs inside scripts/with-wine.sh (the Makefile does that), which ends every
# process of the Wine prefix afterwards.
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
cmake --build "$native" -j8 --target kob_native_bench >/dev/null
"$native/kob_native_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$tmp/native.json" --benchmark_out_format=json >/dev/null

if [ -z "$WINEPREFIX" ]; then
    echo "bench: no WINEPREFIX (run through scripts/with-wine.sh)" >&2
    exit 1
fi
echo "bench: under Wine against the simulator" >&2
# shellcheck disable=SC2086
wine "$win/bin/kobbench.exe" run $KOB_BENCH_ARGS --figures "Z:$tmp/wine.json" > "$tmp/wine.md"

# Wineserver requests per exchange: a wineserver of its own, started by the
# count with WINEDEBUG=+server, traces every request to its standard error.
echo "bench: wineserver requests per exchange" >&2
wineserver -k 2>/dev/null || true
WINEDEBUG=+server wine "$win/bin/kobbench.exe" count --out "Z:$tmp/count.json" 2> "$tmp/wineserver.log"
wineserver -k 2>/dev/null || true

# The per-call figures again with every process of the run on one CPU,
# wineserver included (it is started afresh, pinned): there no system call
# can overlap another process's work, so each costs its whole round trip.
# The CPU that was idlest over a second, of those this run may use.
cpu=$(python3 - <<'PY'
import os, time
def idle():
    with open("/proc/stat") as f:
        return {l.split()[0]: int(l.split()[4]) for l in f if l.startswith("cpu") and l[3].isdigit()}
a = idle(); time.sleep(1); b = idle()
mine = ["cpu%d" % c for c in os.sched_getaffinity(0)]
print(max(mine, key=lambda c: b.get(c, 0) - a.get(c, 0))[3:])
PY
)
echo "bench: per call again, on CPU $cpu alone" >&2
# shellcheck disable=SC2086
taskset -c "$cpu" wine "$win/bin/kobbench.exe" run $KOB_BENCH_ARGS --latency-only \
    --figures "Z:$tmp/one-cpu.json" > "$tmp/one-cpu.md"
wineserver -k 2>/dev/null || true

mkdir -p "$(dirname "$out")"
python3 bench/report.py "$tmp/native.json" "$tmp/wine.md" "$tmp/wine.json" "$tmp/one-cpu.md" \
    "$tmp/one-cpu.json" "$tmp/count.json" "$tmp/wineserver.log" > "$out"
cat "$out"
echo "bench: written to $out" >&2
