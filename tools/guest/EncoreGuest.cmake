# Guest programs: PSP executables built from the project's own C and assembly
# with Debian's mipsel cross toolchain, plus the same C built natively and as a
# static mipsel Linux program for qemu-mipsel.
#
# encore_guest_program(NAME name SOURCES src... IMPORTS list MODULE modname
#                      [JUMP_TABLES])
# writes to ${ENCORE_GUEST_DIR}:
#   <name>_fixed.elf   PSP executable linked at 0x08804000
#   <name>_reloc.prx   relocatable PSP module linked at 0 (ELF type 0xFFA0)
#   <name>_native      x86-64 build (prints "result=0x%08X")
#   <name>_qemu        static mipsel Linux build for qemu-mipsel
# and adds the target guest_<name> (part of ALL) that builds all four.

include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ENCORE_PYTHON "${Python3_EXECUTABLE}" CACHE INTERNAL "Python 3 for the guest tools and checks")
find_program(ENCORE_MIPSEL_GCC mipsel-linux-gnu-gcc REQUIRED)
find_program(ENCORE_MIPSEL_LD mipsel-linux-gnu-ld REQUIRED)
find_program(ENCORE_MIPSEL_READELF mipsel-linux-gnu-readelf REQUIRED)
find_program(ENCORE_QEMU_MIPSEL qemu-mipsel REQUIRED)

set(ENCORE_GUEST_DIR "${CMAKE_BINARY_DIR}/guest" CACHE INTERNAL "Guest program products")
set(ENCORE_GUEST_TOOLS "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "Guest toolchain folder")

# Flags that keep gcc inside the instruction subset the Allegrex shares with
# MIPS II, with arguments in registers 4 to 11 and single-precision floats.
set(ENCORE_GUEST_PSP_FLAGS
    -O2 -march=mips2 -mabi=eabi -msingle-float -mfp32 -mno-abicalls -fno-pic -G0
    -ffreestanding -fno-builtin -nostdlib -nostartfiles -mno-check-zero-division
    -fsingle-precision-constant -Werror=double-promotion
    -Wall -Wextra -Werror -fno-tree-loop-distribute-patterns
    CACHE INTERNAL "Compile flags of the PSP form of guest programs")
set(ENCORE_GUEST_LINK_FLAGS -q -z max-page-size=256 CACHE INTERNAL "Link flags of the PSP form of guest programs")

function(encore_guest_program)
  cmake_parse_arguments(ARG "JUMP_TABLES" "NAME;IMPORTS;MODULE" "SOURCES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES OR NOT ARG_IMPORTS OR NOT ARG_MODULE)
    message(FATAL_ERROR "encore_guest_program needs NAME, SOURCES, IMPORTS and MODULE")
  endif()
  set(name ${ARG_NAME})
  set(tools "${ENCORE_GUEST_TOOLS}")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/guest_${name}")
  set(out "${ENCORE_GUEST_DIR}")
  file(MAKE_DIRECTORY "${work}" "${out}")

  set(sources "")
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${abs}")
  endforeach()
  get_filename_component(imports "${ARG_IMPORTS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  set(psp_flags ${ENCORE_GUEST_PSP_FLAGS} -DENCORE_GUEST_PSP=1 "-I${tools}")
  if(ARG_JUMP_TABLES)
    list(APPEND psp_flags -fno-tree-switch-conversion)
  else()
    list(APPEND psp_flags -fno-jump-tables)
  endif()

  # Module record, export table and import stubs.
  add_custom_command(
    OUTPUT "${work}/imports.s"
    COMMAND "${ENCORE_PYTHON}" -B "${tools}/gen_imports.py" --module "${ARG_MODULE}"
            --imports "${imports}" --output "${work}/imports.s"
    DEPENDS "${tools}/gen_imports.py" "${imports}"
    COMMENT "Generating import stubs of ${name}"
    VERBATIM)

  set(objects "")
  foreach(src "${tools}/crt0.S" "${tools}/string.c" ${sources} "${work}/imports.s")
    get_filename_component(base "${src}" NAME)
    get_filename_component(extension "${src}" LAST_EXT)
    set(obj "${work}/${base}.o")
    # Plain assembly (.s) is not preprocessed, so gcc writes no dependency file
    # for it; asking for one would make ninja rebuild it every time.
    if(extension STREQUAL ".s")
      set(depfile_args "")
      set(depfile_option "")
    else()
      set(depfile_args -MD -MF "${obj}.d")
      set(depfile_option DEPFILE "${obj}.d")
    endif()
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND "${ENCORE_MIPSEL_GCC}" ${psp_flags} ${depfile_args} -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      ${depfile_option}
      COMMENT "Compiling ${base} for the PSP form of ${name}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()

  set(fixer "${tools}/fix_relocs.py" "${tools}/guest_elf.py")
  foreach(form fixed reloc)
    if(form STREQUAL "fixed")
      set(product "${out}/${name}_fixed.elf")
    else()
      set(product "${out}/${name}_reloc.prx")
    endif()
    add_custom_command(
      OUTPUT "${product}"
      COMMAND "${ENCORE_MIPSEL_LD}" ${ENCORE_GUEST_LINK_FLAGS} -L "${tools}" -T "${tools}/${form}.ld"
              -o "${work}/${name}_${form}.linked" ${objects}
      COMMAND "${ENCORE_PYTHON}" -B "${tools}/fix_relocs.py" --form ${form}
              "${work}/${name}_${form}.linked" "${product}"
      DEPENDS ${objects} "${tools}/${form}.ld" "${tools}/layout.ld" ${fixer}
      COMMENT "Linking ${name}_${form} (PSP)"
      VERBATIM)
  endforeach()

  # Static mipsel Linux build: standard MIPS II only, since qemu has no Allegrex.
  # Compiled per source with a dependency file, so the C library headers it
  # uses are known to the build (and to tools/check_packages.py).
  set(qemu_objects "")
  foreach(src ${sources})
    get_filename_component(base "${src}" NAME)
    set(obj "${work}/${base}.qemu.o")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND "${ENCORE_MIPSEL_GCC}" -O2 -march=mips2 -Wall -Wextra -Werror -DENCORE_GUEST_QEMU=1
              "-I${tools}" -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      DEPFILE "${obj}.d"
      COMMENT "Compiling ${base} for ${name}_qemu (static mipsel Linux)"
      VERBATIM)
    list(APPEND qemu_objects "${obj}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}/${name}_qemu"
    COMMAND "${ENCORE_MIPSEL_GCC}" -static ${qemu_objects} -o "${out}/${name}_qemu"
    DEPENDS ${qemu_objects}
    COMMENT "Linking ${name}_qemu (static mipsel Linux)"
    VERBATIM)

  add_executable(guest_${name}_native ${sources})
  target_compile_definitions(guest_${name}_native PRIVATE ENCORE_GUEST_NATIVE=1)
  target_include_directories(guest_${name}_native PRIVATE "${tools}")
  target_link_libraries(guest_${name}_native PRIVATE encore_warnings)
  set_target_properties(guest_${name}_native PROPERTIES
    OUTPUT_NAME ${name}_native RUNTIME_OUTPUT_DIRECTORY "${out}")

  add_custom_target(guest_${name} ALL
    DEPENDS "${out}/${name}_fixed.elf" "${out}/${name}_reloc.prx" "${out}/${name}_qemu")
  add_dependencies(guest_${name} guest_${name}_native)
endfunction()
