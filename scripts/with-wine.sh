#!/bin/sh
# Runs a command with the project's Wine prefix and an Xvfb display of its
# own; afterwards, passing or failing, ends every process of the prefix and
# stops the Xvfb.
. "$(dirname "$0")/wine-env.sh"
kob_prefix_ready

display=
for n in $(seq 91 140); do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=$n; break; fi
done
xvfb_pid=
if [ -n "$display" ] && command -v Xvfb >/dev/null; then
    Xvfb :$display -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:$display
    for i in $(seq 1 50); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.1; done
fi

cleanup() {
    wineserver -k >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT INT TERM

# Wine's own background programs (services, explorer, device drivers) start
# with the first Windows program of the prefix and inherit its standard
# handles: a test's output pipe would then stay open until the prefix goes
# idle, and ctest would wait for it. Start them here, with no pipe to hold,
# and keep the server running until the end.
wineserver -p >/dev/null 2>&1
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

# The prefix's desktop takes the display of the first program that needs
# it, and a desktop started by a program run without a display stays without
# one for every later window of the run. The anchor (tests/wine/
# desktop_anchor.cpp) makes the desktop now, with this run's display, and
# holds it until the end.
anchor=$KOB_ROOT/build/win32/bin/desktop_anchor.exe
if [ -n "$DISPLAY" ] && [ -f "$anchor" ]; then
    ready=$(mktemp -u "${TMPDIR:-/tmp}/kob-desktop.XXXXXX")
    wine "$anchor" "Z:$ready" </dev/null >/dev/null 2>&1 &
    for i in $(seq 1 100); do [ -e "$ready" ] && break; sleep 0.1; done
    if [ ! -e "$ready" ]; then
        echo "with-wine.sh: the desktop anchor did not start: windows may not work in this run" >&2
    fi
    rm -f "$ready"
fi

"$@"
