# CMake toolchain file: 32-bit Windows programs built with MinGW-w64 on
# Linux (Debian: the package g++-mingw-w64-i686, with its C compiler). From the
# package's folder, for example:
#
#   cmake -S examples -B build32 -DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/mingw32.cmake"
#   cmake --build build32
#
# (mingw64.cmake beside this file is the same for 64-bit programs.) The
# compilers are i686-w64-mingw32-gcc, -g++ and -windres; set KOBDrv_MINGW_ROOT
# to the folder of your MinGW-w64 headers and libraries when it is not
# /usr/i686-w64-mingw32.
set(_KOBDrv_triple i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
