// The PC trace over a small guest program, the render-scale schedule and the
// counter audit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "host/shell/diagnostics.hpp"
#include "strata/runtime"

namespace {

// A guest program of four functions: the prologue jumps to the loop, which
// calls the leaf five times and then ends at the exit.
constexpr std::uint32_t kLoop = 0x08804000;
// The trace test uses this address and kLeaf as its two bounds, so kLoop lies just outside on one
// side and kExit, four bytes past kLeaf, on the other.
constexpr std::uint32_t kPrologue = 0x08804080;
constexpr std::uint32_t kLeaf = 0x08804100;
constexpr std::uint32_t kExit = 0x08804104;

void prologue(strata::Runtime &, strata::AllegrexContext &ctx) { ctx.pc = kLoop; }
// The return address is the loop's own start, so the leaf's jump through gpr[31] comes back to the
// test of gpr[16]. That makes six dispatches of the loop: five that call and one that leaves.
void loop(strata::Runtime &, strata::AllegrexContext &ctx) {
    if (ctx.gpr[16] < 5) {
        ++ctx.gpr[16];
        ctx.gpr[31] = kLoop;
        ctx.pc = kLeaf;
    } else {
        ctx.pc = kExit;
    }
}
void leaf(strata::Runtime &, strata::AllegrexContext &ctx) { ctx.pc = ctx.gpr[31]; }
void exit_program(strata::Runtime &runtime, strata::AllegrexContext &) { runtime.stop("program ended"); }

TEST(PcTrace, CountsTheFunctionsInsideTheRangeBothEndsIncluded) {
    strata::Runtime runtime(strata::GuestMemory::kRamSize32);
    runtime.register_function(kLoop, &loop, "loop");
    runtime.register_function(kPrologue, &prologue, "prologue");
    runtime.register_function(kLeaf, &leaf, "leaf");
    runtime.register_function(kExit, &exit_program, "exit");
    const auto range = orv::pc_trace::parse_range("0x08804080-0x08804100");
    ASSERT_TRUE(range);
    orv::pc_trace::trace(range->first, range->second);
    runtime.run(kPrologue, 1000);
    // The hook is shared by the whole process. It is cleared before the next assertion because a
    // failed ASSERT leaves the test at once and would keep tracing on for later runs.
    strata::set_runtime_pre_dispatch_hook(nullptr);
    ASSERT_EQ(runtime.stop_reason(), "program ended");

    const auto seen = orv::pc_trace::seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.at(kPrologue).hits, 1u);
    EXPECT_EQ(seen.at(kLeaf).hits, 5u);
    // Not strictly less, since both functions can first run within the same millisecond.
    EXPECT_LE(seen.at(kPrologue).first_ms, seen.at(kLeaf).first_ms);

    std::ostringstream out;
    orv::pc_trace::report(out);
    // The times differ from run to run, so the expected text takes them from seen(); only the
    // addresses, their order and the hits are fixed.
    const std::string expected = "trace_pc pc=0x08804080 first_ms=" + std::to_string(seen.at(kPrologue).first_ms) +
                                 " hits=1\ntrace_pc pc=0x08804100 first_ms=" + std::to_string(seen.at(kLeaf).first_ms) +
                                 " hits=5\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(PcTrace, RangeTexts) {
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(orv::pc_trace::parse_range("0x08804000-0x08805000"), (Range{0x08804000, 0x08805000}));
    // A leading 0 means octal, so 010 is 8, while 20 stays decimal.
    EXPECT_EQ(orv::pc_trace::parse_range("010-20"), (Range{8, 20}));
    // Only the first '-' splits: "0x20-0x30" is not a number.
    EXPECT_THROW(orv::pc_trace::parse_range("0x10-0x20-0x30"), std::invalid_argument);
    // Text without a '-' gives no range instead of an error.
    EXPECT_EQ(orv::pc_trace::parse_range("0x08804000"), std::nullopt);
    // Covers a bad digit, a missing end or start, a value one past 32 bits, and the space and plus
    // sign that the strtoul family would let through.
    for (const char *bad : {"0x1G-0x20", "0x10-", "-0x20", "0x10-0x100000000", "0x10- 0x20", "0x10-+5"}) {
        try {
            orv::pc_trace::parse_range(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), "ORV_TRACE_PCS is not an address range: " + std::string(bad));
        }
    }
}

