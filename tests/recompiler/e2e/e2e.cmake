# End to end: each guest test program is recompiled by strata_gen at build
# time, compiled with the test host and run from its entry to the return
# sentinel; its result must equal the native and qemu builds of the same C.
set(e2e_dir "${CMAKE_CURRENT_LIST_DIR}")
set(e2e_generated "${CMAKE_BINARY_DIR}/generated")
set(e2e_check "${e2e_dir}/check_run.py")

# span | executable form: the fixed-address ELF and the relocatable PRX are
# both covered; 0x40 cuts each program into many units, so calls cross units
# through the direct chains.
set(e2e_spans "0x4000|fixed.elf" "0x20000|reloc.prx" "0x40|fixed.elf")

# Builds every host of this file (part of ALL anyway through the executables).
add_custom_target(e2e_hosts)

foreach(program fnptr_table jump_table)
  set(native "${ENCORE_GUEST_DIR}/${program}_native")
  set(qemu "${ENCORE_GUEST_DIR}/${program}_qemu")
  foreach(case ${e2e_spans})
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 span)
    list(GET fields 1 suffix)
    set(elf "${ENCORE_GUEST_DIR}/${program}_${suffix}")
    foreach(form plain lowered)
      if(span STREQUAL "0x40" AND form STREQUAL "plain")
        continue()
      endif()
      set(tag ${program}_${form}_${span})
      set(plain_flag "")
      if(form STREQUAL "plain")
        set(plain_flag PLAIN)
      endif()
      encore_generated_library(NAME e2e_units_${tag} ELF "${elf}" DIR "${e2e_generated}/${tag}"
                               SPAN ${span} ${plain_flag} DEPENDS guest_${program})
      add_executable(e2e_host_${tag} "${e2e_dir}/host.cpp")
      target_link_libraries(e2e_host_${tag} PRIVATE e2e_units_${tag} encore_warnings)
      add_dependencies(e2e_hosts e2e_host_${tag})
      add_test(NAME e2e_${tag}
        COMMAND "${ENCORE_PYTHON}" -B "${e2e_check}" compare --host $<TARGET_FILE:e2e_host_${tag}>
                --executable "${elf}" --native "${native}" --qemu "${qemu}"
                --qemu-runner "${ENCORE_QEMU_MIPSEL}")
      set(plain_option "")
      if(form STREQUAL "plain")
        set(plain_option --plain)
      endif()
      add_test(NAME e2e_${tag}_regenerates_nothing
        COMMAND "${ENCORE_PYTHON}" -B "${e2e_check}" regenerate --gen $<TARGET_FILE:strata_gen>
                --executable "${elf}" --dir "${e2e_generated}/${tag}" --span ${span} ${plain_option})
    endforeach()
  endforeach()

  # Manual mode: every function of .text listed by hand (from the symbol
  # table); the PRX form lists module offsets, which manual mode moves to the
  # load base.
  set(manual_elf "${ENCORE_GUEST_DIR}/${program}_reloc.prx")
  set(manual_csv "${e2e_generated}/${program}_manual.csv")
  add_custom_command(
    OUTPUT "${manual_csv}"
    COMMAND "${ENCORE_PYTHON}" -B "${e2e_dir}/functions_csv.py" --readelf "${ENCORE_MIPSEL_READELF}"
            "${manual_elf}" "${manual_csv}"
    DEPENDS "${e2e_dir}/functions_csv.py" guest_${program} "${manual_elf}"
    COMMENT "Listing the functions of ${program} for manual mode"
    VERBATIM)
  encore_generated_library(NAME e2e_units_${program}_manual ELF "${manual_elf}"
                           DIR "${e2e_generated}/${program}_manual" MANUAL "${manual_csv}"
                           DEPENDS guest_${program})
  add_executable(e2e_host_${program}_manual "${e2e_dir}/host.cpp")
  target_link_libraries(e2e_host_${program}_manual PRIVATE e2e_units_${program}_manual encore_warnings)
  add_dependencies(e2e_hosts e2e_host_${program}_manual)
  add_test(NAME e2e_${program}_manual
    COMMAND "${ENCORE_PYTHON}" -B "${e2e_check}" compare --host $<TARGET_FILE:e2e_host_${program}_manual>
            --executable "${manual_elf}" --native "${native}" --qemu "${qemu}"
            --qemu-runner "${ENCORE_QEMU_MIPSEL}")
endforeach()

# The bundled sample as run_sample builds it (plain form, span 0x4000): with
# no-op handlers it returns the native result; with none it stops at its first
# system call.
if(TARGET sample_host)
  set(sample_elf "${ENCORE_GUEST_DIR}/encore_sample_fixed.elf")
  add_dependencies(e2e_hosts sample_host)
  add_test(NAME e2e_encore_sample_plain_0x4000
    COMMAND "${ENCORE_PYTHON}" -B "${e2e_check}" compare --host $<TARGET_FILE:sample_host>
            --executable "${sample_elf}" --native "${ENCORE_GUEST_DIR}/encore_sample_native"
            --qemu "${ENCORE_GUEST_DIR}/encore_sample_qemu" --qemu-runner "${ENCORE_QEMU_MIPSEL}")
  add_test(NAME e2e_encore_sample_stops_at_first_system_call
    COMMAND sample_host "${sample_elf}" --no-handlers)
  set_tests_properties(e2e_encore_sample_stops_at_first_system_call PROPERTIES
    PASS_REGULAR_EXPRESSION "^stop reason: Missing HLE import SysMemUserForUser::")
endif()
