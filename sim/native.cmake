# Native unit tests of the simulator's command handling (ASan + UBSan).
include(${CMAKE_SOURCE_DIR}/sim/sources.cmake)
add_library(kobsim_core STATIC ${KOBSIM_SOURCES})
target_include_directories(kobsim_core PUBLIC ${KOBSIM_INCLUDES})
target_compile_options(kobsim_core PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_options(kobsim_core PUBLIC ${KOB_SAN_FLAGS})
target_link_libraries(kobsim_core PUBLIC kob_support)

file(GLOB KOBSIM_UNIT_SOURCES ${CMAKE_SOURCE_DIR}/sim/tests/*_unit_test.cpp)
add_executable(sim_unit_tests ${KOBSIM_UNIT_SOURCES})
target_compile_options(sim_unit_tests PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(sim_unit_tests PRIVATE kobsim_core GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(sim_unit_tests TEST_PREFIX "native.sim.")
