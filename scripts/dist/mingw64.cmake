# CMake toolchain file: 64-bit Windows programs built with MinGW-w64 on
# Linux (Debian: the package g++-mingw-w64-x86-64, with its C compiler). From the
# package's folder, for example:
#
#   cmake -S examples -B build64 -DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/mingw64.cmake"
#   cmake --build build64
#
# (mingw32.cmake beside this file is the same for 32-bit programs.) The
# compilers are x86_64-w64-mingw32-gcc, -g++ and -windres; set KOBDrv_MINGW_ROOT
# to the folder of your MinGW-w64 headers and libraries when it is not
# /usr/x86_64-w64-mingw32.
set(_KOBDrv_triple x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
