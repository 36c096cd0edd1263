encore_library(strata_loader
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/elf_image.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/module_info.cpp
  LINK strata_memory strata_base)
list(APPEND STRATA_COMPONENTS strata_loader)
