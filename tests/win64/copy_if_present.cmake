# cmake -DFROM_GLOB=pattern -DTO=folder -P copy_if_present.cmake
# Copies the files that match (the simulator's name case depends on the
# build); says so when there are none yet.
file(GLOB found ${FROM_GLOB})
if(found)
  file(COPY ${found} DESTINATION ${TO})
else()
  message(STATUS "not there yet: ${FROM_GLOB}")
endif()
