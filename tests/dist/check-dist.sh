#!/bin/sh
# Builds the zip with scripts/dist.sh from the given build trees, unpacks it
# into a fresh folder and uses it as a user would: checks its one top-level
# folder and file list, that its programs need no DLL beyond the system's,
# the export and import tables and version resources of both DLLs against
# the shipped .def files, the status-code table against the header, the
# licence and the changelog, that its documents speak of nothing outside the
# package, then builds the examples with the shipped Makefile into its own
# build folder and with CMake through the shipped toolchain files and
# package (find_package(KOBDrv), the imported targets, 32-bit and 64-bit,
# from a project inside the package and one outside it, also with a
# toolchain file of the user's own) and runs them and both kobctl builds
# against the shipped simulator.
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
# The panel's pictures (docs/*.png) are those its documents show: the link
# check below requires each one shown, and here each one shipped is shown.
expected="CHANGELOG.md
LICENSE
README.md
bin/KOBDrv32.dll
bin/KOBDrv64.dll
bin/KOBSrv32.exe
bin/kobctl.exe
bin/kobctl64.exe
bin/kobpanel.exe
docs/KOBCTL.md
docs/PANEL.md
docs/SIMULATOR.md
docs/STATUS-CODES.md
docs/kobctl-completion.bash
examples/CMakeLists.txt
examples/Makefile
examples/load_by_ordinal.c
examples/read_position.c
examples/sample.bus
examples/session.c
include/KOBDrv32.h
lib/KOBDrv32.def
lib/KOBDrv64.def
lib/cmake/KOBDrv/KOBDrvConfig.cmake
lib/cmake/KOBDrv/KOBDrvConfigVersion.cmake
lib/libKOBDrv32.a
lib/libKOBDrv64.a
toolchain/mingw-common.cmake
toolchain/mingw32.cmake
toolchain/mingw64.cmake"
package_files() { (cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
package_files > "$work/files"
actual=$(grep -v '^docs/.*\.png$' "$work/files")
[ "$actual" = "$expected" ] || fail "package files differ:
$(printf '%s\n' "$expected" > "$work/expected"; printf '%s\n' "$actual" | diff "$work/expected" -)"
grep -qx docs/kobpanel.png "$work/files" || fail "docs/kobpanel.png, the panel's picture, is not in the package"
for picture in $(grep '^docs/.*\.png$' "$work/files"); do
    grep -qF "](${picture#docs/})" "$pkg/docs/PANEL.md" || grep -qF "]($picture)" "$pkg/README.md" ||
        fail "$picture is shipped but no document shows it"
done
cmp -s "$pkg/include/KOBDrv32.h" "$root/include/KOBDrv32.h" || fail "header differs from include/"

# The 64-bit binutils read both PE formats.
machine_of() { x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | sed -n 's/.*file format //p'; }
for f in KOBDrv32.dll KOBSrv32.exe kobctl.exe kobpanel.exe; do
    [ "$(machine_of "$pkg/bin/$f")" = pei-i386 ] || fail "bin/$f is not a 32-bit program ($(machine_of "$pkg/bin/$f"))"
done
for f in KOBDrv64.dll kobctl64.exe; do
    [ "$(machine_of "$pkg/bin/$f")" = pei-x86-64 ] || fail "bin/$f is not a 64-bit program"
done
x86_64-w64-mingw32-objdump -p "$pkg/bin/kobpanel.exe" | grep -q '^Subsystem.*(Windows GUI)' ||
    fail "bin/kobpanel.exe is not a Windows GUI program"
# Every program runs on a bare Windows: it imports system DLLs only, none of
# MinGW's runtime (libgcc_s_*, libstdc++-6, libwinpthread-1).
for f in "$pkg"/bin/*; do
    x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -i '^lib' > "$work/runtime-dlls"
    [ -s "$work/runtime-dlls" ] && fail "bin/${f##*/} needs $(tr '\n' ' ' < "$work/runtime-dlls")"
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
    grep -q "^| $value |" "$pkg/docs/STATUS-CODES.md" || fail "docs/STATUS-CODES.md has no row for $code_name ($value)"
done < "$work/codes"

# ---- the licence and the changelog ------------------------------------------
cmp -s "$pkg/LICENSE" "$root/LICENSE" || fail "LICENSE differs from the repository's"
head -n 1 "$pkg/LICENSE" | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"
grep -qx "Copyright (c) 2026 the KOBDrv32 authors" "$pkg/LICENSE" || fail "LICENSE lacks its copyright line"
cmp -s "$pkg/CHANGELOG.md" "$root/CHANGELOG.md" || fail "CHANGELOG.md differs from the repository's"
# The newest entry is this version's.
newest=$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' "$pkg/CHANGELOG.md" | head -n 1)
[ "$newest" = "$version" ] || fail "CHANGELOG.md's newest entry is '$newest', not this version $version"

# ---- the documents are for people who have the zip --------------------------
for doc in README.md CHANGELOG.md docs/KOBCTL.md docs/SIMULATOR.md docs/PANEL.md docs/STATUS-CODES.md; do
    # Nothing of the repository: its make targets, ./kob, its scripts or build folders.
    grep -nE 'make (demo|test|build|dist|stress|bench)|\./kob|scripts/|build/win|tools/kobctl|sim/README' "$pkg/$doc" |
        sed "s|^|$doc:|" > "$work/repo-refs"
    [ -s "$work/repo-refs" ] && fail "$doc speaks of the repository:
$(cat "$work/repo-refs")"
    # Every relative link leads to a file of the package.
    dir=$(dirname "$pkg/$doc")
    grep -oE '\]\([^)#]+' "$pkg/$doc" | sed 's/^](//' | grep -vE '^[a-z]+://' | while read -r target; do
        [ -e "$dir/$target" ] || echo "$doc links to $target, which is not in the package"
    done > "$work/bad-links"
    [ -s "$work/bad-links" ] && fail "$(cat "$work/bad-links")"
done
grep -q "^# KOBDrv $version " "$pkg/README.md" || fail "README.md does not start with the package's version"
for piece in "find_package(KOBDrv" "kobctl scan" "KOBSIM_OPTIONS" "bin\\kobpanel" "export WINEPREFIX=" \
             'DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/mingw32.cmake"' 'DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/mingw64.cmake"' \
             "make -C examples"; do
    grep -qF -- "$piece" "$pkg/README.md" || fail "README.md does not mention $piece"
done
grep -q "^## The panel" "$pkg/README.md" || fail "README.md has no section on the panel"
grep -q "^## Call log and replay" "$pkg/README.md" || fail "README.md has no section on the call log and replay"
grep -q "^KOBDRV_LOG\|KOBDRV_LOG=" "$pkg/README.md" || fail "README.md does not say how the call log is turned on"
grep -q "^## Exit status" "$pkg/docs/KOBCTL.md" || fail "docs/KOBCTL.md lacks the exit codes"
cmp -s "$pkg/docs/kobctl-completion.bash" "$root/tools/kobctl/kobctl-completion.bash" ||
    fail "docs/kobctl-completion.bash differs from the repository's"
bash -n "$pkg/docs/kobctl-completion.bash" || fail "docs/kobctl-completion.bash is no bash script"
grep -qF "kobctl-completion.bash" "$pkg/docs/KOBCTL.md" || fail "docs/KOBCTL.md does not say how to load the completion"
grep -q "^## Bus file" "$pkg/docs/SIMULATOR.md" || fail "docs/SIMULATOR.md lacks the bus file format"
grep -q "^| 4 |" "$pkg/docs/PANEL.md" || fail "docs/PANEL.md lacks the panel's exit codes"

# ---- build the examples with the shipped Makefile, and run them -------------
# Into examples/build/ with both DLLs and the simulator beside the programs;
# the package's own folders stay as they were.
run_example() {   # folder program device pattern
    sh "$root/examples/run-example.sh" "$1" 0 "$4" "$2" "$3" || fail "$1/$2 $3"
}
if make -s -C "$pkg/examples" >"$work/make.log" 2>&1; then
    package_files | grep -v '^examples/build/' | cmp -s - "$work/files" ||
        fail "make -C examples changed the package outside examples/build/:
$(package_files | grep -v '^examples/build/' | diff "$work/files" -)"
    made=$(cd "$pkg/examples/build" && ls | LC_ALL=C sort | tr '\n' ' ')
    [ "$made" = "KOBDrv32.dll KOBDrv64.dll KOBSrv32.exe load_by_ordinal.exe load_by_ordinal64.exe read_position.exe read_position64.exe session.exe session64.exe " ] ||
        fail "make -C examples left in examples/build: $made"
    run_example "$pkg/examples/build" read_position.exe 1 '^Q4 device 1: position 0$'
    run_example "$pkg/examples/build" read_position64.exe 1 '^Q4 device 1: position 0$'
    run_example "$pkg/examples/build" load_by_ordinal.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv32\.dll\)$'
    run_example "$pkg/examples/build" load_by_ordinal64.exe 2 '^Q4 device 2: position [0-9]+ \(ordinal 24 of KOBDrv64\.dll\)$'
    run_example "$pkg/examples/build" session.exe 1 '^2 call\(s\) failed$'
    run_example "$pkg/examples/build" session64.exe 1 '^2 call\(s\) failed$'
    # A second make has nothing to do; clean takes back all it made.
    make -q -C "$pkg/examples" || fail "a second make -C examples would build again"
    make -s -C "$pkg/examples" clean >"$work/make-clean.log" 2>&1 || fail "make clean failed: $(cat "$work/make-clean.log")"
    [ -e "$pkg/examples/build" ] && fail "make clean left examples/build"
    package_files | cmp -s - "$work/files" || fail "the package after make and make clean is not as unpacked"
