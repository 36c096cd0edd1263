# Recompiler scale benchmark: a generated guest program of more than 1 MiB of
# code, strata_gen's time and peak memory on it, and the peak memory of
# compiling its largest generated unit. Slow, so only the explicit target
# `codegen_scale_bench` runs it.
set(ENCORE_CODEGEN_SCALE_SPAN "0x4000" CACHE STRING
    "Unit span of the strata_gen scale benchmark (0x4000 as the game host; 0x20000 is strata_gen's default)")
if(TARGET strata_gen)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" codegen_scale_config)
  set(codegen_scale_cxx_flags
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${codegen_scale_config}} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION}")
  list(JOIN ENCORE_GUEST_PSP_FLAGS " " codegen_scale_psp_flags)
  add_custom_target(codegen_scale_bench
    COMMAND "${ENCORE_PYTHON}" -B "${CMAKE_CURRENT_LIST_DIR}/run_codegen_scale.py"
            --strata-gen $<TARGET_FILE:strata_gen>
            --work "${CMAKE_CURRENT_BINARY_DIR}/codegen_scale"
            --guest-tools "${ENCORE_GUEST_TOOLS}"
            --psp-flags "${codegen_scale_psp_flags}"
            --mipsel-gcc "${ENCORE_MIPSEL_GCC}" --mipsel-ld "${ENCORE_MIPSEL_LD}"
            --cxx "${CMAKE_CXX_COMPILER}" --cxx-flags "${codegen_scale_cxx_flags}"
            --include "${PROJECT_SOURCE_DIR}" --span "${ENCORE_CODEGEN_SCALE_SPAN}"
    DEPENDS strata_gen
    USES_TERMINAL
    VERBATIM)
endif()
