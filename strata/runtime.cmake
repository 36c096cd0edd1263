encore_library(strata_runtime
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_registry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_dispatch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_chain.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_imports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_settings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_diagnostics.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_diagnostics_probes.cpp
  LINK strata_memory strata_cpu strata_nid strata_base)
list(APPEND STRATA_COMPONENTS strata_runtime)
