// Chained calls: the depth limit, unwinding after a thread switch, exception
// safety of the depth, routing (observers, overridden units, disabled units),
// thread identity tokens and one-shot nested calls.

#include <gtest/gtest.h>

#include "tests/strata/runtime_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;

// Drives chained calls with small host functions that have the signatures of generated units, and
// reads the results from file-wide records. A chained call returns true when the caller may go on,
// and false when it must return at once and leave ctx.pc to the dispatch loop. The first suite
// runs its scenarios once per call form through a function that calls itself; the second uses flat
// functions that count their runs and set a fixed pc. SetUp renews the records, except g_observed,
// which its one test clears itself.
constexpr std::uint32_t kUnitBase = 0x08804000u;
constexpr std::uint32_t kTarget = 0x08804000u; // entry id 1 of unit 0
constexpr std::uint32_t kSwitchedPc = 0x08900000u;

// direct gives entry, unit and target as template arguments; register_target leaves the runtime to
// find the function from ctx.pc.
enum class Form { direct, register_target };

// Zero in throw_at_depth means no throw. The default of 1000 in stop_recursing_at lies far above
// the limit of 48, so the runtime's refusal ends the recursion unless a test lowers it.
struct Record {
    Form form = Form::direct;
    std::uint32_t max_depth = 0;
    int calls = 0;
    int unwound = 0;   // callers that got false and returned at once
    int continued = 0; // callers that got true
    std::uint32_t throw_at_depth = 0;
    std::uint32_t stop_recursing_at = 1000;
    bool switched = false;
};
Record g;

bool chain_once(Runtime &rt, AllegrexContext &ctx, GuestMemory::AotFastView &view);

// Calls itself chained until the runtime refuses or the record says stop.
void recursive_entry(Runtime &rt, AllegrexContext &ctx, std::uint16_t, GuestMemory::AotFastView &view) {
    ++g.calls;
    g.max_depth = std::max(g.max_depth, rt.chain_depth());
    // The outermost call runs at depth 0, so without the zero check it would throw in the tests
    // that leave the field at its default.
    if (g.throw_at_depth != 0 && rt.chain_depth() == g.throw_at_depth) {
        throw Error("callee failure");
    }
    if (rt.chain_depth() >= g.stop_recursing_at) {
        ctx.pc = 0x08804100u;
        return;
    }
    // After false the frame must leave ctx alone: it holds the refused target or already belongs
    // to another thread.
    if (!chain_once(rt, ctx, view)) {
        ++g.unwound;
        return;
    }
    ++g.continued;
}
// Form called by the loop, which passes no view, so one is built here. recursive_entry ignores the
// id, so 0 works like 1.
void recursive_wrapper(Runtime &rt, AllegrexContext &ctx) {
    auto view = rt.memory().aot_fast_view();
    recursive_entry(rt, ctx, 0, view);
}

bool chain_once(Runtime &rt, AllegrexContext &ctx, GuestMemory::AotFastView &view) {
    if (g.form == Form::direct) {
        // ctx.pc is not set here: on a refusal the runtime itself stores the target there.
        return rt.invoke_chained_direct<&recursive_entry, 0u, 1u, kTarget>(ctx, &view);
    }
    ctx.pc = kTarget;
    return rt.invoke_chained_call(ctx, &view);
}

// An interval of 1 calls this hook often; the depth picks the innermost callee and the flag keeps
// the switch to a single one.
void switch_at_depth_5(Runtime &rt, AllegrexContext &ctx) {
    if (rt.chain_depth() == 5 && !g.switched) {
        g.switched = true;
        // What the scheduler does: load the other thread's context, then its identity.
        ctx.pc = kSwitchedPc;
        set_runtime_thread_identity(42, "other thread");
    }
}
void other_thread(Runtime &rt, AllegrexContext &) { rt.stop("other thread ran"); }

