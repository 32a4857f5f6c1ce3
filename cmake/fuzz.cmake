# libFuzzer targets with ASan and UBSan (clang).
set(KOB_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -g -O1)
set(KOB_FUZZ_SECONDS 20 CACHE STRING "Length of the bounded fuzz runs in the tests")
foreach(dir support sim tests/fuzz)
  add_subdirectory(${dir})
endforeach()
