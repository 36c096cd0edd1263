set(loader_tests ${CMAKE_CURRENT_LIST_DIR}/loader_elf_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loader_module_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader_hostile_test.cpp)
set(loader_guests guest_fnptr_table guest_jump_table)
set(loader_with_guests ON)
foreach(guest ${loader_guests})
  if(NOT TARGET ${guest})
    set(loader_with_guests OFF)
  endif()
endforeach()
find_program(ENCORE_MIPSEL_NM mipsel-linux-gnu-nm)
if(loader_with_guests AND ENCORE_MIPSEL_NM)
  list(APPEND loader_tests ${CMAKE_CURRENT_LIST_DIR}/loader_guest_test.cpp)
endif()

encore_test(test_loader SOURCES ${loader_tests} LINK strata_loader)
if(loader_with_guests AND ENCORE_MIPSEL_NM)
  add_dependencies(test_loader ${loader_guests})
  target_compile_definitions(test_loader PRIVATE
    ENCORE_GUEST_DIR="${ENCORE_GUEST_DIR}"
    ENCORE_MIPSEL_NM="${ENCORE_MIPSEL_NM}"
    ENCORE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
