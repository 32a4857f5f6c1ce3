# Sourced by the scripts that run Windows programs: the project's own Wine
# prefix, never the user's ~/.wine.
KOB_ROOT=${KOB_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
export WINEPREFIX=${KOB_WINEPREFIX:-$KOB_ROOT/build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
kob_prefix_ready() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
    fi
}
