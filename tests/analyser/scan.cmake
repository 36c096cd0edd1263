# strata_scan: the report writers in-process, and the program itself run as a
# child process against golden files (tests/analyser/golden/).
set(scan_tests ${CMAKE_CURRENT_LIST_DIR}/scan_report_test.cpp)
set(scan_guests guest_fnptr_table guest_jump_table)
set(scan_with_guests ON)
foreach(guest ${scan_guests})
  if(NOT TARGET ${guest})
    set(scan_with_guests OFF)
  endif()
endforeach()
if(TARGET strata_scan)
  list(APPEND scan_tests ${CMAKE_CURRENT_LIST_DIR}/scan_cli_test.cpp)
endif()

encore_test(test_scan SOURCES ${scan_tests} LINK strata_scan_report)
if(TARGET strata_scan)
  add_dependencies(test_scan strata_scan)
  target_compile_definitions(test_scan PRIVATE
    STRATA_SCAN_EXE="$<TARGET_FILE:strata_scan>"
    SCAN_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
  if(scan_with_guests)
    add_dependencies(test_scan ${scan_guests})
    target_compile_definitions(test_scan PRIVATE ENCORE_GUEST_DIR="${ENCORE_GUEST_DIR}")
  endif()

  # The extra-code-range profile is read by the scanned process from its
  # environment; each case runs in a CTest entry of its own.
  encore_env_test(scan_env_profile_missing test_scan "ScanEnvironment.MissingProfileEndsTheScan"
    "ENCORE_EXTRA_CODE_RANGES=${CMAKE_CURRENT_BINARY_DIR}/no_such_profile.csv")
  encore_env_test(scan_env_profile_malformed test_scan "ScanEnvironment.MalformedProfileEndsTheScan"
    "ENCORE_EXTRA_CODE_RANGES=${CMAKE_CURRENT_LIST_DIR}/malformed_profile.csv")
endif()
