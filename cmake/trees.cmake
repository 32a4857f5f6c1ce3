# build/ as the four build trees in one (the `all` preset): building it
# builds each tree, configured once through its own preset; its ctest runs
# every tree's tests in one run, so that the native tests and the Wine tests
# of both bitnesses share the machine.
#
# Each tree is configured only while it has no cache: after that its own
# build re-runs CMake whenever a CMakeLists.txt changes, and configuring it
# again with the toolchain file would only make CMake say that it did not
# use it. The trees are Ninja builds, which take no job slots from an outer
# make: they build one after another, each with all the jobs (KOB_JOBS,
# cmake/build-tree.cmake), once all four are configured (side by side: a
# configure runs on one CPU). The 64-bit tree runs the 32-bit tree's
# simulator, so it comes after that one in any case.
set(KOB_TREE_NAMES native fuzz win32 win64)
foreach(tree ${KOB_TREE_NAMES})
  set(dir ${CMAKE_BINARY_DIR}/${tree})
  file(MAKE_DIRECTORY ${dir})
  add_custom_target(${tree}_configure
    COMMAND ${CMAKE_COMMAND} -DTREE=${tree} -DSOURCE=${CMAKE_SOURCE_DIR} -DCONFIGURE_ONLY=ON
            -P ${CMAKE_CURRENT_LIST_DIR}/build-tree.cmake
    WORKING_DIRECTORY ${dir}
    COMMENT "Configuring the ${tree} tree")
endforeach()
set(previous)
foreach(tree ${KOB_TREE_NAMES})
  set(dir ${CMAKE_BINARY_DIR}/${tree})
  add_custom_target(${tree} ALL
    COMMAND ${CMAKE_COMMAND} -DTREE=${tree} -DSOURCE=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/build-tree.cmake
    WORKING_DIRECTORY ${dir}
    USES_TERMINAL
    COMMENT "Building the ${tree} tree")
  foreach(other ${KOB_TREE_NAMES})
    add_dependencies(${tree} ${other}_configure)
  endforeach()
  if(previous)
    add_dependencies(${tree} ${previous})
  endif()
  set(previous ${tree})
endforeach()

# The tests: ctest reads every tree's own test list from here.
set(trees_file ${CMAKE_BINARY_DIR}/trees.ctest)
set(text "# The build trees whose tests ctest runs from build/.\n")
foreach(tree ${KOB_TREE_NAMES})
  string(APPEND text "subdirs(\"${tree}\")\n")
endforeach()
file(WRITE ${trees_file} "${text}")
enable_testing()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${trees_file})
