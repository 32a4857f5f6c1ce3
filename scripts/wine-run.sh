#!/bin/sh
# Runs one Windows program under the project's Wine prefix and passes on its
# exit status. Used as the cross-compiling emulator of ctest.
. "$(dirname "$0")/wine-env.sh"
kob_prefix_ready
prog=$1; shift
# `wine` runs 64-bit programs too (the prefix is 64-bit); Debian keeps
# wine64 off the PATH.
exec wine "$prog" "$@"
