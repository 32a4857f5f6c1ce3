#!/bin/sh
# Runs one Windows program under the project's Wine prefix and passes on its
# exit status. Used as the cross-compiling emulator of ctest.
. "$(dirname "$0")/wine-env.sh"
kob_prefix_ready
prog=$1; shift
case "$prog" in
    *64.exe|*_64.exe) exec wine64 "$prog" "$@" 2>/dev/null ;;
esac
exec wine "$prog" "$@"
