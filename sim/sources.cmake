# The simulator's portable sources, shared by the Windows program, the
# native unit tests and the fuzz targets.
set(KOBSIM_SOURCES
  ${CMAKE_SOURCE_DIR}/sim/bus.cpp
  ${CMAKE_SOURCE_DIR}/sim/bus_file.cpp
  ${CMAKE_SOURCE_DIR}/sim/commands.cpp
  ${CMAKE_SOURCE_DIR}/sim/options.cpp
  ${CMAKE_SOURCE_DIR}/sim/startup.cpp
  ${CMAKE_SOURCE_DIR}/sim/trace.cpp)
# CLI11 is header-only: expose its own folder only, never /usr/include.
set(KOBSIM_CLI11_DIR ${CMAKE_BINARY_DIR}/sim-include)
if(NOT EXISTS ${KOBSIM_CLI11_DIR}/CLI)
  file(MAKE_DIRECTORY ${KOBSIM_CLI11_DIR})
  file(CREATE_LINK /usr/include/CLI ${KOBSIM_CLI11_DIR}/CLI SYMBOLIC)
endif()
set(KOBSIM_INCLUDES ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/src ${KOBSIM_CLI11_DIR})
