#!/bin/sh
# Makes the panel's pictures for the READMEs: tools/kobpanel/kobpanel.png,
# the panel on the bus of picture.bus with the NQ7 selected and two of its
# positions set through the panel's fields while the plot runs;
# kobpanel-simulator.png, its Simulator page after a move and a fault rule;
# and kobpanel-gone.png, the panel after the simulator under it stopped.
#   scripts/with-wine.sh tools/kobpanel/tests/picture.sh [OUT.png [SIMULATOR.png [GONE.png]]]
set -e
KOB_ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
. "$KOB_ROOT/scripts/wine-env.sh"
bin=$KOB_ROOT/build/win32/bin
out=${1:-$KOB_ROOT/tools/kobpanel/kobpanel.png}
out_sim=${2:-$KOB_ROOT/tools/kobpanel/kobpanel-simulator.png}
out_gone=${3:-$KOB_ROOT/tools/kobpanel/kobpanel-gone.png}
probe() { wine "$bin/kobpanel_probe.exe" "$@"; }
# No window manager under Xvfb: Wine draws the window's frame itself.
key='HKCU\Software\Wine\AppDefaults\kobpanel.exe\X11 Driver'
wine reg add "$key" /v Decorated /d N /f >/dev/null 2>&1
trap 'wine reg delete "HKCU\Software\Wine\AppDefaults\kobpanel.exe" /f >/dev/null 2>&1; wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1' EXIT
wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1 || true
KOBSIM_OPTIONS="--bus $(winepath -w "$KOB_ROOT/tools/kobpanel/tests/picture.bus")" \
    wine "$bin/kobpanel.exe" >/dev/null 2>&1 </dev/null &
probe wait 30000 >/dev/null
sleep 2
probe select 102 4            # the NQ7 at 5
sleep 9
probe set-text 1109 2000      # position, ch 1
probe click 1209
sleep 9
probe set-text 1110 -800      # position, ch 2
probe click 1210
sleep 9
set -- $(probe rect)
rect="${3}x${4}+${1}+${2}"
xwd -root -silent | convert xwd:- -crop "$rect" +repage -strip "$out"
# The Simulator page: the Q4 at 2 moved, then its readings delayed past their time-out.
probe select 102 1
sleep 2
probe tab Simulator
probe set-text 235 5000       # position
probe click 236               # Move
probe set-text 246 Q4GetPosition:1500
probe click 247               # Add rule
sleep 3
xwd -root -silent | convert xwd:- -crop "$rect" +repage -strip "$out_sim"
# The simulator stopped under the panel, the NQ7 selected: the state line.
probe tab Plot
probe select 102 4
sleep 6
wine "$bin/KOBSrv32.exe" --stop >/dev/null 2>&1
sleep 5
xwd -root -silent | convert xwd:- -crop "$rect" +repage -strip "$out_gone"
probe close 20000 >/dev/null
echo "$out $out_sim $out_gone"
