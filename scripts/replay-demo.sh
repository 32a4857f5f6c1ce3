#!/bin/sh
# A recorded session of examples/session and its replay, under the
# project's Wine prefix (run through scripts/with-wine.sh, as `make` does):
#   1. session.exe runs against the simulator with KOBDRV_LOG set; the
#      simulator answers Q4GetMode 300 ms past its time-out (a late reply);
#   2. KOBSrv32.EXE --replay serves that log, and session.exe runs again
#      against it: the same lines;
#   3. a changed run (another device) gets the divergence.
# It prints each step's output and leaves the logs and traces in OUT_DIR
# (default build/replay-demo).
#
#   ./scripts/with-wine.sh ./scripts/replay-demo.sh [OUT_DIR]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/win32/bin
out=${1:-$root/build/replay-demo}
run=$root/scripts/wine-run.sh
if [ ! -f "$bin/session.exe" ]; then
    echo "replay-demo: $bin/session.exe is missing (make build first)" >&2
    exit 1
fi
rm -rf "$out" && mkdir -p "$out" || exit 1
out=$(cd "$out" && pwd)
win() { printf 'Z:%s' "$1"; }
show() { echo; echo "== $1"; tr -d '\r' <"$2"; }

cd "$bin" || exit 1
"$run" KOBSrv32.exe --stop >/dev/null 2>&1

# 1. The field: the library starts the simulator, which answers late once.
KOBDRV_LOG="$(win "$out/session.log")" \
    KOBSIM_OPTIONS="--exit-when-idle --delay Q4GetMode:1300 --trace-json $(win "$out/simulator.json")" \
    "$run" session.exe >"$out/recorded.out" 2>&1
show "session.exe against the simulator, KOBDRV_LOG=session.log" "$out/recorded.out"
show "session.log" "$out/session.log"

# 2. The desk: the log served as the server, the same program against it.
replay() {   # NAME [session.exe's arguments]
    name=$1; shift
    "$run" KOBSrv32.exe --replay "$(win "$out/session.log")" --trace "$(win "$out/$name.trace")" \
        >"$out/$name.err" 2>&1 &
    pid=$!
    i=0
    until grep -q '^KOBSrv32: replaying ' "$out/$name.err" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "replay-demo: the replay did not start" >&2; exit 1; }
        sleep 0.1
    done
    KOBDRV_LOG="$(win "$out/$name.log")" "$run" session.exe "$@" >"$out/$name.out" 2>&1
    wait "$pid"
    echo "(KOBSrv32.EXE --replay exited with $?)" >>"$out/$name.err"
}
replay replayed
show "KOBSrv32.EXE --replay session.log" "$out/replayed.err"
show "session.exe against the replay" "$out/replayed.out"
tr -d '\r' <"$out/replayed.out" >"$out/replayed.norm"
if tr -d '\r' <"$out/recorded.out" | cmp -s - "$out/replayed.norm"; then
    echo; echo "== the replayed run printed the same lines as the recorded one"
else
    echo; echo "== the replayed run printed other lines:"
    tr -d '\r' <"$out/recorded.out" | diff - "$out/replayed.norm"
fi

# 3. A changed application: another Q4 device.
replay changed 2
show "session.exe 2 against the replay (a changed run)" "$out/changed.out"
show "KOBSrv32.EXE --replay session.log" "$out/changed.err"
echo
echo "(logs and traces in $out)"
