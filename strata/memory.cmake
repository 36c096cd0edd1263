encore_library(strata_memory
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/guest_memory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/write_watch.cpp
  LINK strata_base)
list(APPEND STRATA_COMPONENTS strata_memory)
