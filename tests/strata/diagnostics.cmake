# Dispatch diagnostics are switched on by the environment: every case is a
# process of its own, never discovered into the plain run.
add_executable(test_diagnostics_env
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_probes_test.cpp)
target_link_libraries(test_diagnostics_env PRIVATE strata_runtime GTest::gtest GTest::gtest_main encore_warnings)
target_include_directories(test_diagnostics_env PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")

set(_exe test_diagnostics_env)

# Which loop variant run chooses.
set(_select DiagnosticsEnv.SelectsVariant)
foreach(_case
    "none|normal"
    "trace_pc_letters|normal|STRATA_TRACE_PC=12x"
    "trace_mem_alone|normal|STRATA_TRACE_MEM="
    "profile_start_alone|normal|STRATA_PROFILE_DISPATCH_START=5"
    "manager_alone|normal|STRATA_WORLD_STREAM_MANAGER=0x08E00000"
    "count_pc_alone|normal|STRATA_COUNT_PC=0x08804000"
    "trace_pc|diagnostic|STRATA_TRACE_PC=0x08804000"
    "trace|diagnostic|STRATA_TRACE="
    "trace_on_error|diagnostic|STRATA_TRACE_ON_ERROR="
    "heap|diagnostic|STRATA_HEAP_DIAG="
    "request_alloc|diagnostic|STRATA_REQUEST_ALLOC_DIAG="
    "world_stream|diagnostic|STRATA_WORLD_STREAM_DIAG="
    "world_stream_stop|diagnostic|STRATA_WORLD_STREAM_STOP_AT_CALLBACK="
    "file_object|diagnostic|STRATA_FILE_OBJECT_DIAG="
    "file_object_stop|diagnostic|STRATA_FILE_OBJECT_STOP_ON_NULL="
    "profile|diagnostic|STRATA_PROFILE_DISPATCH="
    "profile_start_zero|diagnostic|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=0"
    "profile_window|window|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=5"
    "profile_window_hex|window|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=0x5"
    "profile_start_rejected|diagnostic|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=5x"
    "profile_with_probe|diagnostic|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=5|STRATA_HEAP_DIAG="
    "profile_with_trace_pc|diagnostic|STRATA_PROFILE_DISPATCH=|STRATA_PROFILE_DISPATCH_START=5|STRATA_TRACE_PC=16")
  string(REPLACE "|" ";" _fields "${_case}")
  list(POP_FRONT _fields _name _variant)
  encore_env_test(diagnostics.select.${_name} ${_exe} ${_select} DIAG_TEST_EXPECT_VARIANT=${_variant} ${_fields})
endforeach()

encore_env_test(diagnostics.count_pc ${_exe} DiagnosticsEnv.CountPcSkipsRejectedItems
  STRATA_COUNT_PC=0x08804000,,12x,0x08B0DBEC)
encore_env_test(diagnostics.count_pc_nine ${_exe} DiagnosticsEnv.CountPcKeepsTheFirstEight
  STRATA_COUNT_PC=1,2,3,4,5,6,7,010,9)
encore_env_test(diagnostics.count_pc_empty ${_exe} DiagnosticsEnv.CountPcEmptyCountsNothing STRATA_COUNT_PC=)
encore_env_test(diagnostics.profile_window ${_exe} DiagnosticsEnv.ProfileWindow
  STRATA_PROFILE_DISPATCH= STRATA_PROFILE_DISPATCH_START=1000 STRATA_PROFILE_DISPATCH_COUNT=500)
encore_env_test(diagnostics.profile_report ${_exe} DiagnosticsEnv.ProfileReportAtDispatchLimit STRATA_PROFILE_DISPATCH=)
encore_env_test(diagnostics.trace ${_exe} DiagnosticsEnv.TraceEveryDispatch STRATA_TRACE=1)
encore_env_test(diagnostics.trace_pc ${_exe} DiagnosticsEnv.TracePcLine STRATA_TRACE_PC=0x08804000)
encore_env_test(diagnostics.trace_pc_mem ${_exe} DiagnosticsEnv.TracePcLine STRATA_TRACE_PC=0x08804000 STRATA_TRACE_MEM=)
encore_env_test(diagnostics.trace_on_error ${_exe} DiagnosticsEnv.RecentDispatches* STRATA_TRACE_ON_ERROR=)
encore_env_test(diagnostics.unchanged_pc ${_exe} DiagnosticsEnv.UnchangedPc
  STRATA_TRACE_ON_ERROR= STRATA_STRICT_PC_PROGRESS=)

encore_env_test(diagnostics.heap ${_exe} DiagnosticsProbes.Heap STRATA_HEAP_DIAG=)
encore_env_test(diagnostics.request_alloc ${_exe} DiagnosticsProbes.RequestAllocator STRATA_REQUEST_ALLOC_DIAG=)
encore_env_test(diagnostics.world_stream ${_exe} DiagnosticsProbes.WorldStream
  STRATA_WORLD_STREAM_DIAG= STRATA_WORLD_STREAM_MANAGER=0x08E00000)
encore_env_test(diagnostics.world_stream_stop ${_exe} DiagnosticsProbes.WorldStreamStopAtCallback
  STRATA_WORLD_STREAM_DIAG= STRATA_WORLD_STREAM_STOP_AT_CALLBACK=)
encore_env_test(diagnostics.file_object ${_exe} DiagnosticsProbes.FileObject STRATA_FILE_OBJECT_DIAG=)
encore_env_test(diagnostics.file_object_stop ${_exe} DiagnosticsProbes.FileObjectStopOnNullSeek
  STRATA_FILE_OBJECT_DIAG= STRATA_FILE_OBJECT_STOP_ON_NULL=)
