#!/bin/sh
# Runs one Windows program under the project's Wine prefix (or the one
# KOB_WINEPREFIX names: scripts/wine-test.sh sets it for a test) and passes
# on its exit status. The emulator of the Windows trees' programs.
. "$(dirname "$0")/wine-env.sh"
kob_prefix_ready || exit 1
prog=$1; shift
# `wine` runs 64-bit programs too (the prefix is 64-bit); Debian keeps
# wine64 off the PATH.
exec wine "$prog" "$@"
