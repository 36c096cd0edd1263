encore_test(test_runtime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_chain_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_imports_test.cpp
  LINK strata_runtime)

# Settings read from the environment: one process per case, never discovered
# into the plain run (the expectations come from the case's environment).
add_executable(test_runtime_env ${CMAKE_CURRENT_LIST_DIR}/runtime_env_test.cpp)
target_link_libraries(test_runtime_env PRIVATE strata_runtime GTest::gtest GTest::gtest_main encore_warnings)
target_include_directories(test_runtime_env PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")

set(_limit RuntimeEnv.ChainDepthLimit)
encore_env_test(runtime_env.chain_depth_default test_runtime_env ${_limit} RUNTIME_TEST_EXPECT_LIMIT=48)
encore_env_test(runtime_env.chain_depth_4096 test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=4096 RUNTIME_TEST_EXPECT_LIMIT=4096)
encore_env_test(runtime_env.chain_depth_4097 test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=4097 RUNTIME_TEST_EXPECT_LIMIT=48)
encore_env_test(runtime_env.chain_depth_trailing test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=12x RUNTIME_TEST_EXPECT_LIMIT=48)
encore_env_test(runtime_env.chain_depth_empty test_runtime_env ${_limit} STRATA_CHAIN_DEPTH= RUNTIME_TEST_EXPECT_LIMIT=48)
encore_env_test(runtime_env.chain_depth_minus test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=-1 RUNTIME_TEST_EXPECT_LIMIT=48)
encore_env_test(runtime_env.chain_depth_hex test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=0x10 RUNTIME_TEST_EXPECT_LIMIT=16)
encore_env_test(runtime_env.chain_depth_octal test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=010 RUNTIME_TEST_EXPECT_LIMIT=8)
encore_env_test(runtime_env.chain_depth_zero test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=0 RUNTIME_TEST_EXPECT_LIMIT=0)
encore_env_test(runtime_env.no_chain_wins test_runtime_env ${_limit} STRATA_CHAIN_DEPTH=16 STRATA_NO_CHAIN=1 RUNTIME_TEST_EXPECT_LIMIT=0)
encore_env_test(runtime_env.no_chain_empty test_runtime_env RuntimeEnv.NoChainSendsEveryCallThroughTheLoop STRATA_NO_CHAIN=)

set(_progress RuntimeEnv.ProgressLines)
encore_env_test(runtime_env.progress_hex test_runtime_env ${_progress} STRATA_PROGRESS_EVERY=0x100 RUNTIME_TEST_EXPECT_PROGRESS=256,512)
encore_env_test(runtime_env.progress_zero test_runtime_env ${_progress} STRATA_PROGRESS_EVERY=0 RUNTIME_TEST_EXPECT_PROGRESS=)
encore_env_test(runtime_env.progress_empty test_runtime_env ${_progress} STRATA_PROGRESS_EVERY= RUNTIME_TEST_EXPECT_PROGRESS=)
encore_env_test(runtime_env.progress_not_a_number test_runtime_env ${_progress} STRATA_PROGRESS_EVERY=10k RUNTIME_TEST_EXPECT_PROGRESS=)

encore_env_test(runtime_env.strict_pc_progress test_runtime_env RuntimeEnv.StrictPcProgress STRATA_STRICT_PC_PROGRESS=
  "RUNTIME_TEST_EXPECT_REASON=Recompiled function returned without changing PC: stuck at 0x08804000")
encore_env_test(runtime_env.strict_pc_progress_off test_runtime_env RuntimeEnv.StrictPcProgress
  "RUNTIME_TEST_EXPECT_REASON=Dispatch limit reached at 0x08804000")
encore_env_test(runtime_env.dispatch_count test_runtime_env RuntimeEnv.DispatchCountReport STRATA_REPORT_DISPATCH_COUNT=1)
encore_env_test(runtime_env.hle_histogram test_runtime_env RuntimeEnv.HleHistogram STRATA_HLE_HISTOGRAM=)
