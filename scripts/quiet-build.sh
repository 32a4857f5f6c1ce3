# Sourced by demo.sh and panel.sh (after wine-env.sh): builds one target of
# the 32-bit tree in one parallel pass, its output into a log, while the
# project's Wine prefix is made alongside the first time, and waits for both.
#
#   kob_quiet_build NAME TARGET WHAT LOG
#
# NAME starts each line said ("demo: ..."); TARGET is the tree's target (empty:
# only the prefix); WHAT says what it builds; LOG is the log file under
# build/. KOB_CONFIGURE_WIN32 is the command that configures the tree when it
# does not exist yet (make passes it); JOBS the number of parallel jobs.
# Returns 1 after showing the end of the log when the build failed.
kob_quiet_build() {
    name=$1 target=$2 what=$3 log=$4
    tree=$KOB_ROOT/build/win32
    mkdir -p "$KOB_ROOT/build"
    prefix_pid=
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "$name: creating the Wine prefix build/wineprefix (once, during the build)"
        (kob_prefix_ready) >/dev/null 2>&1 &
        prefix_pid=$!
    fi
    if [ -n "$target" ]; then
        echo "$name: building $what (log: ${log#"$KOB_ROOT"/})"
        (
            cd "$KOB_ROOT" || exit 1
            if [ ! -f "$tree/CMakeCache.txt" ]; then
                if [ -z "$KOB_CONFIGURE_WIN32" ]; then
                    echo "$name: no build tree in $tree; run 'make $name'"
                    exit 1
                fi
                $KOB_CONFIGURE_WIN32 || exit 1
            fi
            cmake --build "$tree" -j"${JOBS:-$(nproc)}" --target "$target"
        ) >"$log" 2>&1
        if [ $? -ne 0 ]; then
            tail -n 40 "$log" >&2
            echo "$name: the build failed (whole log: $log)" >&2
            [ -n "$prefix_pid" ] && wait "$prefix_pid"
            return 1
        fi
    fi
    if [ -n "$prefix_pid" ]; then
        kill -0 "$prefix_pid" 2>/dev/null && echo "$name: waiting for the Wine prefix"
        wait "$prefix_pid"
    fi
    return 0
}
