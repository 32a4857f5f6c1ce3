#!/bin/sh
# The demo: drives the simulated bus through the library with kobctl, one
# call per step, and shows each C call with its result. Run it with
#   make demo        (builds first; runs inside scripts/with-wine.sh)
# Needs the 32-bit build in build/win32/bin (KOBDrv32.dll, KOBSrv32.exe,
# kobctl.exe) or the folder in KOB_BIN.
KOB_ROOT=${KOB_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"
kob_prefix_ready

bin=${KOB_BIN:-$KOB_ROOT/build/win32/bin}
for f in KOBDrv32.dll KOBSrv32.exe kobctl.exe; do
    if [ ! -f "$bin/$f" ]; then
        echo "demo: $bin/$f is missing; run 'make build' first" >&2
        exit 1
    fi
done

trace=$KOB_ROOT/build/demo-trace.txt
rm -f "$trace"

# kobctl's output goes through a file: the simulator that the library starts
# keeps the caller's standard handles open under Wine, so a pipe from the
# first call would stay open until the simulator stops.
out=$(mktemp)
kobctl() {
    wine "$bin/kobctl.exe" "$@" >"$out" 2>&1 </dev/null
    rc=$?
    sed 's/^/   /' "$out"
    return $rc
}
stop_simulator() { wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1; rm -f "$out"; }
heading() { printf '\n== %s ==\n' "$*"; }
say() { printf '%s\n' "$*"; }
# Shows one call: what it is for, then kobctl's own lines (the C call with
# its status, the out-parameters, and the error text on failure).
call() {
    why=$1; shift
    [ -n "$why" ] && printf -- '-- %s\n' "$why"
    kobctl "$@"
}

started=$(date +%s)
# A simulator left running by an earlier ./kob session would carry its state
# (and options) into the demo: start from nothing.
stop_simulator
trap stop_simulator EXIT INT TERM

heading "1. Loading the library starts the simulator"
say "Every kobctl run loads KOBDrv32.dll. The library finds no server, so it"
say "starts KOBSrv32.EXE from its own folder (here the simulator, with a trace"
say "of every exchange), opens the request block and registers the program."
KOBSIM_OPTIONS="--trace $(winepath -w "$trace" 2>/dev/null)"
export KOBSIM_OPTIONS
call "is the bus initialised yet? (the answer is the status itself: 0 = no)" IsInitialized
unset KOBSIM_OPTIONS

heading "2. Initialise the bus"
call "InitializeKOB(commPort, analog)" InitializeKOB 1 0
call "the answer to a question is the status, so 1 also brings a text" IsInitialized
call "" GetNumberOfDevices

heading "3. Scan: every device by address"
say "kobctl scan: GetNumberOfDevices, then GetAllDeviceInfo(address, &info1..&info8)"
say "for each address, then the family's Get calls. The simulator fills info1..info8"
say "with family id (1 Q4, 2 P6, 3 LX9, 4 NQ7), model, serial, version, number of"
say "positions, baud rate, status bits and address."
kobctl scan

heading "4. Set and read back, one device of each family"
say "Q4 at address 1"
call "set the mode" Q4SetMode 1 2
call "read it back" Q4GetMode 1
call "set the position" Q4SetPosition 1 500
call "read it back" Q4GetPosition 1
say "P6 at address 3 (its input loops back its output)"
call "set the output" P6SetOutput 3 0x5A
call "read the input" P6GetInput 3
say "LX9 at address 4"
call "set the resolution" LX9SetResolution 4 8
call "read it back" LX9GetResolution 4
call "set the second position" LX9SetPosition2 4 -250
call "read it back" LX9GetPosition2 4
say "NQ7 at address 5, channel 2"
call "set the position of channel 2" NQ7SetPosition 5 2 700
call "read it back" NQ7GetPosition 5 2
call "all four channels at once" NQ7GetAllPositions 5

heading "5. A raw command and its reply"
say "The simulator's devices echo raw commands byte for byte."
call "send 3 bytes, ask for 4" Mcommand 0x10,0x20,0x30 3 4

heading "6. A failure and its error text"
call "there is no device at address 9" Q4GetPosition 9
call "the library refuses a channel outside 0..3 before sending anything" NQ7GetPosition 5 4

heading "7. Watch a moving position"
say "The Q4 at address 2 moves at 100 counts per second."
kobctl watch 2 --count 5 --interval 250

heading "8. Stop the simulator"
say "The library never stops the server; KOBSrv32.EXE --stop asks it to exit."
say "Its trace, one line per exchange (first and last lines):"
if [ -f "$trace" ]; then
    head -n 3 "$trace" | sed 's/^/   /'
    say "   ..."
    tail -n 3 "$trace" | sed 's/^/   /'
fi
if wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1; then
    say "simulator stopped"
else
    say "no simulator to stop (it had already exited)"
fi
trap - EXIT INT TERM
rm -f "$out"
printf '\ndemo done in %d s\n' $(( $(date +%s) - started ))
