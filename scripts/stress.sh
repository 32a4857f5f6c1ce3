#!/bin/sh
# make stress: the stress and fault runs of kobstress.exe against the
# simulator, with the summary table at the end (and as JSON in
# build/stress-summary.json). Extra arguments go to kobstress (for example
# --procs 16 --threads 8 --calls 5000, --seed 7, --scenarios
# load,kill-server, --server standin); KOB_STRESS_ARGS adds more.
#
# The runs use a Wine prefix of their own, build/wineprefix-stress
# (KOB_STRESS_WINEPREFIX picks another): every scenario needs the bus's
# named objects to itself and ends every program of its prefix afterwards,
# so a simulator that ./kob started in the project's prefix keeps running,
# with its bus as it was, and does not get in the way.
set -e
cd "$(dirname "$0")/.."
bin=${KOB_BIN:-build/win32/bin}
if [ ! -f "$bin/kobstress.exe" ]; then
    echo "stress: $bin/kobstress.exe is missing: run make build first" >&2
    exit 2
fi
KOB_WINEPREFIX=${KOB_STRESS_WINEPREFIX:-$PWD/build/wineprefix-stress}
export KOB_WINEPREFIX
if [ ! -f "$KOB_WINEPREFIX/system.reg" ]; then
    echo "stress: creating the Wine prefix $KOB_WINEPREFIX (once, about 15 s)"
fi
# Every other client process is a 64-bit one, from the 64-bit tree, when it
# is built (KOB_BIN64 picks another folder).
bin64=${KOB_BIN64:-build/win64/bin}
client64=
if [ -f "$bin64/kobstress.exe" ]; then
    client64=$(printf 'Z:%s' "$(cd "$bin64" && pwd)/kobstress.exe" | tr / '\\')
else
    echo "stress: no $bin64/kobstress.exe: 32-bit clients only" >&2
fi
# shellcheck disable=SC2086
exec ./scripts/with-wine.sh ./scripts/wine-run.sh "$bin/kobstress.exe" \
    --json build/stress-summary.json ${client64:+--client64 "$client64"} "$@" $KOB_STRESS_ARGS
