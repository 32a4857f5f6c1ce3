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
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and packages come from the compiler's own root, never
# from the host's /usr; this package's folder is a root too, so that
# find_package(KOBDrv) finds it without a hint.
if(NOT KOBDrv_MINGW_ROOT)
  set(KOBDrv_MINGW_ROOT /usr/x86_64-w64-mingw32)
endif()
get_filename_component(_KOBDrv_package "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${KOBDrv_MINGW_ROOT}" "${_KOBDrv_package}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes linked into each program, so that it runs without
# MinGW's DLLs beside it (a Windows machine or a fresh Wine prefix has none).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
