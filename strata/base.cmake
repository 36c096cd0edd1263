encore_library(strata_base
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/hex.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sha256.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/thread_identity.cpp)
list(APPEND STRATA_COMPONENTS strata_base)
