#!/bin/sh
# Runs a command as one Wine run: the Wine prefixes that it uses are started
# once, each with an Xvfb display of its own, and afterwards, passing or
# failing, every one of them is ended (wineserver -k for each: every process
# of the prefix) with its display.
#
#   with-wine.sh COMMAND...          the project's prefix (build/wineprefix,
#                                    or KOB_WINEPREFIX) started first, with
#                                    DISPLAY set to its display
#   with-wine.sh --lazy COMMAND...   no prefix started first: each test of
#                                    a ctest run starts its own on first use
#                                    (scripts/wine-test.sh)
#
# Inside another run (KOB_WINE_RUN set) it only adds the prefix to that run.
. "$(dirname "$0")/wine-env.sh"
lazy=
if [ "$1" = --lazy ]; then
    lazy=1
    shift
fi

if [ -n "$KOB_WINE_RUN" ] && [ -d "$KOB_WINE_RUN" ]; then
    [ -n "$lazy" ] || kob_prefix_start || exit 1
    exec "$@"
fi

KOB_WINE_RUN=$(mktemp -d "${TMPDIR:-/tmp}/kob-wine-run.XXXXXX") || exit 1
export KOB_WINE_RUN
trap 'kob_run_end' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "$lazy" ]; then
    # The template once, before the tests that copy it start together.
    kob_template_ready || exit 1
else
    kob_prefix_start || exit 1
fi
"$@"
