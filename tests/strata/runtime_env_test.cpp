// Environment settings of the runtime. Each test runs in a process of its own
// with the environment its CTest entry gives (tests/strata/runtime.cmake);
// RUNTIME_TEST_EXPECT_* variables carry the expected outcome of the case.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/strata/runtime_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;

// Compares what the runtime does under its environment settings with outcomes handed in through
// further variables. A test relies on the settings of its own process, so running the whole binary
// at once gives failures. Where a setting merely switches a feature, the test first checks that it
// took effect.
constexpr std::uint32_t kEntry = 0x08804000u;

std::string expected(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr) {
        // ADD_FAILURE records the failure and goes on; FAIL would not compile here, as it returns
        // from a void function.
        ADD_FAILURE() << name << " is not set; run this test through CTest";
        return {};
    }
    return value;
}

void stay(Runtime &, AllegrexContext &) {}
void chain_to_unit(Runtime &rt, AllegrexContext &ctx) {
    // The result can be dropped because nothing follows the call: the function returns at once in
    // both cases.
    ctx.pc = kEntry + 0x10;
    (void)rt.invoke_chained_call(ctx, nullptr);
}
// Going back to kEntry makes the caller run again on the next dispatch.
void unit_function(Runtime &, AllegrexContext &ctx) { ctx.pc = kEntry; }
void unit_entry(Runtime &, AllegrexContext &ctx, std::uint16_t, GuestMemory::AotFastView &) { ctx.pc = kEntry; }

using RuntimeEnv = RuntimeTest;

TEST_F(RuntimeEnv, ChainDepthLimit) {
    EXPECT_EQ(std::to_string(runtime().chain_depth_limit()), expected("RUNTIME_TEST_EXPECT_LIMIT"));
}

// With limit 0 a call from depth 0 is already at the limit. Both forms must then return false with
// the target in ctx.pc, where the loop picks it up.
TEST_F(RuntimeEnv, NoChainSendsEveryCallThroughTheLoop) {
    ASSERT_EQ(runtime().chain_depth_limit(), 0u);
    runtime().register_generated_unit(0, kEntry, 0x4000, &unit_function, &unit_entry);
    runtime().register_function(kEntry + 0x10, &unit_function, "recomp_unit_0000");
    auto view = runtime().memory().aot_fast_view();
    ctx().pc = 0;
    EXPECT_FALSE((runtime().invoke_chained_direct<&unit_entry, 0u, 1u, kEntry + 0x10>(ctx(), &view)));
    EXPECT_EQ(ctx().pc, kEntry + 0x10);
    EXPECT_FALSE(runtime().invoke_chained_call(ctx(), &view));
    EXPECT_EQ(ctx().pc, kEntry + 0x10);
}

// stay holds the pc, so the expected lines differ in their count alone. A list of 200,400 would
// ask for two lines, and an empty list for no output.
TEST_F(RuntimeEnv, ProgressLines) {
    runtime().register_function(kEntry, &stay, "stay");
    ::testing::internal::CaptureStderr();
    runtime().run(kEntry, 600);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string want;
    std::stringstream list(expected("RUNTIME_TEST_EXPECT_PROGRESS"));
    for (std::string item; std::getline(list, item, ',');) {
        want += "[progress] dispatch=" + item + " pc=0x08804000\n";
    }
    EXPECT_EQ(err, want);
}

TEST_F(RuntimeEnv, StrictPcProgress) {
    runtime().register_function(kEntry, &stay, "stuck");
    runtime().run(kEntry, 100);
    EXPECT_EQ(runtime().stop_reason(), expected("RUNTIME_TEST_EXPECT_REASON"));
}

// A budget of 0 still prints a report. In the second run each of the 3 dispatches calls the
// caller, which chains once into the unit, giving 3 + 3 = 6.
TEST_F(RuntimeEnv, DispatchCountReport) {
    EXPECT_TRUE(runtime().count_dispatch_work());
    runtime().register_generated_unit(0, kEntry, 0x4000, &unit_function, &unit_entry);
    runtime().register_function(kEntry, &chain_to_unit, "caller");
    runtime().register_function(kEntry + 0x10, &unit_function, "recomp_unit_0000");
    ::testing::internal::CaptureStderr();
    runtime().run(kEntry, 0);
    runtime().run(kEntry, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[dispatch-count] executed=0 chained=0 total=0 pc=0x08804000\n"
              "[dispatch-count] executed=3 chained=3 total=6 pc=0x08804000\n");
}

// Slot 0 is called twice and slots 1 and 2 once each: 4 calls, 3 names. The argument 2 limits the
// report to two rows, and sceAudio gets the second although sceCtrl has the same count and was
// called earlier.
TEST_F(RuntimeEnv, HleHistogram) {
    ASSERT_TRUE(runtime().hle_histogram_enabled());
    runtime().register_hle("ThreadManForUser", 0x446D8DE6u, [](Runtime &, AllegrexContext &) {});
    runtime().register_hle("sceCtrl", 0x00000001u, [](Runtime &, AllegrexContext &) {});
    runtime().invoke_import_cached(0, "ThreadManForUser", 0x446D8DE6u, ctx());
    runtime().invoke_import_cached(1, "sceCtrl", 0x00000001u, ctx());
    runtime().invoke_import_cached(0, "ThreadManForUser", 0x446D8DE6u, ctx());
    runtime().invoke_import_cached(2, "sceAudio", 0x00000002u, ctx()); // missing, still counted
    ::testing::internal::CaptureStderr();
    runtime().report_hle_histogram(2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[hle-histogram] unique=3 calls=4\n"
              "[hle-histogram] ThreadManForUser:0x446D8DE6 count=2 name=sceKernelCreateThread\n"
              "[hle-histogram] sceAudio:0x00000002 count=1 name=unknown\n");
}

} // namespace
} // namespace strata
