#!/bin/sh
# Runs one class of the panel's end-to-end tests in the project's Wine prefix.
#   run.sh BIN_DIR TestClass
KOB_ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"
kob_prefix_ready
exec python3 "$(dirname "$0")/e2e.py" "$@"
