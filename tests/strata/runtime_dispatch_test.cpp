// Dispatch loop: stop reasons with their exact texts, hooks, the starvation
// boundary and the guest-context text of errors raised inside guest code.

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/strata/runtime_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;

// Runs the dispatch loop over host functions that move ctx.pc, stop, report a fault or throw, then
// checks the reason, pc and hook calls left behind. run takes a start pc and a budget; it
// dispatches whatever is found at ctx.pc until the budget is spent or a stop or an exception ends
// it. Functions and hooks write to shared counters, which lets the starvation hook note how many
// calls came before it.
constexpr std::uint32_t kEntry = 0x08804000u;

int g_calls = 0;
int g_post_hooks = 0;
int g_starvation_hooks = 0;
std::vector<std::uint64_t> g_starvation_at;
std::vector<std::pair<std::uint32_t, std::int32_t>> g_dispatch_hook_args;
std::vector<std::pair<std::uint64_t, std::uint32_t>> g_heartbeats;

// These globals outlive a test when several run in one process, so a new counter has to be cleared
// here as well.
void reset_records() {
    g_calls = 0;
    g_post_hooks = 0;
    g_starvation_hooks = 0;
    g_starvation_at.clear();
    g_dispatch_hook_args.clear();
    g_heartbeats.clear();
}

// Moving on by 0x10 lets one function registered at several addresses form a chain of separate
// dispatches.
void step_forward(Runtime &, AllegrexContext &ctx) {
    ++g_calls;
    ctx.pc += 0x10;
}
// The pc stays put, so the loop calls this again until the budget is gone.
void stay(Runtime &, AllegrexContext &) { ++g_calls; }
// stop does not unwind its caller, and a second call replaces the first reason.
void stop_twice(Runtime &rt, AllegrexContext &ctx) {
    rt.stop("first");
    rt.stop("second");
    ctx.pc = 0x08804100u;
    ++g_calls; // the body finishes after stop
}
// unsupported takes the pc first and the instruction word second, and ends the run with a stop
// reason instead of an exception.
void report_unsupported(Runtime &rt, AllegrexContext &) {
    rt.unsupported(kEntry, 0x7000003Fu, "dbreak not lowered yet");
}
void report_overflow(Runtime &rt, AllegrexContext &) { rt.arithmetic_overflow(kEntry, 0x00851020u); }
void go_nowhere(Runtime &, AllegrexContext &ctx) { ctx.pc = 0x08900000u; }

// A hand-written unit of the generated shape: its table knows only kEntry, so a
// dispatch to any other PC of its window reaches the invalid-entry default.
void unit0_entry(Runtime &rt, AllegrexContext &ctx, std::uint16_t id, GuestMemory::AotFastView &) {
    // Id 0 asks for a lookup by pc. It stays 0 for a pc the table does not know and then falls
    // through to the report at the end.
    if (id == 0 && ctx.pc == kEntry) {
        id = 1;
    }
    if (id == 1) {
        // This pc lies inside the window but has no entry, so the next dispatch takes the error
        // path.
        ctx.pc = kEntry + 8;
        return;
    }
    rt.unsupported(ctx.pc, 0u, "invalid internal function entry");
}
void unit0(Runtime &rt, AllegrexContext &ctx) {
    auto view = rt.memory().aot_fast_view();
    unit0_entry(rt, ctx, 0u, view);
}

void post_hook(Runtime &, AllegrexContext &, std::uint32_t, std::int32_t) { ++g_post_hooks; }
void record_pre_hook(Runtime &, AllegrexContext &, std::uint32_t pc, std::int32_t uid) {
    g_dispatch_hook_args.emplace_back(pc, uid);
}
void starvation_hook(Runtime &, AllegrexContext &) {
    ++g_starvation_hooks;
    // stay counts its call before the loop reaches the hook, so the value is the number of calls
    // finished so far.
    g_starvation_at.push_back(static_cast<std::uint64_t>(g_calls));
}
void heartbeat(std::uint64_t count, std::uint32_t pc) { g_heartbeats.emplace_back(count, pc); }

class RuntimeDispatch : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        reset_records();
    }
};