class RuntimeChain : public RuntimeTest, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // The whole record is replaced before the form is set, since Record{} puts the form back
        // to direct.
        g = Record{};
        g.form = GetParam();
        runtime().register_generated_unit(0, kUnitBase, 0x4000, &recursive_wrapper, &recursive_entry);
        // The name matters: the register form accepts recomp_unit_0000, while the routing tests
        // show a bare recomp_unit refused.
        runtime().register_function(kTarget, &recursive_wrapper, "recomp_unit_0000");
        runtime().register_function(kSwitchedPc, &other_thread, "other");
    }
};

// The outermost call at depth 0 and 48 chained ones at depths 1 to 48 make 49 calls. A refusal is
// told to one caller and not passed up, so the other 48 frames get true and continue.
TEST_P(RuntimeChain, DepthLimitOf48HandsTheCallToTheLoop) {
    ASSERT_EQ(runtime().chain_depth_limit(), 48u);
    auto view = runtime().memory().aot_fast_view();
    // Cleared so that kTarget at the end must have been written by the refused call.
    ctx().pc = 0;
    recursive_entry(runtime(), ctx(), 1, view);
    EXPECT_EQ(g.max_depth, 48u);
    EXPECT_EQ(g.calls, 49);
    // Only the call made at depth 48 was refused, with the target left for the loop.
    EXPECT_EQ(g.unwound, 1);
    EXPECT_EQ(g.continued, 48);
    EXPECT_EQ(ctx().pc, kTarget);
    EXPECT_EQ(runtime().chain_depth(), 0u);
}

// The error thrown at depth 3 crosses three chained calls, and each has to give its level back, or
// later calls would reach the limit too early.
TEST_P(RuntimeChain, ExceptionInsideACalleeRestoresTheDepth) {
    g.throw_at_depth = 3;
    auto view = runtime().memory().aot_fast_view();
    EXPECT_THROW(recursive_entry(runtime(), ctx(), 1, view), Error);
    EXPECT_EQ(runtime().chain_depth(), 0u);

    // Through the loop the error gains the guest context, and the depth is 0 again.
    g = Record{};
    // Record{} reset the form to direct; without this line the register form would go untested
    // through the loop.
    g.form = GetParam();
    g.throw_at_depth = 3;
    try {
        runtime().run(kTarget, 10);
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("callee failure while executing recomp_unit_0000 dispatch="));
    }
    EXPECT_EQ(runtime().chain_depth(), 0u);
}

// The loop's call at depth 0 chains down to depth 5, where the callee ends by itself and the hook
// then swaps pc and identity. The five callers at depths 4 to 0 must all get false, because going
// on would run their code on the other thread's context. The loop then dispatches kSwitchedPc.
TEST_P(RuntimeChain, ThreadSwitchAtDepth5UnwindsEveryCaller) {
    set_runtime_starvation_hook(&switch_at_depth_5, 1);
    g.stop_recursing_at = 5;
    runtime().run(kTarget, 10);
    EXPECT_TRUE(g.switched);
    EXPECT_EQ(g.max_depth, 5u);
    EXPECT_EQ(g.unwound, 5);
    EXPECT_EQ(g.continued, 0);
    EXPECT_EQ(runtime().stop_reason(), "other thread ran");
    EXPECT_EQ(runtime().chain_depth(), 0u);
    EXPECT_EQ(runtime_thread_uid(), 42);
}

// GoogleTest appends this to the test name, so it must be unique per form and free of spaces and
// punctuation.
std::string form_name(const ::testing::TestParamInfo<Form> &param) {
    return param.param == Form::direct ? "Direct" : "RegisterTarget";
}
INSTANTIATE_TEST_SUITE_P(Forms, RuntimeChain, ::testing::Values(Form::direct, Form::register_target), form_name);

int g_plain_calls = 0;
// The pc set here equals none of the targets used below, so it shows that the body ran.
void counting_wrapper(Runtime &, AllegrexContext &ctx) {
    ++g_plain_calls;
    ctx.pc = 0x08804100u;
}
void counting_entry(Runtime &, AllegrexContext &ctx, std::uint16_t, GuestMemory::AotFastView &) {
    ++g_plain_calls;
    ctx.pc = 0x08804100u;
}

