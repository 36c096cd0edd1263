# Golden texts of the instruction lowering and the unit emitter.
encore_test(test_lowering
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lowering_golden_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emit_unit_golden_test.cpp
  LINK strata_codegen)

# Semantics: a generator built from the emitter writes one compiled function per
# case; the test compiles that file and runs it against the runtime.
add_executable(semantic_case_gen ${CMAKE_CURRENT_LIST_DIR}/semantic_case_gen.cpp)
target_link_libraries(semantic_case_gen PRIVATE strata_codegen encore_warnings)
target_include_directories(semantic_case_gen PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")

set(semantic_cases_cpp "${CMAKE_CURRENT_BINARY_DIR}/lowering_semantic_cases.cpp")
add_custom_command(
  OUTPUT ${semantic_cases_cpp}
  COMMAND semantic_case_gen ${semantic_cases_cpp}
  DEPENDS semantic_case_gen ${CMAKE_CURRENT_LIST_DIR}/semantic_cases.hpp
  COMMENT "Emitting the lowering's semantic cases"
  VERBATIM)
# Generated code keeps the emitter's shape: labels and locals that a given
# function does not use are expected there, and a divide by r0 is a constant
# zero divisor behind its own zero test.
set_source_files_properties(${semantic_cases_cpp} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-label;-Wno-unused-variable;-Wno-unused-but-set-variable;-Wno-div-by-zero")

encore_test(test_lowering_semantics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lowering_semantic_test.cpp ${semantic_cases_cpp}
  LINK strata)

# Every kind the decoder knows, with extreme operands, and names from a hostile
# executable, in the forms the recompiler writes: the file must compile with
# the flags of generated code (warnings as errors).
add_executable(instruction_table_gen ${CMAKE_CURRENT_LIST_DIR}/instruction_table_gen.cpp)
target_link_libraries(instruction_table_gen PRIVATE strata_codegen encore_warnings)
target_include_directories(instruction_table_gen PRIVATE "${PROJECT_SOURCE_DIR}")
set(instruction_table_cpp "${CMAKE_CURRENT_BINARY_DIR}/instruction_table_cases.cpp")
add_custom_command(
  OUTPUT ${instruction_table_cpp}
  COMMAND instruction_table_gen ${instruction_table_cpp}
  DEPENDS instruction_table_gen
  COMMENT "Emitting the instruction table cases"
  VERBATIM)
add_custom_target(instruction_table_cases ALL DEPENDS ${instruction_table_cpp})
add_test(NAME gen_instruction_table_compiles
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -c -o /dev/null
          -I${PROJECT_SOURCE_DIR} -Wall -Wextra -Wpedantic -Wshadow=local -Wno-unused-parameter -Werror
          ${ENCORE_GENERATED_CODE_OPTIONS} ${instruction_table_cpp})
set_tests_properties(gen_instruction_table_compiles PROPERTIES TIMEOUT 600)
