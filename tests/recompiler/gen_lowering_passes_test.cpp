/*
 * Checks lower_unit_source(), which rewrites generated C++ as plain text: register calls on ctx
 * become direct accesses, loads and stores go through aot_mem, and constant arguments of other
 * calls move into template arguments. A table of input and output pairs covers the shapes, and a
 * second test passes a short piece of unit code through. A call that fits no pass is copied
 * unchanged, so leaving text alone matters as much as changing it.
 */
#include <gtest/gtest.h>

#include <string>

#include "recompiler/lowering_passes.hpp"

namespace {

// Register numbers run from 0 to 31, so set_gpr(32, y) stays as it is. Writing register 0 drops
// the result but still evaluates the value, as in (void)(f(x)), because the call may have side
// effects. Numbers are read as decimal: 031 becomes 31, not octal 25.
struct PassCase {
    // May be broken off, as in "ctx.set_gpr(8,": without a closing parenthesis the text comes back
    // unchanged.
    const char *input;
    // Constants move only within a range: read_vfpu_vector takes 4u as its last template argument,
    // but 5u leaves the call alone.
    const char *output;
};

// Every pass through the whole pipeline; a case whose output equals its input
// shows a call of the wrong shape staying a run-time call.
const PassCase kPassCases[] = {
    {"ctx.set_gpr(5, a + b);", "ctx.gpr[5] = (a + b);"},
    {"ctx.set_gpr(0, f(x));", "(void)(f(x));"},
    {"ctx.set_gpr(32, y);", "ctx.set_gpr(32, y);"},
    {"ctx.set_gpr( 7 ,g(h(1), ')'));", "ctx.gpr[7] = (g(h(1), ')'));"},
    {R"(ctx.set_gpr(6, s("a)\"(", '\''));)", R"(ctx.gpr[6] = (s("a)\"(", '\''));)"},
    // No digits, no comma, no closing parenthesis: the search goes on after the head.
    {"ctx.set_gpr(r, x); ctx.set_gpr(3 x); ctx.set_gpr(4, z);",
     "ctx.set_gpr(r, x); ctx.set_gpr(3 x); ctx.gpr[4] = (z);"},
    {"ctx.set_gpr(32, y); ctx.set_gpr(9, w);", "ctx.set_gpr(32, y); ctx.gpr[9] = (w);"},
    {"ctx.set_gpr(8, open(", "ctx.set_gpr(8, open("},
    {"ctx.set_gpr(8,", "ctx.set_gpr(8,"},
    {"ctx.set_fpr_bits(3, ctx.fpr_bits(4) & 0x7FFFFFFFu);",
     "ctx.fpr[3] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(ctx.fpr[4]) & 0x7FFFFFFFu);"},
    {"ctx.set_fpr_bits(0, v);", "ctx.fpr[0] = std::bit_cast<float>(v);"},
    {"ctx.set_fpr_bits(32, v); ctx.set_fpr_bits(31, w);",
     "ctx.set_fpr_bits(32, v); ctx.fpr[31] = std::bit_cast<float>(w);"},
    {"ctx.fpr_bits(40) + ctx.fpr_bits(r) + ctx.fpr_bits(031)",
     "ctx.fpr_bits(40) + ctx.fpr_bits(r) + std::bit_cast<std::uint32_t>(ctx.fpr[31])"},
    {"rt.memory().aot_load32(a) + rt.memory().aot_load16(b)", "aot_mem.aot_load32(a) + aot_mem.aot_load16(b)"},
    {"rt.memory().aot_store8(a, v);", "aot_mem.aot_store8(a, v);"},
    {"rt.memory().aot_load_word_left(a, r); rt.memory().aot_fast_view(); rt.memory().aot_load64(a);",
     "rt.memory().aot_load_word_left(a, r); rt.memory().aot_fast_view(); rt.memory().aot_load64(a);"},
    {"ctx.read_vfpu_vector(vfpu_s, 12u, 4u);", "ctx.read_vfpu_vector_ct<12u, 4u>(vfpu_s);"},
    {"ctx.read_vfpu_vector(vfpu_s, 12u, 5u);", "ctx.read_vfpu_vector(vfpu_s, 12u, 5u);"},
    {"ctx.read_vfpu_vector_with_source_prefix(vs, 3u, 2u, 1u);",
     "ctx.read_vfpu_vector_with_source_prefix_ct<3u, 2u, 1u>(vs);"},
    {"ctx.write_vfpu_vector_with_destination_prefix(vd, 64u, 3u);",
     "ctx.write_vfpu_vector_with_destination_prefix_ct<64u, 3u>(vd);"},
    {"ctx.write_vfpu_vector(vd, 7u, 1u);", "ctx.write_vfpu_vector_ct<7u, 1u>(vd);"},
    {"ctx.apply_vfpu_source_prefix(vt, 4u, 0u);", "ctx.apply_vfpu_source_prefix_ct<4u, 0u>(vt);"},
    {"ctx.fpu_float_to_word(ctx.fpr[2], 1u)", "ctx.fpu_float_to_word_ct<1u>(ctx.fpr[2])"},
    {"ctx.fpu_float_to_word(ctx.fpr[2], 4u)", "ctx.fpu_float_to_word(ctx.fpr[2], 4u)"},
    {"ctx.execute_vfpu_vcmp(1u, 2u, 3u, 14u);", "ctx.execute_vfpu_vcmp_ct<1u, 2u, 3u, 14u>();"},
    {"ctx.execute_vfpu_vcmov(1u, 2u, 4u, 6u, true);", "ctx.execute_vfpu_vcmov_ct<1u, 2u, 4u, 6u, true>();"},
    {"ctx.execute_vfpu_vcmov(1u, 2u, 4u, 8u, true);", "ctx.execute_vfpu_vcmov(1u, 2u, 4u, 8u, true);"},
    {"ctx.execute_vfpu_vdot(0u, 4u, 8u, 4u);", "ctx.execute_vfpu_vdot_ct<0u, 4u, 8u, 4u>();"},
    {"ctx.execute_vfpu_vscl(0u, 4u, 8u, 2u);", "ctx.execute_vfpu_vscl_ct<0u, 4u, 8u, 2u>();"},
    {"x = ctx.vfpu_scalar_bits(17u);", "x = ctx.vfpu_scalar_bits_ct<17u>();"},
    // Pass order: the FPU read inside is lowered before the scalar write.
    {"ctx.set_vfpu_scalar_bits(3u, ctx.fpr_bits(2));",
     "ctx.set_vfpu_scalar_bits_ct<3u>(std::bit_cast<std::uint32_t>(ctx.fpr[2]));"},
};

// The end of a call is found by matching nested parentheses and ignoring those inside string and
// character literals, as the g(h(1), ')') row shows.
TEST(GenLoweringPasses, RewritesEachShapeAndKeepsTheOthers) {
    for (const PassCase &c : kPassCases) {
        EXPECT_EQ(strata::lower_unit_source(c.input), c.output) << "input: " << c.input;
    }
}

TEST(GenLoweringPasses, CopiesTextAroundTheCalls) {
    const std::string text =
        "L_08804000:\n    ctx.set_gpr(2, rt.memory().aot_load32(ctx.gpr[4]));\n    goto L_08804004;\n";
    // The load is nested in the register write and both are lowered; the label, indentation and
    // goto come through byte for byte.
    EXPECT_EQ(strata::lower_unit_source(text),
              "L_08804000:\n    ctx.gpr[2] = (aot_mem.aot_load32(ctx.gpr[4]));\n    goto L_08804004;\n");
}

} // namespace
