#!/bin/sh
# make stress: the stress and fault runs of kobstress.exe against the
# simulator, with the summary table at the end. Extra arguments go to
# kobstress (for example --procs 16 --threads 8 --calls 5000, --seed 7,
# --scenarios load,kill-server, --server standin); KOB_STRESS_ARGS adds more.
# Run inside scripts/with-wine.sh, which ends every process of the prefix.
set -e
cd "$(dirname "$0")/.."
bin=${KOB_BIN:-build/win32/bin}
if [ ! -f "$bin/kobstress.exe" ]; then
    echo "stress: $bin/kobstress.exe is missing: run make build first" >&2
    exit 2
fi
# shellcheck disable=SC2086
exec ./scripts/wine-run.sh "$bin/kobstress.exe" "$@" $KOB_STRESS_ARGS