// Even without a dispatch, run clears the old stop and its reason, and it does not report the
// budget as used up.
TEST_F(RuntimeDispatch, BudgetZeroOnlySetsThePc) {
    runtime().register_function(kEntry, &stay, "stay");
    runtime().stop("old");
    runtime().run(0x08812340u, 0);
    EXPECT_EQ(ctx().pc, 0x08812340u);
    EXPECT_FALSE(runtime().stopped());
    EXPECT_EQ(runtime().stop_reason(), "");
    EXPECT_EQ(g_calls, 0);
}

TEST_F(RuntimeDispatch, StopReasons) {
    struct Case {
        RecompiledFunction function;
        std::uint32_t start;
        std::uint64_t budget;
        const char *reason;
    };
    // The limit text names the pc that would come next: one step from 0x08804000 gives 0x08804010.
    const Case cases[] = {
        {&step_forward, kEntry, 1, "Dispatch limit reached at 0x08804010"},
        {&go_nowhere, kEntry, 5, "No recompiled function registered at 0x08900000"},
        {&stop_twice, kEntry, 5, "second"},
        {&report_unsupported, kEntry, 5,
         "Unsupported Allegrex instruction 0x7000003F at 0x08804000: dbreak not lowered yet"},
        {&report_overflow, kEntry, 5, "Allegrex arithmetic overflow for 0x00851020 at 0x08804000"},
    };
    for (const Case &c : cases) {
        // A new runtime per row keeps registrations from one case out of the next, as all rows use
        // the same entry address.
        Runtime fresh(0x2000000u);
        fresh.register_function(kEntry, c.function, "f");
        fresh.run(c.start, c.budget);
        EXPECT_TRUE(fresh.stopped()) << c.reason;
        EXPECT_EQ(fresh.stop_reason(), c.reason);
    }
}

// The first dispatch sets the pc to 0x08804008. No function is registered there, but the window
// from 0x08804000 to 0x08807FFF hands it to unit0, which reports the entry itself. The opcode
// shows as 0 because unit0 passes 0.
TEST_F(RuntimeDispatch, PcInsideAUnitWindowReachesTheUnitsInvalidEntry) {
    runtime().register_generated_unit(0, kEntry, 0x4000, &unit0, &unit0_entry);
    runtime().register_function(kEntry, &unit0, "recomp_unit_0000");
    runtime().run(kEntry, 3);
    EXPECT_EQ(runtime().stop_reason(),
              "Unsupported Allegrex instruction 0x00000000 at 0x08804008: invalid internal function entry");
    // Outside every window and unregistered: the plain text.
    runtime().run(0x08000200u, 3);
    EXPECT_EQ(runtime().stop_reason(), "No recompiled function registered at 0x08000200");
}

// The stop comes during the first of 100 possible dispatches. The counter still reaches 1, and the
// pc shows that the body ran to its end after stopping.
TEST_F(RuntimeDispatch, StopInsideAFunctionSkipsThePostHookButCountsStarvation) {
    runtime().register_function(kEntry, &stop_twice, "stopper");
    set_runtime_post_dispatch_hook(&post_hook);
    set_runtime_starvation_hook(&starvation_hook, 1024);
    runtime().run(kEntry, 100);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_post_hooks, 0);
    EXPECT_EQ(runtime().starvation_counter(), 1u);
    EXPECT_EQ(runtime().stop_reason(), "second");
    EXPECT_EQ(ctx().pc, 0x08804100u);
}

// The counter carries over from run to run: 1000 calls stay below the boundary, the 24th call of
// the second run makes 1024, and 1000 + 1000 + 48 makes 2048 on the very last call.
TEST_F(RuntimeDispatch, StarvationBoundaryCountsAcrossRuns) {
    runtime().register_function(kEntry, &stay, "stay");
    set_runtime_starvation_hook(&starvation_hook, 1024);
    runtime().run(kEntry, 1000);
    EXPECT_EQ(g_starvation_hooks, 0);
    runtime().run(kEntry, 1000);
    runtime().run(kEntry, 48);
    EXPECT_EQ(g_starvation_at, (std::vector<std::uint64_t>{1024, 2048}));
    EXPECT_EQ(runtime().stop_reason(), "Dispatch limit reached at 0x08804000");
}

