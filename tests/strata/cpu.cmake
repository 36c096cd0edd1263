encore_test(test_cpu SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_vfpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_vfpu_ops_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_twins_vector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_twins_ops_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_generated_forms_test.cpp
  LINK strata_cpu)
