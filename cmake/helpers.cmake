# One recipe per kind of target, used by every folder:
#   kob_win_exe()         a Windows program (Windows trees)
#   kob_wine_test()       a test that runs Windows programs, in a Wine prefix of its own
#   kob_add_unit_tests()  a folder's unit tests (native tree)
# Compiler warnings and each tree's sanitizer or fuzzer flags are set for
# the whole tree (cmake/windows.cmake, native.cmake, fuzz.cmake), and the
# optimisation comes from the build type alone.

# kob_win_exe(NAME SOURCES files... [WIN32] [LINK libs...] [INCLUDES dirs...]
#             [NEEDS targets...] [OUTPUT_DIR dir])
# A program with the static runtime, so that it runs in a bare Wine prefix,
# into bin/ unless OUTPUT_DIR says otherwise. NEEDS are built first without
# being linked (a library loaded at run time, a program it starts). A
# program that links GoogleTest is built on the tests' precompiled header.
function(kob_win_exe name)
  cmake_parse_arguments(exe "WIN32" "OUTPUT_DIR" "SOURCES;LINK;INCLUDES;NEEDS" ${ARGN})
  set(kind)
  if(exe_WIN32)
    set(kind WIN32)
  endif()
  add_executable(${name} ${kind} ${exe_SOURCES})
  target_link_libraries(${name} PRIVATE ${exe_LINK})
  target_include_directories(${name} PRIVATE ${exe_INCLUDES})
  target_link_options(${name} PRIVATE ${KOB_EXE_LINK})
  if(exe_NEEDS)
    add_dependencies(${name} ${exe_NEEDS})
  endif()
  if(exe_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${exe_OUTPUT_DIR})
  endif()
  if(gtest IN_LIST exe_LINK OR gtest_main IN_LIST exe_LINK)
    kob_use_precompiled_header(kob_test_pch ${name})
  endif()
endfunction()

# kob_wine_test(NAME COMMAND program-or-command args... [TIMEOUT s]
#               [PASS_REGULAR_EXPRESSION re] [COST c])
# A ctest test that runs Windows programs. A program target as the first word
# runs under Wine. The test holds one of the Wine prefixes that ctest hands
# out from tests/wine-prefixes.json (the test presets name that file) for
# its whole run: its own wineserver, so its own named objects, and its own
# display. scripts/wine-test.sh gives it that prefix; when ctest runs
# without the prefix list every such test uses build/wineprefix, one at a
# time. COST: seconds the test takes, so that ctest starts the long
# ones first on a fresh tree (it keeps its own figures after a run).
function(kob_wine_test name)
  # PARSE_ARGV and string operations on the command keep semicolons inside
  # its words (a shell script given to sh -c).
  cmake_parse_arguments(PARSE_ARGV 1 t "" "TIMEOUT;PASS_REGULAR_EXPRESSION;COST" "COMMAND")
  list(GET t_COMMAND 0 program)
  if(TARGET ${program})
    string(REGEX REPLACE "^[^;]+" "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:${program}>"
           t_COMMAND "${t_COMMAND}")
  endif()
  if(NOT t_TIMEOUT)
    set(t_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/wine-test.sh ${t_COMMAND})
  set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS wineprefix:1 TIMEOUT ${t_TIMEOUT})
  if(t_PASS_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${t_PASS_REGULAR_EXPRESSION}")
  endif()
  if(t_COST)
    set_tests_properties(${name} PROPERTIES COST ${t_COST})
  endif()
endfunction()

# kob_add_unit_tests(NAME LINK libs... [SOURCES files...] [INCLUDES dirs...] PREFIX prefix)
# In the native tree: the folder's tests/*_unit_test.cpp (or SOURCES) as one
# GoogleTest program, each test registered with ctest as PREFIX<Suite>.<Test>.
# The names leave out the values of parameterised tests, so that they are the
# same in every build (-R, --rerun-failed and ctest's timing figures rely on
# that). Elsewhere nothing.
function(kob_add_unit_tests name)
  if(WIN32 OR KOB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(u "" "PREFIX" "LINK;SOURCES;INCLUDES" ${ARGN})
  if(NOT u_SOURCES)
    file(GLOB u_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_unit_test.cpp)
  endif()
  add_executable(${name} ${u_SOURCES})
  target_include_directories(${name} PRIVATE ${u_INCLUDES})
  target_link_libraries(${name} PRIVATE ${u_LINK} GTest::gtest_main)
  kob_use_precompiled_header(kob_test_pch ${name})
  # The listing runs at build time; under the sanitizers on a busy machine
  # it can take longer than the default 5 s.
  gtest_discover_tests(${name} TEST_PREFIX ${u_PREFIX} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()

# kob_precompiled_header(NAME HEADERS headers... [LINK libs...])
# A tree's precompiled header: an object library with no code of its own.
# The targets given to kob_use_precompiled_header() reuse its compiled
# header, so that the heavy headers that all their sources include
# (GoogleTest, windows.h) are parsed once a tree instead of once a source.
# Loading a compiled header costs too (about half a second for one of
# nlohmann/json), so a header goes in only where nearly every source of the
# users includes it. A user must be compiled with the flags and definitions
# that the header was (LINK gives it the same usage requirements); GCC
# checks that, and under -Winvalid-pch and -Werror a header it cannot use
# stops the build instead of being parsed again unnoticed.
function(kob_precompiled_header name)
  cmake_parse_arguments(p "" "" "HEADERS;LINK" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header ${name}; no code of its own.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${p_LINK})
  target_precompile_headers(${name} PRIVATE ${p_HEADERS})
  set_target_properties(${name} PROPERTIES KOB_PRECOMPILED_HEADER ${name})
endfunction()

# kob_use_precompiled_header(HEADER targets...)
# The targets' C++ sources start with the tree's precompiled header HEADER,
# where the tree has made it (kob_precompiled_header); elsewhere nothing.
# The property KOB_PRECOMPILED_HEADER of a target names the header it uses.
function(kob_use_precompiled_header header)
  if(NOT TARGET ${header})
    return()
  endif()
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${header})
    set_target_properties(${target} PROPERTIES KOB_PRECOMPILED_HEADER ${header})
  endforeach()
endfunction()
