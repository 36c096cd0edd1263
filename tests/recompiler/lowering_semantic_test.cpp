// Runs the code the emitter generated for every semantic case against the real
// runtime and compares the whole CPU context and the touched memory with the
// expected state.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

#include "strata/runtime"
#include "tests/recompiler/semantic_cases.hpp"
#include "tests/recompiler/semantic_runner.hpp"

namespace {

using semantic::Slot;
using semantic::Where;

// Float registers take the raw word through bit_cast, so a NaN payload or a negative zero arrives
// unchanged; a numeric conversion would turn 0x3F800000 into 1065353216.0 instead of 1.0. Memory
// slots are skipped because the context holds no memory; the test body applies them.
void apply(strata::AllegrexContext &ctx, const Slot &slot) {
    switch (slot.where) {
    case Where::gpr: ctx.gpr[slot.index] = slot.value; break;
    case Where::fpr: ctx.fpr[slot.index] = std::bit_cast<float>(slot.value); break;
    case Where::vfpu: ctx.vfpu[slot.index] = std::bit_cast<float>(slot.value); break;
    case Where::vctrl: ctx.vfpu_ctrl[slot.index] = slot.value; break;
    case Where::hi: ctx.hi = slot.value; break;
    case Where::lo: ctx.lo = slot.value; break;
    case Where::fcr31: ctx.fcr31 = slot.value; break;
    case Where::pc: ctx.pc = slot.value; break;
    case Where::mem: break;
    }
}

std::string hex(std::uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << value;
    return out.str();
}

// Every architectural field, compared bit for bit (NaN payloads included).
void expect_same_context(const strata::AllegrexContext &actual, const strata::AllegrexContext &expected) {
    for (int r = 0; r < 32; ++r) EXPECT_EQ(hex(actual.gpr[r]), hex(expected.gpr[r])) << "gpr " << r;
    EXPECT_EQ(hex(actual.hi), hex(expected.hi)) << "hi";
    EXPECT_EQ(hex(actual.lo), hex(expected.lo)) << "lo";
    EXPECT_EQ(hex(actual.pc), hex(expected.pc)) << "pc";
    for (int r = 0; r < 32; ++r) {
        // A float comparison would reject two identical NaNs and accept +0 for -0, so the bits are
        // compared.
        EXPECT_EQ(hex(std::bit_cast<std::uint32_t>(actual.fpr[r])), hex(std::bit_cast<std::uint32_t>(expected.fpr[r])))
            << "fpr " << r;
    }
    EXPECT_EQ(hex(actual.fcr31), hex(expected.fcr31)) << "fcr31";
    for (int r = 0; r < 128; ++r) {
        EXPECT_EQ(hex(std::bit_cast<std::uint32_t>(actual.vfpu[r])),
                  hex(std::bit_cast<std::uint32_t>(expected.vfpu[r])))
            << "vfpu storage " << r;
    }
    for (int r = 0; r < 16; ++r) EXPECT_EQ(hex(actual.vfpu_ctrl[r]), hex(expected.vfpu_ctrl[r])) << "vfpu_ctrl " << r;
}

void helper(strata::Runtime &, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = ctx.gpr[4] * 10u;
    ctx.pc = ctx.gpr[31];
}

// Runs helper first, so v0 still gets a0 * 10, then overwrites the return address in pc; the
// caller can tell only from pc that the callee did not come back.
void helper_away(strata::Runtime &rt, strata::AllegrexContext &ctx) {
    helper(rt, ctx);
    ctx.pc = semantic::kElsewhere;
}

class LoweringSemantics : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoweringSemantics, MatchesExpectedState) {
    const SemanticRunner &runner = kSemanticRunners[GetParam()];
    const std::vector<semantic::Case> cases = semantic::all_cases();
    // The parameter numbers a runner, not a case, so the runner's own index is checked before it
    // is used on the list.
    ASSERT_LT(runner.case_index, cases.size());
    const semantic::Case &c = cases[runner.case_index];

    strata::Runtime rt(0x2000000u);
    // Unit-style names make them reachable by chained calls.
    rt.register_function(semantic::kHelper, &helper, "recomp_unit_helper");
    rt.register_function(semantic::kHelperAway, &helper_away, "recomp_unit_helper_away");
    strata::AllegrexContext ctx{};
    // Cases that consume a source prefix list no control word in their after state, so they pass
    // only if the prefix returns to this value.
    ctx.vfpu_ctrl[0] = 0x000000E4u;
    ctx.vfpu_ctrl[1] = 0x000000E4u;
    // Set before the slots are applied, so a case can start elsewhere by listing its own pc.
    ctx.pc = semantic::kBase;
    std::map<std::uint32_t, std::uint32_t> memory;
    for (const Slot &slot : c.before) {
        apply(ctx, slot);
        if (slot.where == Where::mem) {
            rt.memory().store32(slot.index, slot.value);
            memory[slot.index] = slot.value;
        }
    }
    // Copied after the before slots and ahead of the run: a register that the case does not list
    // in after must keep its starting value.
    strata::AllegrexContext expected = ctx;
    for (const Slot &slot : c.after) {
        apply(expected, slot);
        if (slot.where == Where::mem) memory[slot.index] = slot.value;
    }

    runner.function(rt, ctx);

    EXPECT_EQ(rt.stopped(), !c.stop.empty());
    EXPECT_EQ(rt.stop_reason(), c.stop);
    expect_same_context(ctx, expected);
    // Covers the words named in before or after; one named only in before must come out unchanged.
    for (const auto &[address, word] : memory) {
        EXPECT_EQ(hex(rt.memory().load32(address)), hex(word)) << "memory at " << hex(address);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoweringSemantics, ::testing::Range<std::size_t>(0, kSemanticRunnerCount),
                         [](const ::testing::TestParamInfo<std::size_t> &param_info) {
                             // A case can be run in more than one form, so the form is appended to
                             // keep the test names unique, as the framework requires.
                             const SemanticRunner &runner = kSemanticRunners[param_info.param];
                             return semantic::all_cases()[runner.case_index].name + "_" + runner.form;
                         });

} // namespace
