# Checks of the guest-program toolchain: both PSP forms of each test program
# (readelf view, module record, imports, relocation), native and qemu builds
# agreeing, the bundled sample's import table, and refused import lists.
set(guest_check "${CMAKE_CURRENT_LIST_DIR}/check_guest.py")

# program | module name | where its code pointers are (the table in data, the
# jump table in read-only data) and at least how many
foreach(case "fnptr_table|FnptrTable|.data:7" "jump_table|JumpTable|.rodata:10")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 program)
  list(GET fields 1 module)
  list(GET fields 2 pointers)
  add_test(NAME guest_${program}_elf
    COMMAND "${ENCORE_PYTHON}" -B "${guest_check}" elf --readelf "${ENCORE_MIPSEL_READELF}"
            --module ${module} --code-pointers ${pointers}
            --imports "${CMAKE_CURRENT_LIST_DIR}/${program}/${program}.imports"
            "${ENCORE_GUEST_DIR}/${program}_fixed.elf" "${ENCORE_GUEST_DIR}/${program}_reloc.prx")
endforeach()

add_test(NAME guest_encore_sample_elf
  COMMAND "${ENCORE_PYTHON}" -B "${guest_check}" elf --readelf "${ENCORE_MIPSEL_READELF}"
          --module EncApp --count 228
          --imports "${ENCORE_GUEST_TOOLS}/sample/encore_sample.imports"
          "${ENCORE_GUEST_DIR}/encore_sample_fixed.elf" "${ENCORE_GUEST_DIR}/encore_sample_reloc.prx")

foreach(program fnptr_table jump_table encore_sample)
  add_test(NAME guest_${program}_native_matches_qemu
    COMMAND "${ENCORE_PYTHON}" -B "${guest_check}" same
            --native "${ENCORE_GUEST_DIR}/${program}_native"
            --qemu "${ENCORE_QEMU_MIPSEL}|${ENCORE_GUEST_DIR}/${program}_qemu")
endforeach()

# name | list file | message after "<list>:"
set(guest_bad_lists
  "unknown_syntax|3: error: unknown syntax (expected '<library> <nid> [<symbol>]'): ThreadManForUser: 0xF475845D"
  "bad_nid|3: error: unknown syntax (expected '<library> <nid> [<symbol>]'): sceCtrl 0x3A6225500"
  "duplicate_pair|4: error: duplicate import sceDisplay 0x0E20F177 (first listed at line 2)"
  "duplicate_symbol|3: error: duplicate symbol rtc_call (first listed at line 2)")
foreach(case ${guest_bad_lists})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 case_name)
  list(GET fields 1 message)
  add_test(NAME guest_import_list_${case_name}
    COMMAND "${ENCORE_PYTHON}" -B "${guest_check}" bad-list
            --generator "${ENCORE_GUEST_TOOLS}/gen_imports.py"
            --list "${CMAKE_CURRENT_LIST_DIR}/bad/${case_name}.imports" --expect "${message}")
endforeach()
