# Native unit tests of the panel's model: what it calls, how it decodes and
# formats, the plot's data, the queue and the poll schedule, the simulator
# page's commands (native.kobpanel.*).
set(KOBPANEL_DIR ${CMAKE_SOURCE_DIR}/tools/kobpanel)
add_library(kobpanel_model STATIC
  ${KOBPANEL_DIR}/model.cpp
  ${KOBPANEL_DIR}/plot.cpp
  ${KOBPANEL_DIR}/sim_control.cpp
  ${KOBPANEL_DIR}/options.cpp)
target_include_directories(kobpanel_model PUBLIC ${KOBPANEL_DIR})
target_compile_options(kobpanel_model PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(kobpanel_model PUBLIC kob_support)

file(GLOB KOBPANEL_UNIT_SOURCES ${KOBPANEL_DIR}/tests/*_unit_test.cpp)
add_executable(kobpanel_unit_tests ${KOBPANEL_UNIT_SOURCES})
target_compile_options(kobpanel_unit_tests PRIVATE ${KOB_WARNINGS} -g)
target_link_libraries(kobpanel_unit_tests PRIVATE kobpanel_model GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(kobpanel_unit_tests TEST_PREFIX "native.kobpanel." NO_PRETTY_VALUES)
