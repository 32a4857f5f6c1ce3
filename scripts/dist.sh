#!/bin/sh
# Packs what a user of the library needs into dist/KOBDrv-<version>.zip, one
# folder KOBDrv-<version>/ with:
#   README.md       the package's own README (scripts/dist/README.md with the
#                   top README's "Using the library" section)
#   LICENSE, CHANGELOG.md   the repository's
#   docs/           KOBCTL.md: kobctl's README without its part about this
#                   repository; SIMULATOR.md: the simulator's README without its
#                   parts about the repository; PANEL.md: the panel's README
#                   without them, with its pictures; STATUS-CODES.md: the top
#                   README's status-code table; kobctl-completion.bash: kobctl's
#                   bash completion.
#   include/        the public header
#   lib/            MinGW import libraries, the .def files (for MSVC's lib),
#                   lib/cmake/KOBDrv: the CMake package
#   toolchain/      CMake toolchain files for MinGW-w64 on Linux, 32-bit and 64-bit
#   bin/            both DLLs, the simulator KOBSrv32.EXE, kobctl.exe (32-bit),
#                   kobctl64.exe and the panel kobpanel.exe (32-bit)
#   examples/       the example programs, a CMake project, a Makefile, a bus file
#
# Usage: scripts/dist.sh [OUTPUT_FOLDER]      (default: dist/)
# Reads the 32-bit and 64-bit build trees of `make build`; KOB_WIN32_DIR and
# KOB_WIN64_DIR name other trees (the tests pass their own). The version is
# the build's (version.txt of the 32-bit tree).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
b32=${KOB_WIN32_DIR:-$root/build/win32}
b64=${KOB_WIN64_DIR:-$root/build/win64}
out=${1:-$root/dist}

fail() { echo "dist: $*" >&2; exit 1; }
need() { [ -f "$1" ] || fail "missing $1 (run make build first)"; }

need "$b32/version.txt"
version=$(cat "$b32/version.txt")
[ -n "$version" ] || fail "$b32/version.txt is empty"
name=KOBDrv-$version

# The simulator's file name case depends on the build; Windows ignores it.
server=$(ls "$b32"/bin/KOBSrv32.[eE][xX][eE] 2>/dev/null | head -n 1)
[ -n "$server" ] || fail "missing $b32/bin/KOBSrv32.EXE (run make build first)"
for f in "$b32/bin/KOBDrv32.dll" "$b64/bin/KOBDrv64.dll" "$b32/bin/kobctl.exe" "$b64/bin/kobctl.exe" \
         "$b32/bin/kobpanel.exe" "$b32/lib/libKOBDrv32.a" "$b64/lib/libKOBDrv64.a" \
         "$b32/KOBDrv32.def" "$b64/KOBDrv64.def" "$root/README.md" "$root/LICENSE" "$root/CHANGELOG.md"; do
    need "$f"
done
command -v zip >/dev/null || fail "zip is not installed (scripts/setup.sh installs it)"

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
pkg=$stage/$name
mkdir -p "$pkg/include" "$pkg/lib/cmake/KOBDrv" "$pkg/toolchain" "$pkg/bin" "$pkg/examples" "$pkg/docs"

cp "$root/LICENSE" "$root/CHANGELOG.md" "$pkg/"

cp "$root/include/KOBDrv32.h" "$pkg/include/"

cp "$b32/lib/libKOBDrv32.a" "$b64/lib/libKOBDrv64.a" "$pkg/lib/"
# The .def files keep their build form (32-bit: Name@n, which MSVC's lib
# turns into _Name@n symbols bound to the undecorated export), with the line
# that makes an MSVC import library from each on top.
def_with_msvc_line() {   # def-file machine output
    {
        printf '; MSVC import library: lib /def:%s /machine:%s /out:%s\n' \
            "$(basename "$3")" "$2" "$(basename "$3" .def).lib"
        cat "$1"
    } > "$3"
}
def_with_msvc_line "$b32/KOBDrv32.def" x86 "$pkg/lib/KOBDrv32.def"
def_with_msvc_line "$b64/KOBDrv64.def" x64 "$pkg/lib/KOBDrv64.def"
for f in KOBDrvConfig.cmake KOBDrvConfigVersion.cmake; do
    sed "s/@VERSION@/$version/g" "$root/scripts/dist/$f" > "$pkg/lib/cmake/KOBDrv/$f"
