// Choice of the loop variant, counted PCs, the profile window and report, the
// traces and the ring of recent dispatches. DIAG_TEST_EXPECT_* variables carry
// the expected outcome of a case where one test serves several environments.

#include <cstdlib>

#include "tests/strata/diagnostics_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;
using testing_support::stderr_lines;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kEntry = 0x08804000u;
// The two addresses differ in bit 4 alone, which lets tick move between them with an exclusive or.
constexpr std::uint32_t kOther = kEntry + 0x10;
constexpr std::uint32_t kImportStub = 0x08B0DBECu;

// Every register holds its own number, except sp and ra, so lines are predictable.
void fill_registers(AllegrexContext &ctx) {
    for (std::uint32_t i = 0; i < 32; ++i) {
        ctx.gpr[i] = i;
    }
    // Set after the loop, which would otherwise leave 29 and 31 in these two registers.
    ctx.gpr[29] = 0x09FFF000u;
    ctx.gpr[31] = 0x08804100u;
}

// Leaves a mark in register 0, which only the diagnostic variants clear.
void step(Runtime &, AllegrexContext &ctx) {
    ctx.gpr[0] = 7;
    ctx.pc = kOther;
}
void back(Runtime &, AllegrexContext &ctx) {
    ctx.gpr[0] = 7;
    ctx.pc = kEntry;
}
// Stays three times, then hops: the PCs are dispatched 3:1.
void spin(Runtime &, AllegrexContext &ctx) { ctx.pc = ++ctx.gpr[16] % 3 == 0 ? kOther : kEntry; }
// Leaves the PC where it is, so the loop meets the same address again on its next step.
void stay(Runtime &, AllegrexContext &) {}
void halt(Runtime &rt, AllegrexContext &) { rt.stop("halted"); }
// Register 4 counts the calls and is printed as a0, so each traced line tells which dispatch it
// belongs to. The PC flips between kEntry and kOther.
void tick(Runtime &, AllegrexContext &ctx) {
    ++ctx.gpr[4];
    ctx.pc ^= 0x10;
}
void tick_until_five(Runtime &rt, AllegrexContext &ctx) {
    // The tick comes before the throw, so at the time of the error both the counter and the PC
    // have already moved on.
    tick(rt, ctx);
    if (ctx.gpr[4] == 5) {
        throw Error("boom");
    }
}
// Calls an import stub, which is never chainable, so the loop dispatches it.
void call_stub(Runtime &rt, AllegrexContext &ctx) {
    // The PC is left on the stub after the refused call; when this function returns, the loop
    // finds it there and dispatches the stub itself.
    ctx.pc = kImportStub;
    EXPECT_FALSE(rt.invoke_chained_call(ctx, nullptr));
}

// Global because the hook is a plain function pointer; the test that uses it must set it to zero
// first.
int g_pre_dispatches = 0;
void count_pre_dispatch(Runtime &, AllegrexContext &, std::uint32_t, std::int32_t) { ++g_pre_dispatches; }

using DiagnosticsEnv = RuntimeTest;

// One body serves three environments. It tells the variants apart by whether the pre-dispatch hook
// ran, whether register 0 was cleared and which stop reason was left.
TEST_F(DiagnosticsEnv, SelectsVariant) {
    const char *variant = std::getenv("DIAG_TEST_EXPECT_VARIANT");
    ASSERT_NE(variant, nullptr) << "run this test through CTest";
    // step and back send the PC to each other, so after the four dispatches of the budget it is at
    // kEntry again, the address in each expected reason.
    runtime().register_function(kEntry, &step, "step");
    runtime().register_function(kOther, &back, "back");
    set_runtime_pre_dispatch_hook(&count_pre_dispatch);
    g_pre_dispatches = 0;
    (void)stderr_lines([&] { runtime().run(kEntry, 4); });

    struct Outcome {
        int pre_dispatches;
        std::uint32_t gpr0;
        const char *reason;
    };
    const std::string name = variant;
    // Normal runs the hook for each of the four dispatches and leaves the 7 in register 0. The
    // diagnostic variant skips the hook and clears the register. Any other name is taken as the
    // profile window, which runs the hook, clears the register and ends with its own reason.
    const Outcome want = name == "normal"       ? Outcome{4, 7, "Dispatch limit reached at 0x08804000"}
                         : name == "diagnostic" ? Outcome{0, 0, "Dispatch limit reached at 0x08804000"}
                                                : Outcome{4, 0, "Dispatch profile window complete at 0x08804000"};
    EXPECT_EQ(g_pre_dispatches, want.pre_dispatches);
    EXPECT_EQ(ctx().gpr[0], want.gpr0);
    EXPECT_EQ(runtime().stop_reason(), want.reason);
}

