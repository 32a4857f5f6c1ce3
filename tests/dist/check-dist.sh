#!/bin/sh
# Builds the zip with scripts/dist.sh from the given build trees, unpacks it
# into a fresh folder and uses it as a user would: checks its one top-level
# folder and file list, the export and import tables and version resources
# of both DLLs against the shipped .def files, the status-code table against
# the header, that its documents speak of nothing outside the package, then
# builds the examples with the shipped Makefile and with CMake through the
# shipped package (find_package(KOBDrv), the imported targets, 32-bit and
# 64-bit, from a project inside the package and one outside it) and runs
# them and both kobctl builds against the shipped simulator.
#
#   check-dist.sh WIN32_TREE WIN64_TREE WORK_FOLDER VERSION_INFO_EXE
root=$(cd "$(dirname "$0")/../.." && pwd)
b32=$1 b64=$2 work=$3 version_info=$4
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

version=$(cat "$b32/version.txt") || exit 1
name=KOBDrv-$version
rm -rf "$work" && mkdir -p "$work/out" "$work/unpacked" || exit 1
KOB_WIN32_DIR=$b32 KOB_WIN64_DIR=$b64 "$root/scripts/dist.sh" "$work/out" || exit 1
zip=$work/out/$name.zip
[ -f "$zip" ] || { echo "FAIL: no $zip" >&2; exit 1; }
(cd "$work/unpacked" && unzip -q "$zip") || exit 1
top=$(ls -A "$work/unpacked")
[ "$top" = "$name" ] || fail "the zip unpacks into '$top', not one folder $name"
pkg=$work/unpacked/$name

