# libFuzzer targets with ASan and UBSan (clang). Every target of this tree is
# built with them and the warnings.
set(KOB_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
add_compile_options(${KOB_FUZZ_FLAGS} ${KOB_WARNINGS})
add_link_options(${KOB_FUZZ_FLAGS})
set(KOB_FUZZ_SECONDS 20 CACHE STRING "Length of the bounded fuzz runs in the tests")
foreach(dir support sim tests/fuzz)
  add_subdirectory(${dir})
endforeach()
