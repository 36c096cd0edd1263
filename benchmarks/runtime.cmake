add_executable(bench_runtime ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp)
target_link_libraries(bench_runtime PRIVATE strata_runtime benchmark::benchmark encore_warnings)