TEST_F(DiagnosticsEnv, CountPcSkipsRejectedItems) {
    runtime().register_function(kEntry, &call_stub, "caller");
    runtime().register_function(kImportStub, &back, "InterruptManager::0xCA04A2B9");
    // Two dispatches of the caller alternate with two of the stub. The stub therefore has two
    // refused calls plus two dispatches, hits=4, against 2 for the caller.
    runtime().run(kEntry, 4);
    // The stub gains a hit from each refused chained call and each dispatch.
    EXPECT_TRUE(g_runtime_chain_observers_active);
    EXPECT_EQ(stderr_lines(report_counted_pcs),
              (Lines{"[count-pc] pc=0x08804000 hits=2", "[count-pc] pc=0x08B0DBEC hits=4"}));
    // Two more steps add one hit to the caller and two to the stub. The totals grow from 2 and 4
    // to 3 and 6, so neither reporting nor starting a new run resets them.
    runtime().run(kEntry, 2);
    EXPECT_EQ(stderr_lines(report_counted_pcs),
              (Lines{"[count-pc] pc=0x08804000 hits=3", "[count-pc] pc=0x08B0DBEC hits=6"}));
}

TEST_F(DiagnosticsEnv, CountPcKeepsTheFirstEight) {
    // A budget of 0 dispatches nothing, so the report shows which PCs were accepted, each with
    // zero hits.
    runtime().run(kEntry, 0);
    EXPECT_EQ(
        stderr_lines(report_counted_pcs),
        (Lines{"[count-pc] pc=0x00000001 hits=0", "[count-pc] pc=0x00000002 hits=0", "[count-pc] pc=0x00000003 hits=0",
               "[count-pc] pc=0x00000004 hits=0", "[count-pc] pc=0x00000005 hits=0", "[count-pc] pc=0x00000006 hits=0",
               "[count-pc] pc=0x00000007 hits=0", "[count-pc] pc=0x00000008 hits=0"}));
}

TEST_F(DiagnosticsEnv, CountPcEmptyCountsNothing) {
    runtime().register_function(kEntry, &stay, "stay");
    runtime().run(kEntry, 3);
    // With no PC to count, the chain observers must stay off although the run dispatched
    // functions.
    EXPECT_FALSE(g_runtime_chain_observers_active);
    EXPECT_EQ(stderr_lines(report_counted_pcs), Lines{});
}

TEST_F(DiagnosticsEnv, ProfileWindow) {
    // spin and hop form a cycle of four dispatches, three at kEntry and one at kOther. The 1000
    // skipped steps are 250 whole cycles, so the window opens at the start of a cycle and its 200
    // samples split into 150 and 50.
    runtime().register_function(kEntry, &spin, "spin");
    runtime().register_function(kOther, &back, "hop");
    // 1000 steps before the window, then 200 of the 500 the budget leaves room for.
    EXPECT_EQ(
        stderr_lines([&] { runtime().run(kEntry, 1200); }),
        (Lines{"[profile-window] start=1000 executed=1200 sampled=200 pc=0x08804000 unique=2",
               "[profile-window] 0x08804000 count=150 name=spin", "[profile-window] 0x08804010 count=50 name=hop"}));
    EXPECT_EQ(runtime().stop_reason(), "Dispatch profile window complete at 0x08804000");

    // With a zero budget the header is still written, at the starting PC. Zero samples and zero
    // unique PCs show that the counts of the previous run are not carried over.
    EXPECT_EQ(stderr_lines([&] { runtime().run(kOther, 0); }),
              Lines{"[profile-window] start=1000 executed=0 sampled=0 pc=0x08804010 unique=0"});
    EXPECT_EQ(runtime().stop_reason(), "Dispatch profile window complete at 0x08804010");
}

