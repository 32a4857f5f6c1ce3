# Fuzz target of the request channel: the core and the OS double built with
# libFuzzer, ASan and UBSan. The ctest run is bounded by KOB_FUZZ_SECONDS and
# grows a corpus in the build folder.
add_executable(kob_channel_fuzz
  ${CMAKE_SOURCE_DIR}/tests/fuzz/channel_fuzz.cpp
  ${KOB_CORE_SOURCES}
  ${CMAKE_SOURCE_DIR}/tests/double/os_double.cpp)
target_include_directories(kob_channel_fuzz PRIVATE
  ${KOB_CORE_INCLUDES} ${CMAKE_SOURCE_DIR}/tests/double ${CMAKE_SOURCE_DIR}/tests/unit
  ${CMAKE_SOURCE_DIR}/support)
target_compile_options(kob_channel_fuzz PRIVATE ${KOB_FUZZ_FLAGS} ${KOB_WARNINGS})
target_link_options(kob_channel_fuzz PRIVATE ${KOB_FUZZ_FLAGS})

set(KOB_CHANNEL_CORPUS ${CMAKE_BINARY_DIR}/fuzz/channel_corpus)
add_custom_command(TARGET kob_channel_fuzz POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOB_CHANNEL_CORPUS})

add_test(NAME fuzz.channel
  COMMAND kob_channel_fuzz -max_total_time=${KOB_FUZZ_SECONDS} -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/ ${KOB_CHANNEL_CORPUS})
