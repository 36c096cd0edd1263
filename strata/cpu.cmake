# strata_cpu: the guest CPU record with its integer, FPU and VFPU helpers.
encore_library(strata_cpu SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/allegrex_context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vfpu.cpp)
list(APPEND STRATA_COMPONENTS strata_cpu)
