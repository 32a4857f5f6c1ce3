# The core's own cost per call (Google Benchmark) against the OS test double.
# Figures come from an optimised tree without sanitizers (scripts/bench.sh
# configures build/bench-native that way); the default sanitized tree only
# checks that it builds.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(kob_native_bench ${CMAKE_SOURCE_DIR}/bench/native_bench.cpp)
  target_compile_options(kob_native_bench PRIVATE ${KOB_WARNINGS})
  target_link_libraries(kob_native_bench PRIVATE kobcore_double benchmark::benchmark)
endif()
