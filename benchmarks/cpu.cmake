# CPU benchmark: one guest program built natively, for qemu-mipsel and as a PSP
# executable recompiled in the plain and the lowered form; run_cpu_bench.py runs
# them side by side. Also the strata_gen scale benchmark (explicit target only).
set(cpu_bench_dir "${CMAKE_CURRENT_LIST_DIR}/cpu")

if(NOT COMMAND encore_guest_program)
  message(STATUS "Guest toolchain not configured: the CPU benchmark is not built")
  return()
endif()

# The switch of the state-machine kernel compiles to a real jump table.
encore_guest_program(NAME cpu_bench MODULE CpuBench JUMP_TABLES
  SOURCES "${cpu_bench_dir}/cpu_bench.c"
  IMPORTS "${cpu_bench_dir}/cpu_bench.imports")
# The qemu build tracks only the listed sources; it includes the kernel list too.
add_custom_command(OUTPUT "${ENCORE_GUEST_DIR}/cpu_bench_qemu" APPEND DEPENDS "${cpu_bench_dir}/kernels.h")

set(cpu_bench_elf "${ENCORE_GUEST_DIR}/cpu_bench_fixed.elf")
set(cpu_bench_hosts "")
if(TARGET strata_gen AND COMMAND encore_generated_library)
  foreach(form plain lowered)
    set(plain_flag "")
    if(form STREQUAL "plain")
      set(plain_flag PLAIN)
    endif()
    # The whole program fits in one unit of the default span.
    encore_generated_library(NAME cpu_bench_${form}_units ELF "${cpu_bench_elf}"
                             DIR "${CMAKE_CURRENT_BINARY_DIR}/generated_cpu_bench_${form}" BUCKETS 1 ${plain_flag}
                             DEPENDS guest_cpu_bench)
    add_executable(cpu_bench_${form} "${cpu_bench_dir}/host.cpp")
    target_include_directories(cpu_bench_${form} PRIVATE "${cpu_bench_dir}")
    target_compile_definitions(cpu_bench_${form} PRIVATE "CPU_BENCH_ELF=\"${cpu_bench_elf}\"")
    target_link_libraries(cpu_bench_${form} PRIVATE cpu_bench_${form}_units encore_warnings)
    list(APPEND cpu_bench_hosts cpu_bench_${form})
  endforeach()
endif()

# Builds every form and runs them side by side.
add_custom_target(cpu_bench_run
  COMMAND "${ENCORE_PYTHON}" -B "${cpu_bench_dir}/run_cpu_bench.py" --guest-dir "${ENCORE_GUEST_DIR}"
          --host-dir "${CMAKE_CURRENT_BINARY_DIR}" --qemu "${ENCORE_QEMU_MIPSEL}"
  DEPENDS guest_cpu_bench ${cpu_bench_hosts}
  USES_TERMINAL
  VERBATIM)

include("${CMAKE_CURRENT_LIST_DIR}/codegen_scale/codegen_scale.cmake")
