# Decoder, constant propagation and program analysis.
set(analysis_tests
  ${CMAKE_CURRENT_LIST_DIR}/decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/constant_propagation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis_hostile_test.cpp)
find_program(ENCORE_MIPSEL_OBJDUMP mipsel-linux-gnu-objdump)
if(ENCORE_MIPSEL_OBJDUMP)
  list(APPEND analysis_tests ${CMAKE_CURRENT_LIST_DIR}/decoder_objdump_test.cpp)
endif()
set(analysis_guests guest_fnptr_table guest_jump_table guest_encore_sample)
set(analysis_with_guests ON)
foreach(guest ${analysis_guests})
  if(NOT TARGET ${guest})
    set(analysis_with_guests OFF)
  endif()
endforeach()
if(analysis_with_guests)
  list(APPEND analysis_tests ${CMAKE_CURRENT_LIST_DIR}/analysis_guest_test.cpp)
endif()

encore_test(test_analysis SOURCES ${analysis_tests} LINK strata_analysis strata_memory)
target_compile_definitions(test_analysis PRIVATE
  ENCORE_ANALYSIS_EXPECTATIONS="${CMAKE_CURRENT_LIST_DIR}"
  $<$<BOOL:${ENCORE_MIPSEL_OBJDUMP}>:ENCORE_MIPSEL_OBJDUMP="${ENCORE_MIPSEL_OBJDUMP}">)
if(analysis_with_guests)
  add_dependencies(test_analysis ${analysis_guests})
  target_compile_definitions(test_analysis PRIVATE ENCORE_GUEST_DIR="${ENCORE_GUEST_DIR}")
endif()

# The profile named by the environment, in processes of their own.
encore_env_test(analysis_env_profile_missing test_analysis "AnalysisEnvironment.MissingProfileFileIsReported"
  "ENCORE_EXTRA_CODE_RANGES=${CMAKE_CURRENT_BINARY_DIR}/no_such_profile.csv")
encore_env_test(analysis_env_profile_empty test_analysis "AnalysisEnvironment.EmptyValueMeansNoProfile"
  "ENCORE_EXTRA_CODE_RANGES=")

# Crafted inputs under 200 KB through both tools: each must be refused or
# analysed within 512 MiB (checked from the child's peak resident size) and,
# together, well within the time bound below. The same program, run by hand,
# is the benchmark of these bounds (it prints time and memory per run).
if(TARGET strata_scan AND TARGET strata_gen)
  add_executable(hostile_inputs ${PROJECT_SOURCE_DIR}/benchmarks/hostile_inputs.cpp)
  target_link_libraries(hostile_inputs PRIVATE encore_warnings)
  target_include_directories(hostile_inputs PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  add_test(NAME analysis_hostile_inputs_bounded
    COMMAND hostile_inputs $<TARGET_FILE:strata_scan> $<TARGET_FILE:strata_gen>
            "${CMAKE_CURRENT_BINARY_DIR}/hostile_inputs_work" --check)
  set_tests_properties(analysis_hostile_inputs_bounded PROPERTIES TIMEOUT 120)
endif()
