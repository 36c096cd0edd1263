add_executable(bench_kernel_switch ${CMAKE_CURRENT_LIST_DIR}/kernel_switch_bench.cpp)
target_link_libraries(bench_kernel_switch PRIVATE orv_kernel benchmark::benchmark encore_warnings)
target_compile_definitions(bench_kernel_switch PRIVATE
  ENCORE_SAMPLE_ELF="${ENCORE_GUEST_DIR}/encore_sample_fixed.elf")
add_dependencies(bench_kernel_switch guest_encore_sample)
