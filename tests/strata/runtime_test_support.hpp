#pragma once
// Shared fixture of the runtime tests: a fresh 32 MiB runtime per test, and the
// process-wide hooks and thread identity put back to their start state, so one
// test's hooks never leak into the next when the binary runs them together.

#include <gtest/gtest.h>

#include <memory>

#include "strata/runtime"

namespace strata::testing_support {

inline void reset_runtime_globals() {
    set_runtime_heartbeat_hook(nullptr, 0);
    set_runtime_starvation_hook(nullptr, 0);
    set_runtime_pre_dispatch_hook(nullptr);
    set_runtime_post_dispatch_hook(nullptr);
    set_runtime_pre_chained_call_hook(nullptr);
    set_runtime_post_chained_call_hook(nullptr);
    set_runtime_post_import_hook(nullptr);
    // Never cleared by the runtime itself; a test that set an observer hook
    // must not route the next test's direct chains.
    g_runtime_chain_observers_active = false;
    set_runtime_thread_identity(1, "module_start");
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_globals();
        rt = std::make_unique<Runtime>(0x2000000u);
    }
    void TearDown() override {
        rt.reset();
        reset_runtime_globals();
    }

    Runtime &runtime() { return *rt; }
    AllegrexContext &ctx() { return rt->cpu(); }

    std::unique_ptr<Runtime> rt;
};

} // namespace strata::testing_support
