encore_test(test_nid
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nid_registry_test.cpp
  LINK strata_nid)
