# What the package's two MinGW-w64 toolchain files share: mingw32.cmake and
# mingw64.cmake set the compilers' prefix (_KOBDrv_triple) and the processor,
# then include this file. It is not a toolchain file by itself.
if(NOT _KOBDrv_triple)
  message(FATAL_ERROR "mingw-common.cmake is included by toolchain/mingw32.cmake or mingw64.cmake: "
                      "name one of those as CMAKE_TOOLCHAIN_FILE")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${_KOBDrv_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_KOBDrv_triple}-g++)
set(CMAKE_RC_COMPILER ${_KOBDrv_triple}-windres)

# Libraries, headers and packages come from the compiler's own root, never
# from the host's /usr; this package's folder is a root too, so that
# find_package(KOBDrv) finds it without a hint.
if(NOT KOBDrv_MINGW_ROOT)
  set(KOBDrv_MINGW_ROOT /usr/${_KOBDrv_triple})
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
