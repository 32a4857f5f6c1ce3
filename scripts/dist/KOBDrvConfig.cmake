# KOBDrv @VERSION@: the client library of the KOB serial device bus for
# CMake projects (MinGW or MSVC, 32-bit or 64-bit).
#
#   find_package(KOBDrv @VERSION@ REQUIRED)
#   target_link_libraries(app PRIVATE KOBDrv::KOBDrv)   # KOBDrv32 or KOBDrv64, as the project is built
#   kobdrv_copy_runtime(app)                           # the DLL and KOBSrv32.EXE beside app after each build
#
# Point CMake at this package with -DKOBDrv_DIR=<package>/lib/cmake/KOBDrv, or
# with CMAKE_PREFIX_PATH=<package> (a cross toolchain that keeps find_package
# inside its root needs KOBDrv_DIR or NO_CMAKE_FIND_ROOT_PATH). With one of the
# package's own toolchain files, <package>/toolchain/mingw32.cmake or
# mingw64.cmake, find_package finds it with no hint.
#
# Defines:
#   KOBDrv::KOBDrv32 (32-bit projects) or KOBDrv::KOBDrv64 (64-bit projects):
#     the DLL with its import library and include/KOBDrv32.h
#   KOBDrv::KOBDrv        the one of the two this project can link
#   KOBDrv_INCLUDE_DIR    include/ (for programs that load the DLL at run time)
#   KOBDrv_DLL            bin/KOBDrv32.dll or bin/KOBDrv64.dll
#   KOBDrv_SERVER         bin/KOBSrv32.exe, the bus simulator (a drop-in server)
#   KOBDrv_RUNTIME_FILES  the two files a program needs beside it
#   kobdrv_copy_runtime(TARGET)
get_filename_component(_KOBDrv_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KOBDrv_FOUND FALSE)
  set(KOBDrv_NOT_FOUND_MESSAGE "KOBDrv is a Windows library: use a Windows compiler, or on ${CMAKE_HOST_SYSTEM_NAME} one of the package's MinGW toolchain files: -DCMAKE_TOOLCHAIN_FILE=${_KOBDrv_root}/toolchain/mingw32.cmake (or mingw64.cmake)")
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_KOBDrv_name KOBDrv64)
  set(_KOBDrv_machine x64)
else()
  set(_KOBDrv_name KOBDrv32)
  set(_KOBDrv_machine x86)
endif()

set(KOBDrv_INCLUDE_DIR "${_KOBDrv_root}/include")
set(KOBDrv_DLL "${_KOBDrv_root}/bin/${_KOBDrv_name}.dll")
set(KOBDrv_SERVER "${_KOBDrv_root}/bin/KOBSrv32.exe")
set(KOBDrv_RUNTIME_FILES "${KOBDrv_DLL}" "${KOBDrv_SERVER}")

if(NOT TARGET KOBDrv::${_KOBDrv_name})
  if(MSVC)
    # MSVC links against an import library made by its own lib.exe from the
    # shipped .def (the 32-bit one names the __stdcall Name@n forms).
    set(_KOBDrv_implib "${CMAKE_BINARY_DIR}/KOBDrv/${_KOBDrv_name}.lib")
    if(NOT EXISTS "${_KOBDrv_implib}")
      file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/KOBDrv")
      execute_process(
        COMMAND "${CMAKE_AR}" /nologo "/def:${_KOBDrv_root}/lib/${_KOBDrv_name}.def"
                "/machine:${_KOBDrv_machine}" "/out:${_KOBDrv_implib}"
        RESULT_VARIABLE _KOBDrv_result OUTPUT_VARIABLE _KOBDrv_output ERROR_VARIABLE _KOBDrv_output)
      if(NOT _KOBDrv_result EQUAL 0)
        set(KOBDrv_FOUND FALSE)
        set(KOBDrv_NOT_FOUND_MESSAGE "lib.exe could not make ${_KOBDrv_implib}: ${_KOBDrv_output}")
        return()
      endif()
    endif()
  else()
    set(_KOBDrv_implib "${_KOBDrv_root}/lib/lib${_KOBDrv_name}.a")
  endif()
  add_library(KOBDrv::${_KOBDrv_name} SHARED IMPORTED)
  set_target_properties(KOBDrv::${_KOBDrv_name} PROPERTIES
    IMPORTED_LOCATION "${KOBDrv_DLL}"
    IMPORTED_IMPLIB "${_KOBDrv_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${KOBDrv_INCLUDE_DIR}")
endif()
if(NOT TARGET KOBDrv::KOBDrv)
  add_library(KOBDrv::KOBDrv INTERFACE IMPORTED)
  set_target_properties(KOBDrv::KOBDrv PROPERTIES INTERFACE_LINK_LIBRARIES KOBDrv::${_KOBDrv_name})
endif()

# Copies the library and the server beside TARGET's program after each build:
# loading the library starts KOBSrv32.EXE from the library's own folder.
function(kobdrv_copy_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KOBDrv_RUNTIME_FILES} "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()

set(KOBDrv_FOUND TRUE)