else
    fail "examples do not build with make:
$(cat "$work/make.log")"
fi

# ---- CMake: the shipped toolchain files, find_package(KOBDrv), its targets ---
# The examples' own project, from the package's folder as its README says:
# CMake and the package's toolchain file, nothing else.
for bits in 32 64; do
    machine=pei-i386; [ $bits = 64 ] && machine=pei-x86-64
    if (cd "$pkg" && cmake -S examples -B build$bits -DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/mingw$bits.cmake" &&
                     cmake --build build$bits) >"$work/examples$bits.log" 2>&1; then
        for f in KOBDrv$bits.dll KOBSrv32.exe; do
            [ -f "$pkg/build$bits/$f" ] || fail "kobdrv_copy_runtime did not put $f beside the $bits-bit examples"
        done
        for program in read_position load_by_ordinal session; do
            [ "$(machine_of "$pkg/build$bits/$program.exe")" = $machine ] ||
                fail "build$bits/$program.exe is not a $bits-bit program"
        done
        run_example "$pkg/build$bits" read_position.exe 1 '^Q4 device 1: position 0$'
        run_example "$pkg/build$bits" load_by_ordinal.exe 2 "^Q4 device 2: position [0-9]+ \\(ordinal 24 of KOBDrv$bits\\.dll\\)\$"
    else
        fail "the package's examples do not build with CMake and toolchain/mingw$bits.cmake:
