#!/bin/sh
# Runs one example program under Wine from the folder that holds the library
# and the simulator, checks its exit status and output, and stops the
# simulator that the library started for it.
#
#   run-example.sh BIN_DIR EXPECTED_EXIT PATTERN PROGRAM [ARGS...]
#
# PATTERN is an extended regular expression that some line of the program's
# output (standard output and error together) must match.
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$1 expected_exit=$2 pattern=$3 program=$4
shift 4

server=$(cd "$bin" 2>/dev/null && ls KOBSrv32.[eE][xX][eE] 2>/dev/null | head -n 1)
if [ -z "$server" ]; then
    echo "run-example: no KOBSrv32.EXE in $bin (the simulator is not built)" >&2
    exit 1
fi
cd "$bin" || exit 1
# The simulator the library starts reads its options from the environment:
# it ends by itself once the example has unregistered.
output=$(KOBSIM_OPTIONS=--exit-when-idle "$root/scripts/wine-run.sh" "$program" "$@" 2>&1)
status=$?
# In case it did not (the example died before unloading): 3 means none runs.
"$root/scripts/wine-run.sh" "$server" --stop >/dev/null 2>&1

printf '%s\n' "$output"
if [ "$status" != "$expected_exit" ]; then
    echo "run-example: $program exited with $status, expected $expected_exit" >&2
    exit 1
fi
if ! printf '%s\n' "$output" | tr -d '\r' | grep -Eq "$pattern"; then
    echo "run-example: no output line matches: $pattern" >&2
    exit 1
fi