class RuntimeChainRouting : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        g_plain_calls = 0;
    }
};

TEST_F(RuntimeChainRouting, OnlyUnitNamesAreChainableThroughARegister) {
    struct Case {
        std::uint32_t pc;
        const char *name;
        bool chained;
    };
    // The first row has both a numbered unit name and an address in RAM; the other three each lack
    // one of these.
    const Case cases[] = {
        {0x08804000u, "recomp_unit_0003", true},
        {0x08804010u, "recomp_unit", false},
        {0x08804020u, "InterruptManager::0xCA04A2B9", false},
        {0x0A000000u, "recomp_unit_0004", false}, // outside RAM: map only, never chainable
    };
    for (const Case &c : cases) {
        runtime().register_function(c.pc, &counting_wrapper, c.name);
        g_plain_calls = 0;
        ctx().pc = c.pc;
        const bool result = runtime().invoke_chained_call(ctx(), nullptr);
        EXPECT_EQ(result, c.chained) << c.name;
        EXPECT_EQ(g_plain_calls, c.chained ? 1 : 0) << c.name;
        EXPECT_EQ(ctx().pc, c.chained ? 0x08804100u : c.pc) << c.name;
    }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> g_observed;
void observe(Runtime &, AllegrexContext &, std::uint32_t target, std::uint32_t depth) {
    g_observed.emplace_back(target, depth);
}

// The target 0x08808010 lies in unit 1, whose window starts at 0x08808000. The override sends the
// direct call to the register form, which refuses the sceCtrl name and leaves the pc for the loop.
// Unit 0 is not overridden, so its entry still runs with an observer set.
TEST_F(RuntimeChainRouting, ObserversSeeDirectCallsAndOverriddenUnitsGoThroughTheRegisterForm) {
    runtime().register_generated_unit(0, kUnitBase, 0x4000, &counting_wrapper, &counting_entry);
    runtime().register_generated_unit(1, kUnitBase + 0x4000, 0x4000, &counting_wrapper, &counting_entry);
    // Unit 1 holds an import stub: overridden.
    runtime().register_function(kUnitBase + 0x4010, &counting_wrapper, "sceCtrl::0x1F803938");
    auto view = runtime().memory().aot_fast_view();

    EXPECT_FALSE((runtime().invoke_chained_direct<&counting_entry, 1u, 1u, kUnitBase + 0x4010>(ctx(), &view)));
    EXPECT_EQ(ctx().pc, kUnitBase + 0x4010);
    EXPECT_EQ(g_plain_calls, 0);

    g_observed.clear();
    set_runtime_pre_chained_call_hook(&observe);
    EXPECT_TRUE(g_runtime_chain_observers_active);
    EXPECT_TRUE((runtime().invoke_chained_direct<&counting_entry, 0u, 1u, kUnitBase + 0x20>(ctx(), &view)));
    EXPECT_EQ(g_plain_calls, 1);
    // The observer gets depth 0, the caller's level, as it is called before the depth goes up.
    EXPECT_EQ(g_observed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kUnitBase + 0x20, 0}}));
    set_runtime_pre_chained_call_hook(nullptr);
    EXPECT_TRUE(g_runtime_chain_observers_active) << "removing the hook does not clear the flag";
}

// Two units claiming one window switch off direct unit calls altogether, even for the unit
// registered first. The loop still finds the function by its address, so guest code keeps working.
TEST_F(RuntimeChainRouting, DisabledUnitsSendDirectCallsToTheLoop) {
    runtime().register_generated_unit(0, kUnitBase, 0x4000, &counting_wrapper, &counting_entry);
    runtime().register_generated_unit(1, kUnitBase, 0x4000, &counting_wrapper, &counting_entry); // conflict
    ASSERT_FALSE(runtime().units_enabled());
    runtime().register_function(kUnitBase + 0x20, &counting_wrapper, "recomp_unit_0000");
    auto view = runtime().memory().aot_fast_view();
    EXPECT_FALSE((runtime().invoke_chained_direct<&counting_entry, 0u, 1u, kUnitBase + 0x20>(ctx(), &view)));
    EXPECT_EQ(ctx().pc, kUnitBase + 0x20);
    EXPECT_EQ(g_plain_calls, 0);
    runtime().run(ctx().pc, 1);
    EXPECT_EQ(g_plain_calls, 1);
}