done
cp "$root/scripts/dist/mingw32.cmake" "$root/scripts/dist/mingw64.cmake" "$root/scripts/dist/mingw-common.cmake" \
   "$pkg/toolchain/"

cp "$b32/bin/KOBDrv32.dll" "$b64/bin/KOBDrv64.dll" "$b32/bin/kobctl.exe" "$b32/bin/kobpanel.exe" "$pkg/bin/"
cp "$server" "$pkg/bin/KOBSrv32.exe"
# The 64-bit kobctl, beside the 32-bit one under a name of its own.
cp "$b64/bin/kobctl.exe" "$pkg/bin/kobctl64.exe"

cp "$root"/examples/*.c "$root/examples/Makefile" "$root/examples/sample.bus" "$pkg/examples/"
cp "$root/examples/package/CMakeLists.txt" "$pkg/examples/CMakeLists.txt"

# section FILE HEADING: the lines of one "## HEADING" section of FILE,
# without the heading.
section() {
    awk -v h="## $2" '$0 == h { on = 1; next } on && /^## / { exit } on' "$1"
}

using=$(section "$root/README.md" "Using the library from C and C++")
[ -n "$using" ] || fail "README.md has no section '## Using the library from C and C++'"
calls=$(section "$root/README.md" "Call log and replay")
[ -n "$calls" ] || fail "README.md has no section '## Call log and replay'"
{
    sed -e "s/@VERSION@/$version/g" -e '/^@USING@$/,$d' "$root/scripts/dist/README.md"
    echo "## Using the library from C and C++"
    printf '%s\n' "$using"
    echo "## Call log and replay"
    echo
    # Without the paragraphs about this repository.
    printf '%s\n' "$calls" | awk 'BEGIN { RS = ""; ORS = "\n\n" } /^In this repository/ { next } { print }'
} > "$pkg/README.md"

# kobctl's README up to its part about the repository.
awk '/^## In this repository/ { exit } { print }' "$root/tools/kobctl/README.md" > "$pkg/docs/KOBCTL.md"
# kobctl's bash completion, which its document tells how to load.
cp "$root/tools/kobctl/kobctl-completion.bash" "$pkg/docs/"

# The panel's README up to its part about the repository, without the lines
# about running it there, and the pictures it shows.
awk '/^## In the repository/ { exit }
     /in the repository/ { next }
     { gsub(/`\.\/kob --stop-server`/, "`KOBSrv32 --stop`"); print }' \
    "$root/tools/kobpanel/README.md" > "$pkg/docs/PANEL.md"
for picture in $(grep -oE '\]\([^)]+\.png\)' "$pkg/docs/PANEL.md" | sed 's/^](//; s/)$//'); do
    mkdir -p "$pkg/docs/$(dirname "$picture")"
    cp "$root/tools/kobpanel/$picture" "$pkg/docs/$picture"
done

# The simulator's README without what only the repository has: paragraphs
# (blocks between blank lines) about its sources, tests, scripts and build
# folders. tests/dist checks that nothing of the kind is left.
awk 'BEGIN { RS = ""; ORS = "\n\n" }
     /scripts\/|build\/|`sim\/|sim_e2e|[Tt]he test[ \n]`|^Layout:|^Tests and demos:|unit tests|fuzz/ { next }
     { print }' "$root/sim/README.md" > "$pkg/docs/SIMULATOR.md"

# The status-code table is the README's section of that name, so the two
# never disagree.
{
    echo "# Status codes"
    section "$root/README.md" "Status codes"
} > "$pkg/docs/STATUS-CODES.md"
grep -q '^| 1000100 ' "$pkg/docs/STATUS-CODES.md" ||
    fail "README.md has no status-code table under '## Status codes'"

rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
echo "dist: $out/$name.zip"
