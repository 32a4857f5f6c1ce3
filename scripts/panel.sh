#!/bin/sh
# make panel: builds only what the panel needs (the 32-bit DLL, the simulator
# and kobpanel: the target kob_panel) in one parallel pass, quietly into
# build/panel-build.log while the Wine prefix is made the first time, then
# runs the panel through ./kob panel with this script's arguments. The panel
# is a window: it needs DISPLAY.
KOB_ROOT=${KOB_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"

if [ -z "$DISPLAY" ]; then
    echo "panel: the panel is a window and DISPLAY is not set: run 'make panel' on a desktop" >&2
    exit 2
fi
. "$KOB_ROOT/scripts/quiet-build.sh"
kob_quiet_build panel kob_panel "the 32-bit DLL, the simulator and kobpanel" \
    "$KOB_ROOT/build/panel-build.log" || exit 1
echo "panel: running ./kob panel (the simulator keeps running after the window closes: ./kob --stop-server)"
exec "$KOB_ROOT/kob" panel "$@"
