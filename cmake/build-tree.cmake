# cmake -DTREE=name -DSOURCE=dir [-DCONFIGURE_ONLY=ON] -P build-tree.cmake,
# in the tree's folder: configures the tree through its preset unless it has
# a cache, then (unless CONFIGURE_ONLY) builds it, with $KOB_JOBS parallel
# jobs where that is set (make sets it) and the build tool's own default
# elsewhere.
if(NOT EXISTS CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} --preset ${TREE}
                  OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${output}configuring the ${TREE} tree failed")
  endif()
endif()
if(CONFIGURE_ONLY)
  return()
endif()
set(jobs)
if(DEFINED ENV{KOB_JOBS} AND NOT "$ENV{KOB_JOBS}" STREQUAL "")
  set(jobs -j $ENV{KOB_JOBS})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build . ${jobs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the ${TREE} tree failed")
endif()
