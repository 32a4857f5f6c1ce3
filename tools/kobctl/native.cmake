# Native unit tests of kobctl's portable part: the command line, the
# results and their text and JSON (native.kobctl.*).
set(KOBCTL_DIR ${CMAKE_SOURCE_DIR}/tools/kobctl)
add_library(kobctl_portable STATIC ${KOBCTL_DIR}/cli.cpp ${KOBCTL_DIR}/parse.cpp ${KOBCTL_DIR}/report.cpp)
target_include_directories(kobctl_portable PUBLIC ${KOBCTL_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(kobctl_portable PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(kobctl_portable PUBLIC kob_support)

file(GLOB KOBCTL_UNIT_SOURCES ${KOBCTL_DIR}/tests/*_unit_test.cpp)
add_executable(kobctl_unit_tests ${KOBCTL_UNIT_SOURCES})
target_compile_options(kobctl_unit_tests PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(kobctl_unit_tests PRIVATE kobctl_portable GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(kobctl_unit_tests TEST_PREFIX "native.kobctl." NO_PRETTY_VALUES)