TEST_F(DiagnosticsEnv, ProfileReportAtDispatchLimit) {
    runtime().register_function(kEntry, &spin, "spin");
    runtime().register_function(kOther, &back, "hop");
    runtime().register_function(kEntry + 0x20, &halt, "halt");
    // Eight steps are two full cycles, hence counts of 6 and 2 and a final PC of kEntry.
    EXPECT_EQ(stderr_lines([&] { runtime().run(kEntry, 8); }),
              (Lines{"[profile] dispatch limit pc=0x08804000 unique=2", "[profile] 0x08804000 count=6 name=spin",
                     "[profile] 0x08804010 count=2 name=hop"}));
    EXPECT_EQ(runtime().stop_reason(), "Dispatch limit reached at 0x08804000");

    // A run that stops before its budget is spent writes no report.
    struct Case {
        std::uint32_t pc;
        const char *reason;
    };
    // The first case stops through stop() inside the function, the second because nothing is
    // registered at the address. Both end before the eight steps are used.
    for (const Case &c :
         {Case{kEntry + 0x20, "halted"}, Case{0x08900000u, "No recompiled function registered at 0x08900000"}}) {
        EXPECT_EQ(stderr_lines([&] { runtime().run(c.pc, 8); }), Lines{});
        EXPECT_EQ(runtime().stop_reason(), c.reason);
    }
}

TEST_F(DiagnosticsEnv, TraceEveryDispatch) {
    runtime().register_function(kEntry, &step, "step");
    runtime().register_function(kOther, &back, "back");
    fill_registers(ctx());
    // The lines show the dispatched PC with its function name. Registers 4 to 7, 29 and 31 stay as
    // filled, since step and back write register 0 and the PC only.
    EXPECT_EQ(stderr_lines([&] { runtime().run(kEntry, 2); }),
              (Lines{"[dispatch] 0x08804000 step a0=0x00000004 a1=0x00000005 a2=0x00000006 a3=0x00000007 "
                     "sp=0x09FFF000 ra=0x08804100",
                     "[dispatch] 0x08804010 back a0=0x00000004 a1=0x00000005 a2=0x00000006 a3=0x00000007 "
                     "sp=0x09FFF000 ra=0x08804100"}));
    // The function is found through the masked address; its name only under the exact PC.
    EXPECT_EQ(stderr_lines([&] { runtime().run(0x48804000u, 1); }),
              Lines{"[dispatch] 0x48804000 unknown a0=0x00000004 a1=0x00000005 a2=0x00000006 a3=0x00000007 "
                    "sp=0x09FFF000 ra=0x08804100"});
}

TEST_F(DiagnosticsEnv, TracePcLine) {
    runtime().register_function(kEntry, &step, "step");
    runtime().register_function(kOther, &back, "back");
    fill_registers(ctx());
    GuestMemory &memory = runtime().memory();
    ctx().gpr[4] = 0x08900000u;
    // The explicit length of 6 keeps the terminating zero in the string. In memory the text fills
    // the words 0x6C6C6568 and 0x0000006F, low byte first.
    testing_support::write_guest_text(memory, 0x08900000u, std::string("hello\0", 6));
    // The markers sit in the third and eighth words from a0. The eighth is the last one of the
    // memory dump, so a dump that is too short or shifted fails to match.
    memory.store32(0x08900008u, 0x11111111u);
    memory.store32(0x0890001Cu, 0x77777777u);
    // Unterminated text at the very end of RAM: the string ends where memory does.
    ctx().gpr[5] = 0x09FFFFFEu;
    testing_support::write_guest_text(memory, 0x09FFFFFEu, "xy");

    std::string want = "[trace-pc] 0x08804000 step v0=0x00000002 a0=0x08900000 a1=0x09FFFFFE a2=0x00000006 "
                       "a3=0x00000007 s0=0x00000010 s1=0x00000011 s2=0x00000012 s3=0x00000013 sp=0x09FFF000 "
                       "ra=0x08804100 a0str=\"hello\" a1str=\"xy\"";
    // The same test runs with and without the memory dump; the dump adds its eight words at the
    // end of the line.
    if (std::getenv("STRATA_TRACE_MEM") != nullptr) {
        want += " a0mem=0x6C6C6568,0x0000006F,0x11111111,0x00000000,0x00000000,0x00000000,0x00000000,0x77777777";
    }
    // Only the traced PC gets a line, every time it is dispatched.
    EXPECT_EQ(stderr_lines([&] { runtime().run(kEntry, 3); }), (Lines{want, want}));
}

