# Native unit tests of the stress suite's pass/fail rules, its client
# reports and its command line (native.stress.*).
set(KOBSTRESS_DIR ${CMAKE_SOURCE_DIR}/stress)
add_library(kobstress_portable STATIC
  ${KOBSTRESS_DIR}/checks.cpp ${KOBSTRESS_DIR}/report.cpp ${KOBSTRESS_DIR}/options.cpp)
target_include_directories(kobstress_portable PUBLIC ${KOBSTRESS_DIR} ${KOB_CORE_INCLUDES})
target_compile_options(kobstress_portable PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(kobstress_portable PUBLIC kob_support)

file(GLOB KOBSTRESS_UNIT_SOURCES ${KOBSTRESS_DIR}/tests/*_unit_test.cpp)
add_executable(stress_unit_tests ${KOBSTRESS_UNIT_SOURCES})
target_compile_options(stress_unit_tests PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(stress_unit_tests PRIVATE kobstress_portable GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(stress_unit_tests TEST_PREFIX "native.stress." NO_PRETTY_VALUES)
