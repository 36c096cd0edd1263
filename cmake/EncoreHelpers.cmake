# encore_library(NAME SOURCES... [LINK libs...]): a static library of the project
# with the repository root as include directory and the project's warnings.
function(encore_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE encore_warnings)
endfunction()

# encore_test(NAME SOURCES... [LINK libs...]): one GoogleTest executable whose
# tests CTest runs one by one.
function(encore_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main encore_warnings)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "SDL_VIDEODRIVER=offscreen;SDL_AUDIODRIVER=dummy")
endfunction()

# encore_env_test(NAME EXE FILTER [ENV...]): one CTest entry that runs a
# GoogleTest filter in a process of its own with the given environment; settings
# read once per process are tested this way.
function(encore_env_test name exe filter)
  add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${filter})
  if(ARGN)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARGN}")
  endif()
endfunction()
