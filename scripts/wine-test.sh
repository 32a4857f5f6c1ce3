#!/bin/sh
# Runs one Wine test, whose command line follows, in a Wine prefix that no
# other test uses meanwhile: a prefix is its own wineserver, so its own
# named objects, and here its own display. kob_wine_test() (cmake/
# helpers.cmake) makes this the command of every test that runs Windows
# programs, with the test property RESOURCE_GROUPS wineprefix:1.
#
# With the prefix list tests/wine-prefixes.json (which the test presets,
# and so make test, give ctest as its resource file) ctest hands each such test one
# prefix id in CTEST_RESOURCE_GROUP_0_WINEPREFIX ("id:3,slots:1"): the test
# runs in build/wine/prefix-3, made from the template on first use. Without
# one, the test runs in the project's prefix (build/wineprefix, or
# KOB_WINEPREFIX) and takes turns there with every other such test.
#
# The programs of the test find the prefix in KOB_WINEPREFIX (scripts/
# wine-env.sh). Inside scripts/with-wine.sh the prefix is started once for
# the run and ended with it.
KOB_ROOT=$(cd "$(dirname "$0")/.." && pwd)
export KOB_ROOT
. "$KOB_ROOT/scripts/wine-env.sh"

group=$CTEST_RESOURCE_GROUP_0_WINEPREFIX
if [ -n "$group" ]; then
    id=${group#id:}
    id=${id%%,*}
    export KOB_WINEPREFIX="$KOB_WINE_DIR/prefix-$id"
    export WINEPREFIX="$KOB_WINEPREFIX"
    kob_prefix_fresh || exit 1
elif [ "$1" != --turn ]; then
    # One test at a time in the shared prefix: this script again, holding
    # the lock (flock -o: the test's programs do not hold it).
    mkdir -p "$KOB_WINE_DIR" || exit 1
    exec flock -o "$KOB_WINE_DIR/shared-prefix.lock" sh "$0" --turn "$@"
else
    shift
    export KOB_WINEPREFIX="$WINEPREFIX"
fi
kob_prefix_start || exit 1
exec "$@"