# ---- what is in it -----------------------------------------------------
expected="KOBCTL.md
README.md
SIMULATOR.md
STATUS-CODES.md
bin/KOBDrv32.dll
bin/KOBDrv64.dll
bin/KOBSrv32.exe
bin/kobctl.exe
bin/kobctl64.exe
examples/CMakeLists.txt
examples/Makefile
examples/load_by_ordinal.c
examples/read_position.c
examples/sample.bus
include/KOBDrv32.h
lib/KOBDrv32.def
lib/KOBDrv64.def
lib/cmake/KOBDrv/KOBDrvConfig.cmake
lib/cmake/KOBDrv/KOBDrvConfigVersion.cmake
lib/libKOBDrv32.a
lib/libKOBDrv64.a"
actual=$(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(printf '%s\n' "$expected" > "$work/expected"; printf '%s\n' "$actual" | diff "$work/expected" -)"
cmp -s "$pkg/include/KOBDrv32.h" "$root/include/KOBDrv32.h" || fail "header differs from include/"

# The 64-bit binutils read both PE formats.
machine_of() { x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | sed -n 's/.*file format //p'; }
for f in KOBDrv32.dll KOBSrv32.exe kobctl.exe; do
    [ "$(machine_of "$pkg/bin/$f")" = pei-i386 ] || fail "bin/$f is not a 32-bit program ($(machine_of "$pkg/bin/$f"))"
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
    python3 "$root/tests/exports/check_exports.py" $triple-objdump "$pkg/bin/KOBDrv$bits.dll" "$def" ||
        fail "export/import tables of KOBDrv$bits.dll"
    # The import library names the same DLL and every export of the .def.
    $triple-nm "$pkg/lib/libKOBDrv$bits.a" | grep -c ' T ' > "$work/nm$bits"
    [ "$(cat "$work/nm$bits")" = 55 ] || fail "lib/libKOBDrv$bits.a has $(cat "$work/nm$bits") functions, expected 55"
done

# ---- version resources, read through the Windows API -----------------------
fixed=$(echo "$version" | awk -F. '{ printf "%d.%d.0.0", $1, $2 }')
for bits in 32 64; do
    info=$("$root/scripts/wine-run.sh" "$version_info" "$pkg/bin/KOBDrv$bits.dll" | tr -d '\r')
    for line in "fixed $fixed product $fixed type 2" "FileVersion=$version" \
                "ProductVersion=$version" "OriginalFilename=KOBDrv$bits.dll" \
                "FileDescription=KOB serial device bus client library ($bits-bit)"; do
        printf '%s\n' "$info" | grep -qxF "$line" || fail "KOBDrv$bits.dll version resource lacks '$line':
$info"
    done
done

# ---- every status code of the header has its row ---------------------------
grep -E '^#define KOB_(OK|WAIT_|ERR_)' "$pkg/include/KOBDrv32.h" |
    awk '{ v = $3; gsub(/[()]/, "", v); print $2, v }' > "$work/codes"
[ -s "$work/codes" ] || fail "no status codes found in the header"
while read -r code_name value; do
    grep -q "^| $value |" "$pkg/STATUS-CODES.md" || fail "STATUS-CODES.md has no row for $code_name ($value)"
done < "$work/codes"

# ---- the documents are for people who have the zip --------------------------
for doc in README.md KOBCTL.md SIMULATOR.md STATUS-CODES.md; do
    # Nothing of the repository: its make targets, ./kob, its scripts or build folders.
    grep -nE 'make (demo|test|build|dist|stress|bench)|\./kob|scripts/|build/win|tools/kobctl|sim/README' "$pkg/$doc" |
        sed "s|^|$doc:|" > "$work/repo-refs"
    [ -s "$work/repo-refs" ] && fail "$doc speaks of the repository:
$(cat "$work/repo-refs")"
    # Every relative link leads to a file of the package.
    grep -oE '\]\([^)#]+' "$pkg/$doc" | sed 's/^](//' | grep -vE '^[a-z]+://' | while read -r target; do
        [ -e "$pkg/$target" ] || echo "$doc links to $target, which is not in the package"
    done > "$work/bad-links"
    [ -s "$work/bad-links" ] && fail "$(cat "$work/bad-links")"
done
grep -q "^# KOBDrv $version " "$pkg/README.md" || fail "README.md does not start with the package's version"
for piece in "find_package(KOBDrv" "kobctl scan" "KOBSIM_OPTIONS"; do
    grep -qF "$piece" "$pkg/README.md" || fail "README.md does not mention $piece"
done
grep -q "^## Exit status" "$pkg/KOBCTL.md" || fail "KOBCTL.md lacks the exit codes"
grep -q "^## Bus file" "$pkg/SIMULATOR.md" || fail "SIMULATOR.md lacks the bus file format"

# ---- build the examples with the shipped Makefile, and run them -------------
make -s -C "$pkg/examples" >"$work/make.log" 2>&1 || fail "examples do not build:
$(cat "$work/make.log")"
run_example() {   # folder program device pattern
    sh "$root/examples/run-example.sh" "$1" 0 "$4" "$2" "$3" || fail "$1/$2 $3"
}
run_example "$pkg/bin" read_position.exe 1 '^Q4 device 1: position 0$'
run_example "$pkg/bin" read_position64.exe 1 '^Q4 device 1: position 0$'
run_example "$pkg/bin" load_by_ordinal.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv32\.dll\)$'
run_example "$pkg/bin" load_by_ordinal64.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv64\.dll\)$'
make -s -C "$pkg/examples" clean >/dev/null 2>&1

