# The core against the OS test double: unit tests with ASan and UBSan.
set(KOB_SAN_FLAGS)
if(KOB_SANITIZE)
  set(KOB_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

add_library(kobcore_double STATIC ${KOB_CORE_SOURCES} tests/double/os_double.cpp)
target_include_directories(kobcore_double PUBLIC ${KOB_CORE_INCLUDES} ${CMAKE_SOURCE_DIR}/tests/double)
target_compile_options(kobcore_double PUBLIC ${KOB_SAN_FLAGS} PRIVATE ${KOB_WARNINGS} -g)
target_link_options(kobcore_double PUBLIC ${KOB_SAN_FLAGS})

find_package(GTest REQUIRED)
foreach(dir support sim tests/unit tools/kobctl tools/kobpanel stress bench)
  add_subdirectory(${dir})
endforeach()
