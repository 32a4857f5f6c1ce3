#!/bin/sh
# Packs what a user of the library needs into one zip:
#   include/  the public header
#   lib/      MinGW import libraries and the .def files (for MSVC's lib)
#   bin/      both DLLs, the simulator KOBSrv32.EXE and kobctl
#   examples/ the example programs and a Makefile that builds them here
#   README.md, STATUS-CODES.md, and the simulator's README when there is one
#
# Usage: scripts/dist.sh [OUTPUT_FOLDER]      (default: dist/)
# Reads the 32-bit and 64-bit build trees of `make build`; KOB_WIN32_DIR and
# KOB_WIN64_DIR name other trees (the tests pass their own).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
b32=${KOB_WIN32_DIR:-$root/build/win32}
b64=${KOB_WIN64_DIR:-$root/build/win64}
out=${1:-$root/dist}
version=5.08
zip_name=KOBDrv-$version.zip

fail() { echo "dist: $*" >&2; exit 1; }
need() { [ -f "$1" ] || fail "missing $1 (run make build first)"; }

# The simulator's file name case depends on the build; Windows ignores it.
server=$(ls "$b32"/bin/KOBSrv32.[eE][xX][eE] 2>/dev/null | head -n 1)
[ -n "$server" ] || fail "missing $b32/bin/KOBSrv32.EXE (run make build first)"
for f in "$b32/bin/KOBDrv32.dll" "$b64/bin/KOBDrv64.dll" "$b32/bin/kobctl.exe" \
         "$b32/lib/libKOBDrv32.a" "$b64/lib/libKOBDrv64.a" \
         "$b32/KOBDrv32.def" "$b64/KOBDrv64.def" "$root/README.md"; do
    need "$f"
done
command -v zip >/dev/null || fail "zip is not installed (scripts/setup.sh installs it)"

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/include" "$stage/lib" "$stage/bin" "$stage/examples"

cp "$root/include/KOBDrv32.h" "$stage/include/"

cp "$b32/lib/libKOBDrv32.a" "$b64/lib/libKOBDrv64.a" "$stage/lib/"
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
def_with_msvc_line "$b32/KOBDrv32.def" x86 "$stage/lib/KOBDrv32.def"
def_with_msvc_line "$b64/KOBDrv64.def" x64 "$stage/lib/KOBDrv64.def"

cp "$b32/bin/KOBDrv32.dll" "$b64/bin/KOBDrv64.dll" "$server" \
   "$b32/bin/kobctl.exe" "$stage/bin/"
# The 64-bit kobctl, beside the 32-bit one under a name of its own.
[ -f "$b64/bin/kobctl.exe" ] && cp "$b64/bin/kobctl.exe" "$stage/bin/kobctl64.exe"

cp "$root"/examples/*.c "$root/examples/Makefile" "$stage/examples/"

cp "$root/README.md" "$stage/"
[ -f "$root/sim/README.md" ] && cp "$root/sim/README.md" "$stage/SIMULATOR.md"
# The status-code table is the README's section of that name, so the two
# never disagree.
awk '/^## Status codes/ { on = 1; sub(/^## /, "# ") }
     on && /^## / && !/Status codes/ { exit }
     on' "$root/README.md" > "$stage/STATUS-CODES.md"
grep -q '^| 1000100 ' "$stage/STATUS-CODES.md" ||
    fail "README.md has no status-code table under '## Status codes'"

rm -f "$out/$zip_name"
(cd "$stage" && zip -q -r -X "$out/$zip_name" .)
echo "dist: $out/$zip_name"
