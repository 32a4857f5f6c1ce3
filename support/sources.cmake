# Code shared by the programs around the library (simulator, kobctl): plain
# C++, no Windows dependency, so it builds in every tree.
set(KOB_SUPPORT_SOURCES ${CMAKE_SOURCE_DIR}/support/number.cpp)
set(KOB_SUPPORT_INCLUDES ${CMAKE_SOURCE_DIR}/support)