$(cat "$work/examples$bits.log")"
    fi
done

# A user's own MinGW toolchain file, keeping find_package inside the
# compiler's root as cross toolchains do: the package is found through
# KOBDrv_DIR.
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
cmake_build() {   # source build toolchain-file [cmake options...]
    src=$1 tree=$2 toolchain_file=$3
    shift 3
    cmake -S "$src" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" "$@" >"$tree.log" 2>&1 &&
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
    # toolchain file | how the package is found: the user's own with
    # KOBDrv_DIR, the package's with no hint at all
    for row in "user|$work/mingw$bits.cmake|-DKOBDrv_DIR=$pkg/lib/cmake/KOBDrv" \
               "package|$pkg/toolchain/mingw$bits.cmake|"; do
        kind=${row%%|*} rest=${row#*|}
        toolchain_file=${rest%%|*} hint=${rest#*|}
        tree=$work/app$bits-$kind
        if cmake_build "$work/app" "$tree" "$toolchain_file" -DBITS=$bits -DWANT_VERSION="$version" $hint; then
            run_example "$tree" app.exe 2 '^Q4 device 2: position [0-9]+$'
        else
            fail "a project outside the package does not build against KOBDrv::KOBDrv$bits with the $kind's toolchain file ${hint:-and no hint}:
$(cat "$tree.log")"
        fi
    done
done
# A project for the host is told which toolchain files the package has.
if cmake -S "$work/app" -B "$work/app-host" -DBITS=32 -DKOBDrv_DIR="$pkg/lib/cmake/KOBDrv" >"$work/app-host.log" 2>&1; then
    fail "a project for the host found KOBDrv"
fi
grep -qF "$pkg/toolchain/mingw32.cmake" "$work/app-host.log" ||
    fail "a project for the host is not told of the package's toolchain files:
$(cat "$work/app-host.log")"
# The other bitness's target is not there, and a newer version is not this one.
if cmake_build "$work/app" "$work/app-wrong" "$work/mingw32.cmake" -DBITS=64 -DWANT_VERSION="$version" \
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
# The scan's output is read through a pipe, as a user's script reads it: it
# must end when kobctl ends, also though the call started the simulator (a
# pipe left open: the reader gives up after 60 s, status 124). Standard
# error goes to a file: under Wine the simulator a call starts keeps that
# call's Unix standard error.
for exe in kobctl.exe kobctl64.exe; do
    scan=$(cd "$pkg/bin" && KOBSIM_OPTIONS= "$root/scripts/wine-run.sh" "$exe" --json scan 2>"$work/kobctl.err" </dev/null |
           timeout 60 cat)
    status=$?
    [ $status = 124 ] && fail "bin/$exe --json scan: its output did not end within 60 s"
    # sim steers the simulator that the scan started; the next call sees it.
    moved=$("$root/scripts/wine-run.sh" "$pkg/bin/$exe" sim move 1 4321 2>>"$work/kobctl.err" </dev/null)
    read=$("$root/scripts/wine-run.sh" "$pkg/bin/$exe" Q4GetPosition 1 2>>"$work/kobctl.err" </dev/null |
           tr -d '\r' | sed -n 's/^ *position = //p')
    [ "$(printf '%s' "$moved" | tr -d '\r')" = "address=1 family=Q4 position=4321" ] && [ "$read" = 4321 ] ||
        fail "bin/$exe sim move 1 4321 said '$moved', then Q4GetPosition 1 read '$read': $(cat "$work/kobctl.err")"
    "$root/scripts/wine-run.sh" "$pkg/bin/KOBSrv32.exe" --stop >/dev/null 2>&1
    printf '%s\n' "$scan" | python3 -c '
import json, sys
scan = json.load(sys.stdin)
assert scan["ok"] and scan["exit"] == 0, scan
assert [(d["address"], d["family"], d["version"]) for d in scan["devices"]] == \
    [(1, "Q4", "1.0"), (2, "Q4", "1.0"), (3, "P6", "2.0"), (4, "LX9", "3.0"), (5, "NQ7", "4.0")], scan
' || fail "bin/$exe --json scan: $scan $(cat "$work/kobctl.err")"
    v=$("$root/scripts/wine-run.sh" "$pkg/bin/$exe" --version </dev/null | tr -d '\r' | head -n 1)
    bits=32; [ $exe = kobctl64.exe ] && bits=64
    [ "$v" = "kobctl $version ($bits-bit)" ] || fail "bin/$exe --version says '$v'"
done

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $zip: all checks passed"
