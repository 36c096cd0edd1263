# strata_gen: lowering passes, generated files, partition, manual mode, the
# command line and whole automatic runs over the guest test programs.
encore_test(test_gen
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gen_lowering_passes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen_partition_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen_manual_mode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen_auto_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen_hostile_test.cpp
  LINK strata_codegen)
target_compile_definitions(test_gen PRIVATE ENCORE_GUEST_DIR="${ENCORE_GUEST_DIR}")
add_dependencies(test_gen guest_fnptr_table guest_jump_table)

# STRATA_PLAIN_AUTO counts when defined at all, even empty.
encore_env_test(gen_plain_auto_empty test_gen "GenPlainAuto.*" "STRATA_PLAIN_AUTO=" "GEN_EXPECT_PLAIN=1")
encore_env_test(gen_plain_auto_one test_gen "GenPlainAuto.*" "STRATA_PLAIN_AUTO=1" "GEN_EXPECT_PLAIN=1")

# The global allocator of this program refuses large blocks on request: a test
# of its own, so no other test runs with it.
encore_test(test_gen_stream_failure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gen_stream_failure_test.cpp
  LINK strata_codegen)