TEST_F(RuntimeChainRouting, UnitNumbersOutsideTheTableNeverIndexIt) {
    auto view = runtime().memory().aot_fast_view();
    EXPECT_FALSE((runtime().invoke_chained_direct<&counting_entry, 600u, 1u, kUnitBase>(ctx(), &view)));
    EXPECT_EQ(ctx().pc, kUnitBase);
    EXPECT_FALSE(runtime().invoke_chained_unit(ctx(), 512u, &view));
    EXPECT_EQ(g_plain_calls, 0);
}

TEST_F(RuntimeChainRouting, DirectCallWithoutAViewBuildsOne) {
    runtime().register_generated_unit(0, kUnitBase, 0x4000, &counting_wrapper, &counting_entry);
    EXPECT_TRUE((runtime().invoke_chained_direct<&counting_entry, 0u, 1u, kUnitBase>(ctx(), nullptr)));
    // This shorter form takes a wrapper, which has no view parameter. It shares the counter with
    // the entry, hence 2 in the end.
    EXPECT_TRUE((runtime().invoke_chained_direct<&counting_wrapper, 0u>(ctx(), nullptr)));
    EXPECT_EQ(g_plain_calls, 2);
}

// Interval 0 and a null hook both turn the hook off. The published interval must drop to 0 in
// either case, or code reading it would see a boundary with no hook behind it.
TEST_F(RuntimeChainRouting, StarvationHookWithIntervalZeroIsRemoved) {
    set_runtime_starvation_hook([](Runtime &, AllegrexContext &) {}, 1024);
    EXPECT_EQ(g_runtime_starvation_interval_fast, 1024u);
    set_runtime_starvation_hook([](Runtime &, AllegrexContext &) {}, 0);
    EXPECT_EQ(g_runtime_starvation_interval_fast, 0u);
    set_runtime_starvation_hook(nullptr, 64);
    EXPECT_EQ(g_runtime_starvation_interval_fast, 0u);
}

// A token follows the count of switches, not the uid: a rename under uid 5 keeps it valid, while
// going from 5 to 6 and back to 5 does not.
TEST_F(RuntimeChainRouting, TokensNoticeEverySwitchEvenBackToTheSameThread) {
    set_runtime_thread_identity(5, "a");
    const RuntimeExecutionContextToken token = capture_runtime_execution_context();
    EXPECT_TRUE(runtime_execution_context_matches(token));
    set_runtime_thread_identity(5, "renamed");
    EXPECT_TRUE(runtime_execution_context_matches(token));
    set_runtime_thread_identity(6, "b");
    set_runtime_thread_identity(5, "a");
    EXPECT_FALSE(runtime_execution_context_matches(token));
}

TEST_F(RuntimeChainRouting, IsolatedCallRunsOnceAndClearsRegisterZero) {
    ctx().pc = 0x08801234u;
    // With nothing registered at the address the call reports false and leaves the pc as it was.
    EXPECT_FALSE(runtime().invoke_isolated_aot(0x08804000u, ctx()));
    EXPECT_EQ(ctx().pc, 0x08801234u);
    runtime().register_function(
        0x08804000u,
        [](Runtime &, AllegrexContext &c) {
            // Register zero must read as 0 for guest code, so this 7 may not outlive the call.
            c.gpr[0] = 7;
            c.pc = 8;
        },
        "callback");
    EXPECT_TRUE(runtime().invoke_isolated_aot(0x08804000u, ctx()));
    EXPECT_EQ(ctx().gpr[0], 0u);
    // The callee's pc stays in ctx and is not dispatched, so a caller that needs its own pc back
    // has to save it.
    EXPECT_EQ(ctx().pc, 8u);
}

} // namespace
} // namespace strata
