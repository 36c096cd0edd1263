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

# Warnings the emitter's shape triggers in generated code: labels and locals a
# given unit does not use are part of that shape, and a divide by r0 is a
# constant zero divisor behind its own zero test.
set(ENCORE_GENERATED_CODE_OPTIONS
    -Wno-unused-label -Wno-unused-variable -Wno-unused-but-set-variable -Wno-div-by-zero)

# encore_generated_library(NAME lib ELF executable DIR generated_dir
#                          [SPAN bytes] [LOAD_BASE hex] [PLAIN] [BUCKETS n]
#                          [MANUAL functions.csv] [DEPENDS targets-or-files...])
# Runs strata_gen at build time into DIR and compiles what it wrote into the
# static library `lib` (linking strata). Automatic mode by default: the unit
# count is known only after the run, so the units are compiled through BUCKETS
# (default 8) aggregate sources kept next to DIR, each rewritten only when a
# unit it includes changed. PLAIN writes the units in plain form
# (STRATA_PLAIN_AUTO set); otherwise the variable is unset for the run so the
# caller's environment cannot change the form. MANUAL runs manual mode with
# the given functions CSV into DIR/generated_manifest.cpp.
function(encore_generated_library)
  cmake_parse_arguments(ARG "PLAIN" "NAME;ELF;DIR;SPAN;LOAD_BASE;BUCKETS;MANUAL" "DEPENDS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_ELF OR NOT ARG_DIR)
    message(FATAL_ERROR "encore_generated_library needs NAME, ELF and DIR")
  endif()
  if(NOT ARG_LOAD_BASE)
    set(ARG_LOAD_BASE 0x08804000)
  endif()
  if(NOT ARG_SPAN)
    set(ARG_SPAN 0x20000)
  endif()
  if(NOT ARG_BUCKETS)
    set(ARG_BUCKETS 8)
  endif()
  if(ARG_PLAIN)
    set(env STRATA_PLAIN_AUTO=1)
  else()
    set(env --unset=STRATA_PLAIN_AUTO)
  endif()

  if(ARG_MANUAL)
    # Manual mode always rewrites its output; staging it and copying only a
    # changed text keeps an unchanged file (and its object) up to date.
    set(sources "${ARG_DIR}/generated_manifest.cpp")
    set(staged "${ARG_DIR}.staged.cpp")
    add_custom_command(
      OUTPUT ${sources}
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${ARG_DIR}"
      COMMAND $<TARGET_FILE:strata_gen> "${ARG_ELF}" "${ARG_MANUAL}" "${staged}"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${staged}" ${sources}
      DEPENDS strata_gen "${ARG_ELF}" "${ARG_MANUAL}" ${ARG_DEPENDS}
      COMMENT "strata_gen (manual mode) for ${ARG_NAME}"
      VERBATIM)
  else()
    set(bucket_dir "${ARG_DIR}.buckets")
    set(sources "")
    math(EXPR last "${ARG_BUCKETS} - 1")
    foreach(k RANGE ${last})
      list(APPEND sources "${bucket_dir}/bucket_${k}.cpp")
    endforeach()
    add_custom_command(
      OUTPUT ${sources}
      COMMAND "${CMAKE_COMMAND}" -E env ${env}
              $<TARGET_FILE:strata_gen> "${ARG_ELF}" --auto "${ARG_DIR}" ${ARG_LOAD_BASE} ${ARG_SPAN}
      COMMAND "${CMAKE_COMMAND}" "-DDIR=${ARG_DIR}" "-DBUCKET_DIR=${bucket_dir}" "-DCOUNT=${ARG_BUCKETS}"
              -P "${PROJECT_SOURCE_DIR}/cmake/EncoreGeneratedBuckets.cmake"
      DEPENDS strata_gen "${ARG_ELF}" "${PROJECT_SOURCE_DIR}/cmake/EncoreGeneratedBuckets.cmake" ${ARG_DEPENDS}
      COMMENT "strata_gen (automatic mode) for ${ARG_NAME}"
      VERBATIM)
  endif()

  add_library(${ARG_NAME} STATIC ${sources})
  target_link_libraries(${ARG_NAME} PUBLIC strata PRIVATE encore_warnings)
  target_compile_options(${ARG_NAME} PRIVATE ${ENCORE_GENERATED_CODE_OPTIONS})
endfunction()
