# build/ as the four build trees in one (the `all` preset): building it
# builds each tree, configured once through its own preset; its ctest runs
# every tree's tests in one run, so that the native tests and the Wine tests
# of both bitnesses share the machine.
#
# Each tree is configured only while it has no cache: after that its own
# build re-runs CMake whenever a CMakeLists.txt changes, and configuring it
# again with the toolchain file would only make CMake say that it did not
# use it. The trees build through $(MAKE), so they share the job slots of
# the one make that builds build/. The 64-bit tree runs the 32-bit tree's
# simulator, so it builds after it.
set(KOB_TREE_NAMES native fuzz win32 win64)
foreach(tree ${KOB_TREE_NAMES})
  set(dir ${CMAKE_BINARY_DIR}/${tree})
  file(MAKE_DIRECTORY ${dir})
  add_custom_target(${tree} ALL
    COMMAND ${CMAKE_COMMAND} -DTREE=${tree} -DSOURCE=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/configure-tree.cmake
    COMMAND $(MAKE)
    WORKING_DIRECTORY ${dir}
    COMMENT "Building the ${tree} tree")
endforeach()
add_dependencies(win64 win32)

# The tests: ctest reads every tree's own test list from here.
set(trees_file ${CMAKE_BINARY_DIR}/trees.ctest)
set(text "# The build trees whose tests ctest runs from build/.\n")
foreach(tree ${KOB_TREE_NAMES})
  string(APPEND text "subdirs(\"${tree}\")\n")
endforeach()
file(WRITE ${trees_file} "${text}")
enable_testing()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${trees_file})
