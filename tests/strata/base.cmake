encore_test(test_base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp
  LINK strata_base)
