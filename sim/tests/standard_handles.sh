#!/bin/sh
# The simulator's standard handles as a shell hands them over, in the
# project's Wine prefix (the fixed object names: no other simulator may run).
#   standard_handles.sh BIN_DIR CASE
# Cases:
#   hand_pipe  `KOBSrv32.EXE --trace FILE | cat`, started by hand: the pipe
#              ends at once (a copy detached from it serves), and the
#              simulator serves on until --stop.
#   terminal   in a terminal, a program whose load starts the simulator with
#              KOBSIM_OPTIONS="--trace -": the library hands the simulator
#              no standard handles, and the trace is on the terminal.
# Exit status 77: the case cannot run here (no `script` for a terminal).
KOB_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"
kob_prefix_ready
bin=$1
case_name=$2
sim="$bin/KOBSrv32.exe"
fail() { echo "standard_handles $case_name: $*" >&2; wine "$sim" --stop >/dev/null 2>&1; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

case $case_name in
hand_pipe)
    # Without the detached copy the pipe would stay open while the
    # simulator serves, and the time-out would end the pipeline.
    timeout 30 sh -c 'wine "$0" --trace "Z:$1" | cat' "$sim" "$tmp/trace.txt" >"$tmp/out" 2>&1 ||
        fail "the pipe did not end: $(cat "$tmp/out")"
    wine "$sim" --stop || fail "no simulator served on after the pipe ended"
    ;;
terminal)
    command -v script >/dev/null || exit 77
    # A wide terminal, so that no trace line is wrapped.
    KOBSIM_OPTIONS="--trace -" timeout 60 script -qc \
        "stty cols 400; wine '$bin/kobclient.exe' 'Z:$bin/KOBDrv32.dll' 0 call; echo client=\$?; wine '$sim' --stop" \
        /dev/null >"$tmp/out" 2>&1
    tr -d '\r' <"$tmp/out" >"$tmp/text"
    for piece in 'Register(50000) caption="kobclient.exe"' 'Q4GetPosition(28) req=0 result=3001' \
                 'Unregister(50001)' 'client=185'; do
        grep -qF "$piece" "$tmp/text" || fail "no '$piece' on the terminal: $(cat "$tmp/text")"
    done
    ;;
*)
    echo "standard_handles: unknown case $case_name" >&2
    exit 2
    ;;
esac
