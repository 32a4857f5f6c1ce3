# The product DLL and everything that runs under Wine.
enable_language(RC)   # the DLL's version resource

# GoogleTest built for Windows from the Debian sources.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# The win32 thread model of the mingw compilers has no std::mutex, which
# gtest's Notification needs: a header of ours stands in for it, ahead of
# everything else. Programs on the tests' precompiled header get it as that
# header's first part (an -include before it would keep GCC from using it).
set(KOB_GTEST_MINGW_H ${CMAKE_SOURCE_DIR}/tests/support/gtest_mingw.h)
target_compile_options(gtest PUBLIC
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:KOB_PRECOMPILED_HEADER>,kob_test_pch>>>:SHELL:-include ${KOB_GTEST_MINGW_H}>")

# The test programs' precompiled header (cmake/helpers.cmake).
kob_precompiled_header(kob_test_pch LINK gtest
  HEADERS ${KOB_GTEST_MINGW_H} <gtest/gtest.h> <windows.h> <string> <vector>)

# Everything of ours below is built with the warnings (GoogleTest above
# keeps its own).
add_compile_options(${KOB_WARNINGS})

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KOB_DLL KOBDrv64)
else()
  set(KOB_DLL KOBDrv32)
endif()

# The .def names the 32-bit stdcall symbols (Name@n); the 64-bit build has
# no decoration, so it uses the same list with the @n taken off.
set(KOB_DEF_SOURCE ${CMAKE_SOURCE_DIR}/src/KOBDrv32.def)
set(KOB_DEF ${CMAKE_BINARY_DIR}/${KOB_DLL}.def)
file(READ ${KOB_DEF_SOURCE} def_text)
string(REPLACE "KOBDrv32.dll" "${KOB_DLL}.dll" def_text "${def_text}")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(REGEX REPLACE "@[0-9]+( +@)" "\\1" def_text "${def_text}")
endif()
file(WRITE ${KOB_DEF}.in "${def_text}")
configure_file(${KOB_DEF}.in ${KOB_DEF} COPYONLY)
# Undecorated copy for tools that want plain names (MSVC lib /def).
string(REGEX REPLACE "@[0-9]+( +@)" "\\1" plain_def "${def_text}")
file(WRITE ${CMAKE_BINARY_DIR}/${KOB_DLL}-plain.def "${plain_def}")

set(KOB_DLL_FLAGS -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables)

add_library(${KOB_DLL} SHARED
  ${KOB_CORE_SOURCES}
  src/os/os_win32.cpp
  src/link/dllmain.cpp
  src/link/version.rc
  ${KOB_DEF})
target_include_directories(${KOB_DLL} PRIVATE ${KOB_CORE_INCLUDES})
target_compile_options(${KOB_DLL} PRIVATE ${KOB_DLL_FLAGS})
target_link_options(${KOB_DLL} PRIVATE
  -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--enable-stdcall-fixup)
# KERNEL32 and the C runtime only: the window system is loaded at run time
# when a box must be shown (os_message_box).
target_link_libraries(${KOB_DLL} PRIVATE kernel32)
set_target_properties(${KOB_DLL} PROPERTIES PREFIX "" OUTPUT_NAME ${KOB_DLL}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/unused)

# MinGW import library from the same .def (dlltool -k maps Name@n to Name).
set(KOB_IMPLIB ${CMAKE_BINARY_DIR}/lib/lib${KOB_DLL}.a)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(dlltool_machine i386:x86-64)
else()
  set(dlltool_machine i386)
endif()
add_custom_command(OUTPUT ${KOB_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${KOB_TRIPLE}-dlltool -m ${dlltool_machine} -k -d ${KOB_DEF} -D ${KOB_DLL}.dll -l ${KOB_IMPLIB}
  DEPENDS ${KOB_DEF} VERBATIM)
add_custom_target(${KOB_DLL}_implib ALL DEPENDS ${KOB_IMPLIB})
add_library(kob_import INTERFACE)
target_include_directories(kob_import INTERFACE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(kob_import INTERFACE ${KOB_IMPLIB})
add_dependencies(kob_import ${KOB_DLL}_implib ${KOB_DLL})

# Programs: static runtime so they run in a bare Wine prefix.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(KOB_EXE_LINK -static -static-libgcc -static-libstdc++)

# The 64-bit tree is for 64-bit clients: it talks to the 32-bit simulator of
# the 32-bit tree, so it builds no simulator or benchmark; its kobstress.exe
# is the stress suite's 64-bit client. It alone has the 64-bit client tests
# and the package check, which needs both trees.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KOB_WINDOWS_DIRS support tools/kobctl tests/wine tests/exports examples tests/win64 tests/dist stress)
else()
  set(KOB_WINDOWS_DIRS support sim tools/kobctl tools/kobpanel tests/wine tests/exports examples bench stress)
endif()
foreach(dir ${KOB_WINDOWS_DIRS})
  add_subdirectory(${dir})
endforeach()

# What `make demo`, `make panel` and `make dist` build, each one target so
# that one parallel build makes it all (a build of several --target names
# makes them one after another). kobctl and kobpanel load the library at run
# time and start the simulator beside it, but depend on the DLL only: a
# dependency on the simulator would hold their compiles until it is linked.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_custom_target(kob_panel)
  add_dependencies(kob_panel ${KOB_DLL} KOBSrv32 kobpanel)
  add_custom_target(kob_demo)
  add_dependencies(kob_demo ${KOB_DLL} KOBSrv32 kobctl kobpanel)
  add_custom_target(kob_dist)
  add_dependencies(kob_dist ${KOB_DLL} ${KOB_DLL}_implib KOBSrv32 kobctl kobpanel)
else()
  add_custom_target(kob_dist)
  add_dependencies(kob_dist ${KOB_DLL} ${KOB_DLL}_implib kobctl)
endif()
