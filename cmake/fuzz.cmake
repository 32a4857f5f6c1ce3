# libFuzzer targets with ASan and UBSan (clang).
set(KOB_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -g -O1)
set(KOB_FUZZ_SECONDS 20 CACHE STRING "Length of the bounded fuzz runs in the tests")
foreach(dir tests/fuzz sim)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/fuzz.cmake)
    include(${CMAKE_SOURCE_DIR}/${dir}/fuzz.cmake)
  endif()
endforeach()
