#!/bin/sh
# The demo: builds only what it needs (the 32-bit DLL, the simulator and
# kobctl) and the panel with them, so that ./kob panel works afterwards (in
# the same parallel pass it adds a second or two), then drives the simulated
# bus through the library with kobctl and shows each C call with its result.
# Run it with
#   make demo
# which passes the configure command of the 32-bit tree (KOB_CONFIGURE_WIN32).
# KOB_BIN=FOLDER runs it on a folder that holds KOBDrv32.dll, KOBSrv32.exe
# and kobctl.exe instead, building nothing.
KOB_ROOT=${KOB_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"

if [ "$1" != --run ]; then
    started=$(date +%s)
    . "$KOB_ROOT/scripts/quiet-build.sh"
    # kob_demo: the four programs in one parallel pass.
    target=kob_demo
    [ -n "$KOB_BIN" ] && target=
    kob_quiet_build demo "$target" "the 32-bit DLL, the simulator, kobctl and kobpanel" \
        "$KOB_ROOT/build/demo-build.log" || exit 1
    KOB_DEMO_STARTED=$started "$KOB_ROOT/scripts/with-wine.sh" "$0" --run
    exit $?
fi

bin=${KOB_BIN:-$KOB_ROOT/build/win32/bin}
for f in KOBDrv32.dll KOBSrv32.exe kobctl.exe; do
    if [ ! -f "$bin/$f" ]; then
        echo "demo: $bin/$f is missing" >&2
        exit 1
    fi
done

trace=$KOB_ROOT/build/demo-trace.txt
rm -f "$trace"

# kobctl's lines, indented, its standard error among them. The call that
# starts the simulator keeps its standard error apart: under Wine the
# simulator keeps the Unix standard error of the program whose call started
# it (it lets go of standard input and output), and a pipe there would stay
# open until the simulator stops.
kobctl() {
    wine "$bin/kobctl.exe" "$@" </dev/null 2>&1 | sed 's/^/   /'
}
kobctl_starting() {
    wine "$bin/kobctl.exe" "$@" </dev/null | sed 's/^/   /'
}
stop_simulator() { wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1; }
heading() { printf '\n== %s ==\n' "$*"; }
say() { printf '%s\n' "$*"; }
# Shows one call: what it is for, then kobctl's own lines (the C call with
# its status, the out-parameters, and the error text on failure).
call() {
    why=$1; shift
    [ -n "$why" ] && printf -- '-- %s\n' "$why"
    kobctl "$@"
}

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
printf -- '-- %s\n' "is the bus initialised? A question: its answer is the status (0 = no)"
kobctl_starting IsInitialized
unset KOBSIM_OPTIONS

heading "2. Scan: initialise the bus and list every device"
say "kobctl scan: InitializeKOB(1, 0) when the bus is not initialised, then"
say "GetNumberOfDevices, GetAllDeviceInfo for each address (family, model, serial,"
say "version, status bits) and the Get calls of each family."
kobctl scan

heading "3. Everything about one device"
kobctl info 5

heading "4. Set and read back, one device of each family"
call "Q4 at address 1: set the position" Q4SetPosition 1 500
call "read it back" Q4GetPosition 1
call "P6 at address 3: its input loops back the output" P6SetOutput 3 0x5A
call "" P6GetInput 3
call "LX9 at address 4: the second position" LX9SetPosition2 4 -250
call "" LX9GetPosition2 4
call "NQ7 at address 5: channel 2, then all four channels at once" NQ7SetPosition 5 2 700
call "" NQ7GetAllPositions 5

heading "5. A raw command and its reply"
say "The simulator's devices echo raw commands byte for byte."
call "send 3 bytes, ask for 4" Mcommand 0x10,0x20,0x30 3 4

heading "6. Failures and their error text"
call "there is no device at address 9 (exit status 1)" Q4GetPosition 9
call "the library refuses a channel outside 0..3 before sending anything" NQ7GetPosition 5 4
say "-- kobctl refuses bad input before loading anything (exit status 2):"
kobctl Mcommand 1,2,3 1 1

heading "7. Many calls in one process"
say "kobctl - reads one command per line and prints one result per line; the"
say "library is loaded once (with --json: one JSON object per line)."
printf 'Q4SetMode 2 3\nQ4GetMode 2\nGetBusyStatus\n' | wine "$bin/kobctl.exe" - 2>&1 | sed 's/^/   /'

heading "8. Steer the simulator while programs call the library"
say "kobctl sim sends a command to the running simulator's control channel (no"
say "library load): the hardware changes, and the next call sees it."
call "move the Q4 at address 1 as if its motor had turned" sim move 1 1234
call "the application reads the new position" Q4GetPosition 1
call "inject a fault: reading that position fails with 3009" sim fault fail Q4GetPosition:3009:encoder unplugged
call "" Q4GetPosition 1
call "and back to normal" sim fault clear

heading "9. Watch the values change"
say "The Q4 at address 2 moves at 100 counts per second (on a terminal the"
say "table is redrawn in place; here: one line per device and reading)."
kobctl watch 2 4 --count 3 --interval 250

heading "10. Stop the simulator"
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
printf '\ndemo done in %d s\n' $(( $(date +%s) - ${KOB_DEMO_STARTED:-$(date +%s)} ))
