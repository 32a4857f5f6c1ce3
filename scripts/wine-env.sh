# Sourced by the scripts that run Windows programs: the project's own Wine
# prefixes, never the user's ~/.wine.
#
#   build/wineprefix         the project's prefix: ./kob, the demo, the
#                            benchmark, Wine tests run without the prefix list
#   build/wine/template      made once by wineboot and never run; every other
#                            prefix starts as a copy of it
#   build/wine/prefix-N      the test prefixes, one per id of
#                            tests/wine-prefixes.json (scripts/wine-test.sh)
#
# KOB_WINEPREFIX picks another prefix (make stress uses build/wineprefix-stress).
KOB_ROOT=${KOB_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
KOB_WINE_DIR=$KOB_ROOT/build/wine
export WINEPREFIX=${KOB_WINEPREFIX:-$KOB_ROOT/build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The template, made once (wineboot takes about 11 s) by whichever script
# needs it first; the others wait for it. It is made again when Wine has
# changed since, and its copies follow (they name the template they come
# from in .kob-template).
kob_template_ready() {
    template=$KOB_WINE_DIR/template
    wine_version=$(wine --version 2>/dev/null)
    if [ -f "$template/.kob-made" ] && [ "$(sed -n 2p "$template/.kob-made")" = "$wine_version" ]; then
        return 0
    fi
    mkdir -p "$KOB_WINE_DIR" || return 1
    (
        flock 9
        if [ -f "$template/.kob-made" ] && [ "$(sed -n 2p "$template/.kob-made")" = "$wine_version" ]; then
            exit 0
        fi
        rm -rf "$template"
        mkdir -p "$template" || exit 1
        WINEPREFIX=$template wineboot -i </dev/null >/dev/null 2>&1 9>&-
        WINEPREFIX=$template wineserver -w 9>&-
        [ -f "$template/system.reg" ] || { echo "wine-env.sh: wineboot made no prefix in $template" >&2; exit 1; }
        printf '%s\n%s\n' "$(date +%s)-$$" "$wine_version" > "$template/.kob-made"
    ) 9>"$KOB_WINE_DIR/template.lock"
}

# kob_prefix_copy PREFIX: PREFIX as a fresh copy of the template. The system
# folders (about 1.2 GB, only ever read) are hard links to the template's
# files; everything else, the registry above all, is a copy of its own.
kob_prefix_copy() {
    kob_template_ready || return 1
    template=$KOB_WINE_DIR/template
    new=$1.new
    [ -d "$1" ] && WINEPREFIX=$1 wineserver -k >/dev/null 2>&1
    rm -rf "$new" && mkdir -p "$new" && cp -al "$template/." "$new/" || return 1
    windows=$new/drive_c/windows
    find "$new" \( -path "$windows/system32" -o -path "$windows/syswow64" -o -path "$windows/winsxs" \) -prune \
        -o -type f -links +1 -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} + ||
        return 1
    rm -f "$new/.kob-made"
    sed -n 1p "$template/.kob-made" > "$new/.kob-template"
    rm -rf "$1" && mv "$new" "$1"
}

# Makes $WINEPREFIX when it does not exist yet.
kob_prefix_ready() {
    [ -f "$WINEPREFIX/system.reg" ] || kob_prefix_copy "$WINEPREFIX"
}

# Makes $WINEPREFIX afresh when it is not a copy of the current template.
kob_prefix_fresh() {
    kob_template_ready || return 1
    if [ "$(cat "$WINEPREFIX/.kob-template" 2>/dev/null)" != "$(sed -n 1p "$KOB_WINE_DIR/template/.kob-made")" ]; then
        kob_prefix_copy "$WINEPREFIX"
    fi
}

# kob_prefix_start: $WINEPREFIX made if need be and, inside a run of
# scripts/with-wine.sh (KOB_WINE_RUN), started once for the run: an Xvfb
# display of its own (the panel's tests take screenshots of the whole
# screen), its wineserver kept running until the run ends, Wine's
# background programs, and the desktop anchor. Sets DISPLAY to the prefix's
# display.
#
# Wine's background programs (services, explorer, device drivers) start with
# the first Windows program of the prefix and inherit its standard handles:
# a test's output pipe would then stay open until the prefix goes idle, and
# ctest would wait for it. They start here, with no pipe to hold.
#
# The prefix's desktop takes the display of the first program that needs
# it, and a desktop started by a program run without a display stays without
# one for every later window of the run. The anchor (tests/wine/
# desktop_anchor.cpp) makes the desktop now, with the prefix's display, and
# holds it until the end.
kob_prefix_start() {
    kob_prefix_ready || return 1
    [ -n "$KOB_WINE_RUN" ] || return 0
    state=$KOB_WINE_RUN/$(printf '%s' "$WINEPREFIX" | cksum | cut -d' ' -f1)
    if [ ! -f "$state/started" ]; then
        mkdir -p "$state" || return 1
        # A test prefix still running from a run that was killed would keep
        # its desktop on that run's display.
        case $WINEPREFIX in
            "$KOB_WINE_DIR"/*) wineserver -k >/dev/null 2>&1 ;;
        esac
        printf '%s\n' "$WINEPREFIX" > "$state/prefix"
        if command -v Xvfb >/dev/null; then
            # Xvfb picks a free display and writes its number once it
            # accepts connections. In a session of its own, as the
            # wineserver and the anchor: whatever ends the test that
            # started them, they last until the run ends them. (A
            # background job of this shell leads no process group, so
            # setsid runs it in place and $! is Xvfb's own id.)
            setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
                3>"$state/display" </dev/null >/dev/null 2>&1 &
            echo $! > "$state/xvfb.pid"
            for i in $(seq 1 100); do [ -s "$state/display" ] && break; sleep 0.1; done
            if [ ! -s "$state/display" ]; then
                echo "wine-env.sh: Xvfb gave no display: windows will not work in $WINEPREFIX" >&2
                rm -f "$state/display"
            fi
        fi
        [ -f "$state/display" ] && export DISPLAY=":$(tr -dc 0-9 < "$state/display")"
        setsid wineserver -p </dev/null >/dev/null 2>&1
        setsid wine cmd.exe /c exit </dev/null >/dev/null 2>&1
        anchor=$KOB_ROOT/build/win32/bin/desktop_anchor.exe
        if [ -n "$DISPLAY" ] && [ -f "$anchor" ]; then
            ready=$state/anchor-ready
            setsid wine "$anchor" "Z:$ready" </dev/null >/dev/null 2>&1 &
            for i in $(seq 1 100); do [ -e "$ready" ] && break; sleep 0.1; done
            if [ ! -e "$ready" ]; then
                echo "wine-env.sh: the desktop anchor did not start: windows may not work in $WINEPREFIX" >&2
            fi
        fi
        touch "$state/started"
    fi
    if [ -f "$state/display" ]; then
        export DISPLAY=":$(tr -dc 0-9 < "$state/display")"
    fi
    return 0
}

# kob_run_end: ends every prefix that this run started (wineserver -k ends
# all its processes) and its display.
kob_run_end() {
    [ -n "$KOB_WINE_RUN" ] && [ -d "$KOB_WINE_RUN" ] || return 0
    for state in "$KOB_WINE_RUN"/*/; do
        [ -f "$state/prefix" ] || continue
        (
            WINEPREFIX=$(cat "$state/prefix") wineserver -k >/dev/null 2>&1
            pid=$(cat "$state/xvfb.pid" 2>/dev/null)
            if [ -n "$pid" ] && grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; then
                kill "$pid" 2>/dev/null
            fi
        ) &
    done
    wait
    rm -rf "$KOB_WINE_RUN"
}