TEST_F(DiagnosticsEnv, RecentDispatchesOnError) {
    runtime().register_function(kEntry, &tick_until_five, "tick");
    runtime().register_function(kOther, &tick_until_five, "tock");
    fill_registers(ctx());
    ctx().gpr[4] = 0;
    set_runtime_thread_identity(7, "worker");
    std::string error;
    // The exception is caught inside the capture, so the lines written on the way out are
    // collected and the message can be checked afterwards.
    const Lines lines = stderr_lines([&] {
        try {
            runtime().run(kEntry, 100);
        } catch (const Error &e) {
            error = e.what();
        }
    });
    const std::string tail = " a1=0x00000005 a2=0x00000006 a3=0x00000007 sp=0x09FFF000 ra=0x08804100";
    // An entry is taken before its function runs, so the five entries show a0 from 0 to 4,
    // although the counter stands at 5 when the error is thrown.
    EXPECT_EQ(lines, (Lines{"[recent-dispatches] oldest-to-newest count=5",
                            "[recent] uid=7 name=worker pc=0x08804000 a0=0x00000000" + tail,
                            "[recent] uid=7 name=worker pc=0x08804010 a0=0x00000001" + tail,
                            "[recent] uid=7 name=worker pc=0x08804000 a0=0x00000002" + tail,
                            "[recent] uid=7 name=worker pc=0x08804010 a0=0x00000003" + tail,
                            "[recent] uid=7 name=worker pc=0x08804000 a0=0x00000004" + tail}));
    // The error text gives the state after the tick instead: dispatch is the address that was
    // entered, guest_pc the one already moved to, and a0 is 5. Comparing rfind at position 0 with
    // 0 tests the beginning of the text alone.
    EXPECT_EQ(error.rfind("boom while executing tick dispatch=0x08804000 guest_pc=0x08804010 (a0=0x00000005, ", 0), 0u)
        << error;
}

TEST_F(DiagnosticsEnv, RecentDispatchesAtDispatchLimit) {
    runtime().register_function(kEntry, &tick, "tick");
    runtime().register_function(kOther, &tick, "tock");
    fill_registers(ctx());
    ctx().gpr[4] = 0;
    // A negative uid must print with its sign, and an empty name must leave nothing after the
    // equals sign.
    set_runtime_thread_identity(-3, "");
    const Lines lines = stderr_lines([&] { runtime().run(kEntry, 100); });
    const std::string tail = " a1=0x00000005 a2=0x00000006 a3=0x00000007 sp=0x09FFF000 ra=0x08804100";
    // One header and 64 entries. The first 36 of the 100 dispatches have been overwritten, so a0
    // runs from 36 (0x24) to 99 (0x63); even values belong to kEntry and odd ones to kOther.
    ASSERT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines.front(), "[recent-dispatches] dispatch-limit oldest-to-newest count=64");
    // The 37th of 100 dispatches is the oldest kept.
    EXPECT_EQ(lines[1], "[recent] uid=-3 name= pc=0x08804000 a0=0x00000024" + tail);
    EXPECT_EQ(lines.back(), "[recent] uid=-3 name= pc=0x08804010 a0=0x00000063" + tail);
    EXPECT_EQ(runtime().stop_reason(), "Dispatch limit reached at 0x08804000");
}

TEST_F(DiagnosticsEnv, UnchangedPc) {
    runtime().register_function(kEntry, &stay, "stuck");
    fill_registers(ctx());
    // A function that returns with the PC unchanged ends the run with one line, well before the
    // ten steps are spent, and the stop reason names the function.
    EXPECT_EQ(stderr_lines([&] { runtime().run(kEntry, 10); }),
              Lines{"[unchanged-pc] pc=0x08804000 function=stuck v0=0x00000002 a0=0x00000004 a1=0x00000005 "
                    "a2=0x00000006 a3=0x00000007 t0=0x00000008 t1=0x00000009 t2=0x0000000A t3=0x0000000B "
                    "sp=0x09FFF000 ra=0x08804100"});
    EXPECT_EQ(runtime().stop_reason(), "Recompiled function returned without changing PC: stuck at 0x08804000");
}

} // namespace
} // namespace strata
