# Checks the export and import tables of the built library with objdump:
# exactly the names of the .def file at their ordinals (1 to 55, no gaps),
# no forwarders, and no DLL imported beyond KERNEL32, USER32 and msvcrt.
#
#   cmake -DDLL=path/KOBDrv32.dll -DOBJDUMP=i686-w64-mingw32-objdump
#         -DDEF=path/KOBDrv32.def -P check_exports.cmake
#
# The .def may name the 32-bit stdcall symbols (Name@n); the @n is dropped,
# since the DLL is linked to export the undecorated names.

cmake_minimum_required(VERSION 3.20)

foreach(var DLL OBJDUMP DEF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

set(expected_count 55)
set(expected_imports KERNEL32.dll USER32.dll msvcrt.dll)

# ---- expected exports from the .def: "ordinal name" per entry ----------
file(STRINGS ${DEF} def_lines)
set(expected)
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]*EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)?[ \t]+@([0-9]+)")
    list(APPEND expected "${CMAKE_MATCH_3} ${CMAKE_MATCH_1}")
  endif()
endforeach()

# ---- what the DLL has ---------------------------------------------------
execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${OBJDUMP} -p ${DLL} failed (${rc}): ${err}")
endif()
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" dump_lines "${dump}")

set(base "")
set(address_count "")
set(rva_entries 0)
set(forwarders 0)
set(actual)
set(imports)
set(section "")
foreach(line IN LISTS dump_lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[ \t]+Export Address Table[ \t]+([0-9a-fA-F]+)$" AND address_count STREQUAL "")
    # first occurrence is the entry count (hex), the second the table's address
    math(EXPR address_count "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Export Address Table")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "Export RVA$")
    math(EXPR rva_entries "${rva_entries} + 1")
  elseif(section STREQUAL "addresses" AND line MATCHES "Forwarder RVA")
    math(EXPR forwarders "${forwarders} + 1")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] ([^ \t]+)$")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND actual "${ordinal} ${CMAKE_MATCH_2}")
  endif()
  if(line MATCHES "^[ \t]+DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

# ---- compare --------------------------------------------------------------
set(failures)
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

if(NOT base STREQUAL "1")
  fail("ordinal base is '${base}', expected 1")
endif()
list(LENGTH expected n_expected)
list(LENGTH actual n_actual)
if(NOT n_expected EQUAL expected_count)
  fail("${DEF} lists ${n_expected} exports, expected ${expected_count}")
endif()
if(NOT n_actual EQUAL expected_count)
  fail("the DLL exports ${n_actual} names, expected ${expected_count}")
endif()
if(NOT address_count EQUAL expected_count OR NOT rva_entries EQUAL expected_count)
  fail("export address table has ${address_count} entries (${rva_entries} code), expected ${expected_count}")
endif()
if(forwarders GREATER 0)
  fail("the DLL forwards ${forwarders} exports")
endif()

# Every ordinal from 1 to the count is taken, each by exactly one name.
foreach(ord RANGE 1 ${expected_count})
  set(hits 0)
  foreach(entry IN LISTS actual)
    if(entry MATCHES "^${ord} ")
      math(EXPR hits "${hits} + 1")
    endif()
  endforeach()
  if(NOT hits EQUAL 1)
    fail("ordinal ${ord} is exported by ${hits} names")
  endif()
endforeach()

foreach(entry IN LISTS expected)
  if(NOT entry IN_LIST actual)
    fail("missing or at another ordinal: ${entry}")
  endif()
endforeach()
foreach(entry IN LISTS actual)
  if(NOT entry IN_LIST expected)
    fail("not in ${DEF}: ${entry}")
  endif()
endforeach()

list(SORT imports)
set(sorted_expected ${expected_imports})
list(SORT sorted_expected)
if(NOT imports STREQUAL sorted_expected)
  fail("imports are '${imports}', expected exactly '${sorted_expected}'")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "check_exports ${DLL}:\n  ${text}")
endif()
message(STATUS "check_exports ${DLL}: ${n_actual} exports at ordinals 1..${expected_count}; imports ${imports}")
