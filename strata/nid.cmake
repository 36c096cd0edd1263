encore_library(strata_nid
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nid_registry.cpp
  LINK strata_base)
list(APPEND STRATA_COMPONENTS strata_nid)
