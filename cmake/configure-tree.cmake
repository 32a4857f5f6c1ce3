# cmake -DTREE=name -DSOURCE=dir -P configure-tree.cmake, in the tree's
# folder: configures the tree through its preset unless it has a cache.
if(EXISTS CMakeCache.txt)
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} --preset ${TREE}
                OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${output}configuring the ${TREE} tree failed")
endif()