TEST_F(RuntimeDispatch, HooksSeeThePcAndThreadOfEachDispatch) {
    runtime().register_function(kEntry, &step_forward, "a");
    runtime().register_function(kEntry + 0x10, &step_forward, "b");
    runtime().register_function(kEntry + 0x20, &step_forward, "c");
    set_runtime_thread_identity(7, "worker");
    set_runtime_pre_dispatch_hook(&record_pre_hook);
    set_runtime_post_dispatch_hook(&post_hook);
    set_runtime_heartbeat_hook(&heartbeat, 2);
    runtime().run(kEntry, 3);
    const std::vector<std::pair<std::uint32_t, std::int32_t>> expected = {
        {kEntry, 7}, {kEntry + 0x10, 7}, {kEntry + 0x20, 7}};
    EXPECT_EQ(g_dispatch_hook_args, expected);
    EXPECT_EQ(g_post_hooks, 3);
    // With interval 2 the one heartbeat has count 2 and the pc of the third dispatch, so the count
    // covers dispatches already done, and count 0 reports nothing.
    EXPECT_EQ(g_heartbeats, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, kEntry + 0x20}}));
    // This stays at the last dispatched address, although step_forward has moved ctx.pc on to
    // kEntry + 0x30.
    EXPECT_EQ(runtime_dispatch_pc(), kEntry + 0x20);
}

// The pc moves before the throw so that dispatch= and guest_pc= differ in the text and cannot be
// swapped unnoticed.
void throw_guest_error(Runtime &, AllegrexContext &ctx) {
    ctx.pc = 0x08804044u;
    throw Error("Guest memory access outside PSP RAM/EDRAM at 0x00000010");
}
void throw_other(Runtime &, AllegrexContext &) { throw std::runtime_error("host failure"); }
void throwing_hook(Runtime &, AllegrexContext &, std::uint32_t, std::int32_t) { throw Error("hook failure"); }

// The loop appends context to an Error from guest code. Registers 4, 5, 29 and 31 get distinct
// values and appear both in the short list and in the full dump, so a wrong index shows up in
// either.
TEST_F(RuntimeDispatch, GuestErrorsCarryTheGuestContext) {
    runtime().register_function(kEntry, &throw_guest_error, "recomp_unit_0000");
    // The full dump is compared, so registers 1 to 31 need known values.
    for (std::uint32_t i = 1; i < 32; ++i) {
        ctx().gpr[i] = 0;
    }
    ctx().gpr[4] = 0x08900000u;
    ctx().gpr[5] = 0x10u;
    ctx().gpr[29] = 0x09FFFF00u;
    ctx().gpr[31] = 0x08804008u;
    try {
        runtime().run(kEntry, 10);
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Guest memory access outside PSP RAM/EDRAM at 0x00000010 while executing recomp_unit_0000"
                  " dispatch=0x08804000 guest_pc=0x08804044"
                  " (a0=0x08900000, a1=0x00000010, a2=0x00000000, a3=0x00000000, sp=0x09FFFF00, ra=0x08804008)\n"
                  "  gpr:\n"
                  "    zero=0x00000000 at=0x00000000 v0=0x00000000 v1=0x00000000 a0=0x08900000 a1=0x00000010"
                  " a2=0x00000000 a3=0x00000000\n"
                  "    t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000000 t4=0x00000000 t5=0x00000000"
                  " t6=0x00000000 t7=0x00000000\n"
                  "    s0=0x00000000 s1=0x00000000 s2=0x00000000 s3=0x00000000 s4=0x00000000 s5=0x00000000"
                  " s6=0x00000000 s7=0x00000000\n"
                  "    t8=0x00000000 t9=0x00000000 k0=0x00000000 k1=0x00000000 gp=0x00000000 sp=0x09FFFF00"
                  " fp=0x00000000 ra=0x08804008\n"
                  "  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)");
    }
}

TEST_F(RuntimeDispatch, OtherExceptionsAndHookErrorsPassUnchanged) {
    runtime().register_function(kEntry, &throw_other, "host");
    try {
        runtime().run(kEntry, 10);
        FAIL() << "expected an error";
    } catch (const Error &) {
        // This handler comes before the one for std::runtime_error, so a converted exception is
        // reported here even if it would match both.
        FAIL() << "must not be converted";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "host failure");
    }

    // Registering the address again replaces the throwing function. The hook now throws before
    // stay can run, and its text must arrive without the guest context that errors from guest
    // functions get.
    runtime().register_function(kEntry, &stay, "stay");
    set_runtime_pre_dispatch_hook(&throwing_hook);
    try {
        runtime().run(kEntry, 10);
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_STREQ(error.what(), "hook failure");
    }
}

} // namespace
} // namespace strata
