add_executable(bench_content ${CMAKE_CURRENT_LIST_DIR}/content_bench.cpp)
target_link_libraries(bench_content PRIVATE orv_content benchmark::benchmark encore_warnings)
target_include_directories(bench_content PRIVATE "${PROJECT_SOURCE_DIR}")
