#!/bin/sh
# Builds the zip with scripts/dist.sh from the given build trees, unpacks it
# into a fresh folder and uses it as a user would: checks its file list, the
# export and import tables and version resources of both DLLs against the
# shipped .def files, the status-code table against the header, then builds
# the examples with the shipped Makefile and runs them, 32-bit and 64-bit,
# against the shipped simulator.
#
#   check-dist.sh WIN32_TREE WIN64_TREE WORK_FOLDER VERSION_INFO_EXE
root=$(cd "$(dirname "$0")/../.." && pwd)
b32=$1 b64=$2 work=$3 version_info=$4
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/out" "$work/pkg" || exit 1
KOB_WIN32_DIR=$b32 KOB_WIN64_DIR=$b64 "$root/scripts/dist.sh" "$work/out" || exit 1
(cd "$work/pkg" && unzip -q "$work/out/KOBDrv-5.08.zip") || exit 1
pkg=$work/pkg

# ---- what is in it -----------------------------------------------------
expected="README.md
SIMULATOR.md
STATUS-CODES.md
bin/KOBDrv32.dll
bin/KOBDrv64.dll
bin/KOBSrv32.exe
bin/kobctl.exe
bin/kobctl64.exe
examples/Makefile
examples/load_by_ordinal.c
examples/read_position.c
include/KOBDrv32.h
lib/KOBDrv32.def
lib/KOBDrv64.def
lib/libKOBDrv32.a
lib/libKOBDrv64.a"
actual=$(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
         sed 's|^bin/KOBSrv32\.[eE][xX][eE]$|bin/KOBSrv32.exe|')
[ "$actual" = "$expected" ] || fail "package files differ:
$(printf '%s\n' "$expected" > "$work/expected"; printf '%s\n' "$actual" | diff "$work/expected" -)"
cmp -s "$pkg/include/KOBDrv32.h" "$root/include/KOBDrv32.h" || fail "header differs from include/"

# The 64-bit binutils read both PE formats.
machine_of() { x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | sed -n 's/.*file format //p'; }
for f in KOBDrv32.dll KOBSrv32.exe kobctl.exe; do
    p=$(ls "$pkg"/bin/$f "$pkg"/bin/KOBSrv32.[eE][xX][eE] 2>/dev/null | grep -i "/$f$" | head -n 1)
    [ "$(machine_of "$p")" = pei-i386 ] || fail "bin/$f is not a 32-bit program ($(machine_of "$p"))"
done
for f in KOBDrv64.dll kobctl64.exe; do
    [ "$(machine_of "$pkg/bin/$f")" = pei-x86-64 ] || fail "bin/$f is not a 64-bit program"
done

# ---- the DLLs against the shipped .def files ------------------------------
for bits in 32 64; do
    def=$pkg/lib/KOBDrv$bits.def
    machine=x86; [ $bits = 64 ] && machine=x64
    head -n 1 "$def" | grep -qx "; MSVC import library: lib /def:KOBDrv$bits.def /machine:$machine /out:KOBDrv$bits.lib" ||
        fail "lib/KOBDrv$bits.def lacks the MSVC line"
    triple=i686-w64-mingw32; [ $bits = 64 ] && triple=x86_64-w64-mingw32
    cmake -DDLL="$pkg/bin/KOBDrv$bits.dll" -DOBJDUMP=$triple-objdump -DDEF="$def" \
          -P "$root/tests/exports/check_exports.cmake" || fail "export/import tables of KOBDrv$bits.dll"
    # The import library names the same DLL and every export of the .def.
    $triple-nm "$pkg/lib/libKOBDrv$bits.a" | grep -c ' T ' > "$work/nm$bits"
    [ "$(cat "$work/nm$bits")" = 55 ] || fail "lib/libKOBDrv$bits.a has $(cat "$work/nm$bits") functions, expected 55"
done

# ---- version resources, read through the Windows API -----------------------
for bits in 32 64; do
    info=$("$root/scripts/wine-run.sh" "$version_info" "$pkg/bin/KOBDrv$bits.dll" | tr -d '\r')
    for line in "fixed 5.8.0.0 product 5.8.0.0 type 2" "FileVersion=5.08" \
                "ProductVersion=5.08" "OriginalFilename=KOBDrv$bits.dll" \
                "FileDescription=KOB serial device bus client library ($bits-bit)"; do
        printf '%s\n' "$info" | grep -qxF "$line" || fail "KOBDrv$bits.dll version resource lacks '$line':
$info"
    done
done

# ---- every status code of the header has its row ---------------------------
grep -E '^#define KOB_(OK|WAIT_|ERR_)' "$pkg/include/KOBDrv32.h" |
    awk '{ v = $3; gsub(/[()]/, "", v); print $2, v }' > "$work/codes"
[ -s "$work/codes" ] || fail "no status codes found in the header"
while read -r name value; do
    grep -q "^| $value |" "$pkg/STATUS-CODES.md" || fail "STATUS-CODES.md has no row for $name ($value)"
done < "$work/codes"

# ---- build the examples as a user would, and run them ------------------------
make -s -C "$pkg/examples" >"$work/make.log" 2>&1 || fail "examples do not build:
$(cat "$work/make.log")"
run_example() {   # program device pattern
    sh "$root/examples/run-example.sh" "$pkg/bin" 0 "$3" "$1" "$2" || fail "$1 $2"
}
run_example read_position.exe 1 '^Q4 device 1: position 0$'
run_example read_position64.exe 1 '^Q4 device 1: position 0$'
run_example load_by_ordinal.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv32\.dll\)$'
run_example load_by_ordinal64.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv64\.dll\)$'

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $work/out/KOBDrv-5.08.zip: all checks passed"