# ---- CMake: find_package(KOBDrv) and its imported targets --------------------
# A user's MinGW toolchain file, keeping find_package inside the compiler's
# root as cross toolchains do.
toolchain() {   # bits
    triple=i686-w64-mingw32; [ "$1" = 64 ] && triple=x86_64-w64-mingw32
    cat > "$work/mingw$1.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}
cmake_build() {   # source build bits [cmake options...]
    src=$1 tree=$2 bits=$3
    shift 3
    cmake -S "$src" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$work/mingw$bits.cmake" "$@" >"$tree.log" 2>&1 &&
        cmake --build "$tree" >>"$tree.log" 2>&1
}
# A project of the user's own, outside the package, naming the target of its bitness.
mkdir -p "$work/app"
cp "$root/examples/read_position.c" "$work/app/"
cat > "$work/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(KOBDrv ${WANT_VERSION} REQUIRED)
add_executable(app read_position.c)
target_link_libraries(app PRIVATE KOBDrv::KOBDrv${BITS})
kobdrv_copy_runtime(app)
EOF
for bits in 32 64; do
    toolchain $bits
    dll=KOBDrv$bits.dll
    # The examples' own project, inside the package.
    if cmake_build "$pkg/examples" "$work/examples$bits" $bits; then
        for f in "$dll" KOBSrv32.exe; do
            [ -f "$work/examples$bits/$f" ] || fail "kobdrv_copy_runtime did not put $f beside the $bits-bit examples"
        done
        run_example "$work/examples$bits" read_position.exe 1 '^Q4 device 1: position 0$'
        run_example "$work/examples$bits" load_by_ordinal.exe 2 "^Q4 device 2: position [0-9]+ \\(ordinal 24 of KOBDrv$bits\\.dll\\)\$"
    else
        fail "the package's examples do not build with CMake ($bits-bit):
$(cat "$work/examples$bits.log")"
    fi
    if cmake_build "$work/app" "$work/app$bits" $bits -DBITS=$bits -DWANT_VERSION="$version" \
                   -DKOBDrv_DIR="$pkg/lib/cmake/KOBDrv"; then
        run_example "$work/app$bits" app.exe 2 '^Q4 device 2: position [0-9]+$'
    else
        fail "a project outside the package does not build against KOBDrv::KOBDrv$bits:
$(cat "$work/app$bits.log")"
    fi
done
# The other bitness's target is not there, and a newer version is not this one.
if cmake_build "$work/app" "$work/app-wrong" 32 -DBITS=64 -DWANT_VERSION="$version" \
               -DKOBDrv_DIR="$pkg/lib/cmake/KOBDrv"; then
    fail "a 32-bit project linked KOBDrv::KOBDrv64"
fi
major=${version%%.*}
if cmake -S "$work/app" -B "$work/app-newer" -DCMAKE_TOOLCHAIN_FILE="$work/mingw32.cmake" -DBITS=32 \
         -DWANT_VERSION=$((major + 1)) -DKOBDrv_DIR="$pkg/lib/cmake/KOBDrv" >"$work/app-newer.log" 2>&1; then
    fail "find_package(KOBDrv $((major + 1))) accepted version $version"
fi
grep -q "KOBDrvConfig.cmake, version: $version" "$work/app-newer.log" ||
    fail "the refused version does not name this package's version:
$(cat "$work/app-newer.log")"

# ---- both kobctl builds from the package ----------------------------------------
for exe in kobctl.exe kobctl64.exe; do
    # To a file: the simulator this call starts keeps its standard handles.
    (cd "$pkg/bin" && KOBSIM_OPTIONS=--exit-when-idle "$root/scripts/wine-run.sh" "$exe" --json scan \
        >"$work/scan.json" 2>"$work/kobctl.err" </dev/null)
    status=$?
    "$root/scripts/wine-run.sh" "$pkg/bin/KOBSrv32.exe" --stop >/dev/null 2>&1
    python3 -c '
import json, sys
scan = json.load(sys.stdin)
assert scan["ok"] and scan["exit"] == 0, scan
assert [(d["address"], d["family"], d["version"]) for d in scan["devices"]] == \
    [(1, "Q4", "1.0"), (2, "Q4", "1.0"), (3, "P6", "2.0"), (4, "LX9", "3.0"), (5, "NQ7", "4.0")], scan
' <"$work/scan.json" || fail "bin/$exe --json scan (exit $status): $(cat "$work/scan.json" "$work/kobctl.err")"
    v=$("$root/scripts/wine-run.sh" "$pkg/bin/$exe" --version </dev/null | tr -d '\r' | head -n 1)
    bits=32; [ $exe = kobctl64.exe ] && bits=64
    [ "$v" = "kobctl $version ($bits-bit)" ] || fail "bin/$exe --version says '$v'"
done

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $zip: all checks passed"
