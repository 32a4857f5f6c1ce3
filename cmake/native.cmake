# The core against the OS test double: unit tests with ASan and UBSan. Every
# target of this tree is built with the sanitizers and the warnings.
if(KOB_SANITIZE)
  set(KOB_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${KOB_SAN_FLAGS})
  add_link_options(${KOB_SAN_FLAGS})
endif()
add_compile_options(${KOB_WARNINGS})

add_library(kobcore_double STATIC ${KOB_CORE_SOURCES} tests/double/os_double.cpp)
target_include_directories(kobcore_double PUBLIC ${KOB_CORE_INCLUDES} ${CMAKE_SOURCE_DIR}/tests/double)

find_package(GTest REQUIRED)
include(GoogleTest)
# The unit tests' precompiled header (cmake/helpers.cmake).
kob_precompiled_header(kob_test_pch LINK GTest::gtest
  HEADERS <gtest/gtest.h> <string> <vector>)
foreach(dir support sim tests/unit tools/kobctl tools/kobpanel stress bench)
  add_subdirectory(${dir})
endforeach()
