#!/bin/sh
# The round trip of a recorded session, with real processes under Wine:
#   1. an example program runs its session against the simulator with the
#      call log on (KOBDRV_LOG), the simulator answering Q4GetMode past the
#      call's time-out, so that the log holds a late reply;
#   2. KOBSrv32.EXE --replay serves that log to a second run (the same
#      program, or the same program of the other bitness), which must print
#      the same lines and log the same results, call by call, and the
#      replay must end by itself with exit code 0;
#   3. a changed run (another device) must get the divergence error, and the
#      replay must end with a non-zero exit code.
#
#   roundtrip.sh RECORD_DIR RECORD_PROGRAM PLAY_DIR PLAY_PROGRAM WORK_DIR
#
# Each DIR holds its program, the library it loads and KOBSrv32.EXE.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
run=$root/scripts/wine-run.sh
rec_dir=$1 rec_prog=$2 play_dir=$3 play_prog=$4 work=$5

fail() {
    echo "roundtrip: $*" >&2
    "$run" "$play_dir/KOBSrv32.exe" --stop >/dev/null 2>&1
    exit 1
}
win() { printf 'Z:%s' "$1"; }
# A program's output, its line ends made Unix ones.
out() { tr -d '\r' <"$1"; }

rm -rf "$work" && mkdir -p "$work" || exit 1
rec_log=$(win "$work/rec.log")

# 1. Record. The library starts the simulator, which ends once the program
# has unregistered.
(cd "$rec_dir" && KOBDRV_LOG="$rec_log" KOBSIM_OPTIONS="--exit-when-idle --delay Q4GetMode:1300" \
    "$run" "$rec_prog") >"$work/rec.out" 2>&1 || fail "the recording run failed: $(out "$work/rec.out")"
"$run" "$rec_dir/KOBSrv32.exe" --stop >/dev/null 2>&1   # in case it did not end (3: none runs)
grep -q '^Q4GetMode(1) = 258 ' "$work/rec.out" || fail "no late reply was recorded: $(out "$work/rec.out")"

# Starts the replay and waits until it serves: a client that loaded the
# library before would start a simulator of its own.
start_replay() {
    (cd "$play_dir" && exec "$run" KOBSrv32.exe --replay "$rec_log" --replay-speed fast \
        --trace "$(win "$work/$1.trace")" --trace-json "$(win "$work/$1.json")") >"$work/$1.err" 2>&1 &
    replay_pid=$!
    for i in $(seq 1 200); do
        grep -q '^KOBSrv32: replaying ' "$work/$1.err" 2>/dev/null && return 0
        kill -0 "$replay_pid" 2>/dev/null || fail "the replay did not start: $(out "$work/$1.err")"
        sleep 0.1
    done
    fail "the replay did not start within 20 s: $(out "$work/$1.err")"
}

# 2. Replay to an unchanged run.
start_replay replay
(cd "$play_dir" && KOBDRV_LOG="$(win "$work/play.log")" "$run" "$play_prog") >"$work/play.out" 2>&1 ||
    fail "the replayed run failed: $(out "$work/play.out")"
wait "$replay_pid"
status=$?
[ "$status" = 0 ] || fail "the replay ended with $status: $(out "$work/replay.err")"
out "$work/play.out" >"$work/play.norm"
out "$work/rec.out" | cmp -s - "$work/play.norm" ||
    fail "the replayed run printed other lines:
$(out "$work/rec.out" | diff - "$work/play.norm")"
python3 "$root/tests/replay/compare_logs.py" "$work/rec.log" "$work/play.log" || fail "the two logs differ"

# 3. A changed run: another device to move.
start_replay changed
(cd "$play_dir" && "$run" "$play_prog" 2) >"$work/changed.out" 2>&1
wait "$replay_pid"
status=$?
[ "$status" = 5 ] || fail "the replay of a changed run ended with $status, not 5: $(out "$work/changed.err")"
out "$work/changed.out" | grep -q '^Q4GetMode(2) = 3009 | replay diverged: expected Q4GetMode(24) req=\[1\] (log line [0-9]*), received Q4GetMode(24) req=\[2\]$' ||
    fail "the changed run did not get the divergence: $(out "$work/changed.out")"
out "$work/changed.err" | grep -q '^KOBSrv32: the replay of .* diverged: ' ||
    fail "the replay did not report the divergence: $(out "$work/changed.err")"
grep -q ' diverged expected Q4GetMode(24) req=\[1\]' "$work/changed.trace" || fail "the divergence is not traced"
grep -q '"ev":"diverged"' "$work/changed.json" || fail "the divergence is not in the JSON trace"
echo "roundtrip: $rec_prog recorded, replayed to $play_prog call by call; a changed run diverged"
