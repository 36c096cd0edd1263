encore_test(test_guest_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_memory_test.cpp
  LINK strata_memory Threads::Threads)

# The write watch reads its environment once per process: one process per case,
# never discovered into the plain run.
add_executable(test_guest_memory_watch ${CMAKE_CURRENT_LIST_DIR}/guest_memory_watch_test.cpp)
target_link_libraries(test_guest_memory_watch PRIVATE strata_memory GTest::gtest GTest::gtest_main encore_warnings)
target_include_directories(test_guest_memory_watch PRIVATE "${PROJECT_SOURCE_DIR}")

set(_watch GuestMemoryWatch.ReportsTheExpectedStores)
foreach(case
    "one_address|STRATA_WATCH_WRITE=0x08000100|GUEST_MEMORY_EXPECT=A"
    "two_addresses_size_8|STRATA_WATCH_WRITE=0x08000100,0x48000400|STRATA_WATCH_WRITE_SIZE=8|GUEST_MEMORY_EXPECT=ABE"
    "size_not_a_number|STRATA_WATCH_WRITE=0x08000100|STRATA_WATCH_WRITE_SIZE=8x|GUEST_MEMORY_EXPECT=A"
    "size_zero|STRATA_WATCH_WRITE=0x08000100|STRATA_WATCH_WRITE_SIZE=0|GUEST_MEMORY_EXPECT=A"
    "decimal_and_octal|STRATA_WATCH_WRITE=134218240,01000002400|GUEST_MEMORY_EXPECT=CF"
    "swl_reports_aligned_word|STRATA_WATCH_WRITE=0x08000302|STRATA_WATCH_WRITE_SIZE=1|GUEST_MEMORY_EXPECT=D"
    "mirrored_address|STRATA_WATCH_WRITE=0xA8000200|GUEST_MEMORY_EXPECT=C"
    "trailing_comma|STRATA_WATCH_WRITE=0x08000100,|GUEST_MEMORY_EXPECT=_"
    "other_separator|STRATA_WATCH_WRITE=0x08000100:0x08000200|GUEST_MEMORY_EXPECT=_"
    "empty|STRATA_WATCH_WRITE=|GUEST_MEMORY_EXPECT=_"
    "minus|STRATA_WATCH_WRITE=-1|GUEST_MEMORY_EXPECT=_"
    "above_32_bits|STRATA_WATCH_WRITE=0x108000100|GUEST_MEMORY_EXPECT=_")
  string(REPLACE "|" ";" _fields "${case}")
  list(POP_FRONT _fields _name)
  encore_env_test(guest_memory_watch.${_name} test_guest_memory_watch ${_watch} ${_fields})
endforeach()
