# Fuzz target of the simulator's command handling and bus file parser
# (libFuzzer, ASan, UBSan), with a bounded ctest run.
include(${CMAKE_SOURCE_DIR}/sim/sources.cmake)
include(${CMAKE_SOURCE_DIR}/support/sources.cmake)
add_executable(kobsim_fuzz ${CMAKE_SOURCE_DIR}/sim/tests/commands_fuzz.cpp ${KOBSIM_SOURCES} ${KOB_SUPPORT_SOURCES})
target_include_directories(kobsim_fuzz PRIVATE ${KOBSIM_INCLUDES} ${KOB_SUPPORT_INCLUDES})
target_compile_options(kobsim_fuzz PRIVATE ${KOB_FUZZ_FLAGS} ${KOB_WARNINGS})
target_link_options(kobsim_fuzz PRIVATE ${KOB_FUZZ_FLAGS})

set(KOBSIM_CORPUS ${CMAKE_BINARY_DIR}/fuzz/sim_corpus)
add_custom_command(TARGET kobsim_fuzz POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOBSIM_CORPUS})

add_test(NAME fuzz.sim
  COMMAND kobsim_fuzz -max_total_time=${KOB_FUZZ_SECONDS} -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/sim-
          ${KOBSIM_CORPUS} ${CMAKE_SOURCE_DIR}/sim/tests/fuzz_seeds)
