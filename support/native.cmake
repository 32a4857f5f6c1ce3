# kob_support natively (ASan + UBSan) and its unit tests (native.support.*).
include(${CMAKE_SOURCE_DIR}/support/sources.cmake)
add_library(kob_support STATIC ${KOB_SUPPORT_SOURCES})
target_include_directories(kob_support PUBLIC ${KOB_SUPPORT_INCLUDES})
target_compile_options(kob_support PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_options(kob_support PUBLIC ${KOB_SAN_FLAGS})

file(GLOB KOB_SUPPORT_UNIT_SOURCES ${CMAKE_SOURCE_DIR}/support/tests/*_unit_test.cpp)
add_executable(support_unit_tests ${KOB_SUPPORT_UNIT_SOURCES})
target_compile_options(support_unit_tests PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(support_unit_tests PRIVATE kob_support GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(support_unit_tests TEST_PREFIX "native.support." NO_PRETTY_VALUES)