TEST(ScaleSchedule, StepsInMicrosecondsInTheOrderGiven) {
    // The item without a colon is dropped silently, and 0:4 stays last although its time is the
    // earliest: nothing is sorted.
    const std::vector<orv::ScaleStep> steps = orv::parse_scale_schedule("1000:2,garbage,5000:1,0:4");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].time_us, 1000000u);
    EXPECT_EQ(steps[0].scale, 2u);
    EXPECT_EQ(steps[1].time_us, 5000000u);
    EXPECT_EQ(steps[1].scale, 1u);
    EXPECT_EQ(steps[2].time_us, 0u);
    EXPECT_EQ(steps[2].scale, 4u);
    EXPECT_TRUE(orv::parse_scale_schedule("").empty());
    EXPECT_TRUE(orv::parse_scale_schedule(",,").empty());
}

TEST(ScaleSchedule, MalformedStepsAreRefused) {
    // 18446744073709552 ms fits 64 bits, but times 1000 it exceeds 18446744073709551615;
    // 4294967296 is one past a 32-bit scale.
    for (const char *bad : {"1000:x", "x:2", "1000:", ":2", "10s:2", "1000:2.5", "-5:2", "1000:-2", "1000:2:3",
                            "18446744073709552:1", "1000:4294967296"}) {
        try {
            // The valid step in front shows that the message quotes only the malformed step, not
            // the whole schedule.
            orv::parse_scale_schedule(std::string("1:1,") + bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), "ORV_SCALE_SCHEDULE has a malformed step: " + std::string(bad));
        }
    }
}

TEST(Audits, CounterSiteCountsFramesAndTheLongestRun) {
    std::ostringstream before;
    orv_counter_summary(before);
    EXPECT_EQ(before.str(), "");
    // Six hits fall in five distinct frames. The repeated 3 neither breaks nor lengthens a run, so
    // 3, 4, 5 gives max_run=3 against 2 for 9, 10.
    for (const std::uint64_t frame : {3u, 3u, 4u, 5u, 9u, 10u}) {
        orv_logic_frame_index = frame;
        orv_counter_site(7, 0x08804000);
    }
    std::ostringstream out;
    orv_counter_summary(out);
    orv_step_summary(out); // no step sites
    EXPECT_EQ(out.str(), "native_counter_site id=7 address=0x08804000 hits=6 frames=5 first=3 last=10 max_run=3\n");
}

// Not inlined, and the barrier after the call prevents a tail call, so this frame stays on the
// stack for the report to name. kStepLine counts back to the orv_step_site call, so no line may be
// added between the two.
[[gnu::noinline]] void step(std::int32_t old_value, std::int32_t new_value) {
    orv_step_site(3, 0x08900000, old_value, new_value, 0, 0x08804010);
    asm volatile("" ::: "memory");
}
constexpr int kStepLine = __LINE__ - 3;

TEST(Audits, StepSiteSplitsShortAndLongFrames) {
    orv_step_active = true;
    orv_step_thread = strata::runtime_thread_uid();
    orv_step_frames = 2;
    orv_logic_frame_index = 1;
    orv_logic_frame_ticks_f = 1.0f; // not above the nominal 1.0: short
    step(0, 5);
    step(5, 5); // no change: a hit that does not move
    orv_logic_frame_index = 2;
    orv_logic_frame_ticks_f = 2.0f;
    step(5, 7);
    step(7, 12); // same delta as the first
    orv_step_active = false;
    // If counted, this change of 88 would make the long side three hits and lift its mean from 3.5
    // to about 31.7.
    step(12, 100); // inactive: ignored
    std::ostringstream out;
    orv_step_summary(out);
    // The short frame has two hits but one move, 0 to 5, so its mean is 5. The long frame moves by
    // 2 and 5, so its mean is 3.5.
    const std::string expected = "native_step_audit frames=2\nnative_step_site id=3 ra=0x08804010 frames=2 hits=2+2 "
                                 "moved=1+2 short=5 long=3.5 same=1 address=0x08900000 addresses=1 stack="
                                 "diagnostics_test.cpp:" +
                                 std::to_string(kStepLine) + ",";
    // Only the start is compared, because the stack entries after step's own depend on the
    // callers.
    EXPECT_EQ(out.str().substr(0, expected.size()), expected) << out.str();
    EXPECT_TRUE(out.str().ends_with(",\n")) << out.str();
}

} // namespace
