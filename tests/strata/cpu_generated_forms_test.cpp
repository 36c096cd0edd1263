// Statement forms that generated units contain, written once as the emitter
// writes them and once as the lowering passes rewrite them: both must compile
// against the context and leave identical state.
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// Mirrors lowered_forms statement by statement; change both together. The order matters because
// statements feed each other: fpr[3] is copied to gpr[5] before the next line overwrites it, and
// the control words are set just ahead of the vector operations that follow them.
void plain_forms(strata::AllegrexContext &ctx) {
    ctx.set_gpr(5, std::bit_cast<std::uint32_t>(ctx.fpr[3]));
    ctx.set_fpr_bits(3, ctx.fpr_bits(4) & 0x7FFFFFFFu);
    ctx.set_fpr_bits(6, ctx.fpu_float_to_word(ctx.fpr[2], 1u));
    ctx.set_fpr_bits(7, ctx.fpu_float_to_word(ctx.fpr[2], 4u));
    {
        const float fs = ctx.fpr[8];
        const float ft = ctx.fpr[9];
        // Infinity times zero stores one fixed NaN pattern instead of the host's own result, which
        // differs between processors; x86, for example, produces a NaN with the sign bit set.
        if ((std::isinf(fs) && ft == 0.0f) || (std::isinf(ft) && fs == 0.0f))
            ctx.set_fpr_bits(10, 0x7FC00000u);
        else
            ctx.fpr[10] = fs * ft;
    }
    ctx.set_fpu_condition((!(std::isnan(ctx.fpr[1]) || std::isnan(ctx.fpr[2])) && ctx.fpr[1] == ctx.fpr[2]));
    ctx.set_gpr(6, ctx.vfpu_scalar_bits(145u));
    ctx.set_gpr(7, ctx.vfpu_scalar_bits(131u));
    ctx.set_vfpu_scalar_bits(21u, ctx.gpr[9]);
    {
        float vfpu_s[4]{}, vfpu_t[4]{}, vfpu_d[4]{};
        ctx.read_vfpu_vector_with_source_prefix(vfpu_s, 12u, 4u, 0u);
        ctx.read_vfpu_vector_with_source_prefix(vfpu_t, 40u, 4u, 1u);
        for (std::uint32_t i = 0; i < 4u; ++i) vfpu_d[i] = vfpu_s[i] + vfpu_t[i];
        ctx.write_vfpu_vector_with_destination_prefix(vfpu_d, 72u, 4u);
    }
    ctx.vfpu_ctrl[0u] = 0x0001E01Bu;
    {
        float vfpu_s[4]{}, vfpu_d[4]{};
        ctx.read_vfpu_vector(vfpu_s, 33u, 3u);
        ctx.apply_vfpu_source_prefix(vfpu_s, 3u, 0u);
        const float vfpu_scale = std::ldexp(1.0f, -static_cast<int>(3u));
        for (std::uint32_t vfpu_i = 0; vfpu_i < 3u; ++vfpu_i) {
            // The lane holds an integer in its raw bits, so it is reinterpreted, not converted,
            // and then scaled by 2^-3. Bits of 10 become 10 * 0.125 = 1.25.
            const auto vfpu_integer = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(vfpu_s[vfpu_i]));
            vfpu_d[vfpu_i] = static_cast<float>(vfpu_integer) * vfpu_scale;
        }
        ctx.write_vfpu_vector_with_destination_prefix(vfpu_d, 99u, 3u);
    }
    {
        float vfpu_value[4]{};
        // All four lanes land in a local array before any is written, so the copy stays correct
        // even where source and destination share registers.
        ctx.read_vfpu_vector(vfpu_value, 51u, 4u);
        ctx.write_vfpu_vector(vfpu_value, 114u, 4u);
    }
    ctx.vfpu_ctrl[2u] = 0x00000A07u;
    {
        const float vfpu_value[1]{static_cast<float>(-24047)};
        ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 70u, 1u);
    }
    ctx.execute_vfpu_vcmp(12u, 40u, 4u, 6u);
    // Must stay after the compare, so that the move works on the condition state the compare
    // leaves behind.
    ctx.execute_vfpu_vcmov(72u, 12u, 3u, 6u, false);
    ctx.vfpu_ctrl[1u] = 0x000F00E4u;
    ctx.execute_vfpu_vdot(0u, 12u, 40u, 4u);
    ctx.execute_vfpu_vscl(76u, 12u, 5u, 2u);
    ctx.execute_vfpu_vx2i(80u, 13u, 1u, 0u);
    ctx.execute_vfpu_matrix_init(88u, 3u, 3u);
    ctx.execute_vfpu_vminmax(96u, 12u, 40u, 4u, true);
    ctx.eat_vfpu_prefixes();
}

// The same program with register numbers known at compile time. Constant indices become direct
// array stores or template arguments of the _ct variants, while run-time data such as gpr[9] and
// the local lane arrays remain ordinary arguments.
void lowered_forms(strata::AllegrexContext &ctx) {
    // A direct store matches set_gpr here because 5 lies within 1 to 31. For register 0 the two
    // would differ, as set_gpr drops that write.
    ctx.gpr[5] = (std::bit_cast<std::uint32_t>(ctx.fpr[3]));
    ctx.fpr[3] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(ctx.fpr[4]) & 0x7FFFFFFFu);
    ctx.fpr[6] = std::bit_cast<float>(ctx.fpu_float_to_word_ct<1u>(ctx.fpr[2]));
    // Mode 4 takes its rounding from FCR31 at run time, so this conversion keeps the ordinary
    // call, while the fixed mode 1 above becomes a template argument.
    ctx.fpr[7] = std::bit_cast<float>(ctx.fpu_float_to_word(ctx.fpr[2], 4u));
    {
        const float fs = ctx.fpr[8];
        const float ft = ctx.fpr[9];
        if ((std::isinf(fs) && ft == 0.0f) || (std::isinf(ft) && fs == 0.0f))
            ctx.fpr[10] = std::bit_cast<float>(0x7FC00000u);
        else
            ctx.fpr[10] = fs * ft;
    }
    ctx.set_fpu_condition((!(std::isnan(ctx.fpr[1]) || std::isnan(ctx.fpr[2])) && ctx.fpr[1] == ctx.fpr[2]));
    ctx.gpr[6] = (ctx.vfpu_scalar_bits_ct<145u>());
    ctx.gpr[7] = (ctx.vfpu_scalar_bits_ct<131u>());
    ctx.set_vfpu_scalar_bits_ct<21u>(ctx.gpr[9]);
    {
        float vfpu_s[4]{}, vfpu_t[4]{}, vfpu_d[4]{};
        ctx.read_vfpu_vector_with_source_prefix_ct<12u, 4u, 0u>(vfpu_s);
        ctx.read_vfpu_vector_with_source_prefix_ct<40u, 4u, 1u>(vfpu_t);
        for (std::uint32_t i = 0; i < 4u; ++i) vfpu_d[i] = vfpu_s[i] + vfpu_t[i];
        ctx.write_vfpu_vector_with_destination_prefix_ct<72u, 4u>(vfpu_d);
    }
    ctx.vfpu_ctrl[0u] = 0x0001E01Bu;
    {
        float vfpu_s[4]{}, vfpu_d[4]{};
        ctx.read_vfpu_vector_ct<33u, 3u>(vfpu_s);
        ctx.apply_vfpu_source_prefix_ct<3u, 0u>(vfpu_s);
        const float vfpu_scale = std::ldexp(1.0f, -static_cast<int>(3u));
        for (std::uint32_t vfpu_i = 0; vfpu_i < 3u; ++vfpu_i) {
            const auto vfpu_integer = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(vfpu_s[vfpu_i]));
            vfpu_d[vfpu_i] = static_cast<float>(vfpu_integer) * vfpu_scale;
        }
        ctx.write_vfpu_vector_with_destination_prefix_ct<99u, 3u>(vfpu_d);
    }
    {
        float vfpu_value[4]{};
        ctx.read_vfpu_vector_ct<51u, 4u>(vfpu_value);
        ctx.write_vfpu_vector_ct<114u, 4u>(vfpu_value);
    }
    ctx.vfpu_ctrl[2u] = 0x00000A07u;
    {
        const float vfpu_value[1]{static_cast<float>(-24047)};
        ctx.write_vfpu_vector_with_destination_prefix_ct<70u, 1u>(vfpu_value);
    }
    ctx.execute_vfpu_vcmp_ct<12u, 40u, 4u, 6u>();
    ctx.execute_vfpu_vcmov_ct<72u, 12u, 3u, 6u, false>();
    ctx.vfpu_ctrl[1u] = 0x000F00E4u;
    ctx.execute_vfpu_vdot_ct<0u, 12u, 40u, 4u>();
    ctx.execute_vfpu_vscl_ct<76u, 12u, 5u, 2u>();
    // From here to the end the calls are written the same way in both functions. They still belong
    // in the run, since they work on state left by the lowered statements before them.
    ctx.execute_vfpu_vx2i(80u, 13u, 1u, 0u);
    ctx.execute_vfpu_matrix_init(88u, 3u, 3u);
    ctx.execute_vfpu_vminmax(96u, 12u, 40u, 4u, true);
    ctx.eat_vfpu_prefixes();
}

// The masked-lane loop of the generated vf2i block.
void vf2i_block(strata::AllegrexContext &ctx) {
    {
        float vfpu_s[4]{};
        std::int32_t vfpu_d[4]{};
        ctx.read_vfpu_vector(vfpu_s, 12u, 4u);
        ctx.apply_vfpu_source_prefix(vfpu_s, 4u, 0u);
        const float vfpu_scale = std::ldexp(1.0f, static_cast<int>(1u));
        for (std::uint32_t vfpu_i = 0; vfpu_i < 4u; ++vfpu_i) {
            // NaN has to be caught first. Both range checks below are false for it, so it would
            // reach the integer cast, where converting NaN is undefined behaviour.
            if (std::isnan(vfpu_s[vfpu_i])) {
                vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::max();
                continue;
            }
            // The product is formed in float and then widened, because double holds both int32
            // limits exactly whereas float cannot represent 2147483647.
            const double vfpu_scaled = static_cast<double>(vfpu_s[vfpu_i] * vfpu_scale);
            if (vfpu_scaled > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
                vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::max();
            else if (vfpu_scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
                vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::min();
            else {
                double vfpu_rounded = 0.0;
                // The rounding selector is a literal, so just one branch can run in this block:
                // halves go to even, and 2.5 becomes 2 while 3.5 becomes 4.
                switch (16u) {
                case 16u: vfpu_rounded = strata::AllegrexContext::round_ties_to_even(vfpu_scaled); break;
                default: vfpu_rounded = std::floor(vfpu_scaled); break;
                }
                // The checks above leave only values within the int32 range, which this cast
                // relies on; an out-of-range conversion would be undefined.
                vfpu_d[vfpu_i] = static_cast<std::int32_t>(vfpu_rounded);
            }
        }
        // Taken before eat_vfpu_prefixes, which resets this word to 0; after that the mask would
        // be lost.
        const std::uint32_t vfpu_destination_prefix = ctx.vfpu_ctrl[2];
        for (std::uint32_t vfpu_i = 0; vfpu_i < 4u; ++vfpu_i) {
            // Bits 8 to 11 are the write masks of lanes 0 to 3, and a set bit leaves the lane's
            // old value in place. A prefix of 0x200 has bit 9 set and so protects lane 1. Unmasked
            // lanes receive the integer's raw bits, not its value as a float.
            if (((vfpu_destination_prefix >> (8u + vfpu_i)) & 1u) == 0u)
                ctx.vfpu[strata::AllegrexContext::vfpu_vector_lane_index(12u, 4u, vfpu_i)] =
                    std::bit_cast<float>(static_cast<std::uint32_t>(vfpu_d[vfpu_i]));
        }
        ctx.eat_vfpu_prefixes();
    }
}

// Lists each differing 32-bit word by its index in the context, so a mismatch can be traced to a
// field: byte offset divided by 4, which makes word 32 hi and word 34 pc. It compares bits, so
// differing NaN payloads and zeros of opposite sign appear as well.
[[gnu::noinline]] std::string diff(const strata::AllegrexContext &x, const strata::AllegrexContext &y) {
    std::string out;
    const auto *a = reinterpret_cast<const std::uint32_t *>(&x);
    const auto *b = reinterpret_cast<const std::uint32_t *>(&y);
    char line[64];
    // 212 words are the full 848 bytes of the context, so this bound must follow any change in its
    // size.
    for (int i = 0; i < 212; ++i)
        if (a[i] != b[i]) {
            // The longest entry, with a three-digit index, takes 31 characters and fits the
            // 64-byte buffer with room to spare.
            snprintf(line, sizeof line, " word %d: %08X vs %08X", i, a[i], b[i]);
            out += line;
        }
    return out;
}

TEST(CpuGeneratedForms, PlainAndLoweredFormsAgree) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        // The emitted arithmetic itself (vadd, mul.s) may take either NaN
        // payload when both operands are NaN, depending on how the compiler
        // orders a commutative operation, so the states here carry no NaNs.
        strata::AllegrexContext plain = cpu_test::random_context(seed);
        for (float &x : plain.fpr) x = std::isnan(x) ? 1.5f : x;
        for (float &x : plain.vfpu) x = std::isnan(x) ? -0.75f : x;
        // Copied only after the NaNs are replaced, so both functions start from identical bits and
        // any difference comes from the statements themselves.
        strata::AllegrexContext lowered = plain;
        plain_forms(plain);
        lowered_forms(lowered);
        // Stops at the first seed that differs. The seed number in the message is enough to
        // rebuild the starting state.
        ASSERT_TRUE(cpu_test::same_bits(plain, lowered)) << "seed " << seed << diff(plain, lowered);
    }
}

// Source and destination are the same register, so a masked lane is seen to keep its input.
TEST(CpuGeneratedForms, Vf2iBlockRoundsHalvesToEvenAndHonoursTheMask) {
    strata::AllegrexContext ctx = cpu_test::neutral_context();
    const float in[4]{1.25f, 1.75f, -1.25f, 2.0e9f}; // doubled: 2.5, 3.5, -2.5, past the int32 range
    ctx.write_vfpu_vector(in, 12u, 4u);
    ctx.vfpu_ctrl[2] = 0x200; // lane 1 masked
    vf2i_block(ctx);
    float out[4]{};
    ctx.read_vfpu_vector(out, 12u, 4u);
    EXPECT_EQ(cpu_test::bits(out[0]), 2u);
    // Lane 1 would have become the integer 4 (1.75 doubled is 3.5, rounded to even), but the mask
    // leaves the original float.
    EXPECT_EQ(out[1], 1.75f);
    // -2.5 goes to the even neighbour -2, whose two's complement pattern is 0xFFFFFFFE.
    EXPECT_EQ(cpu_test::bits(out[2]), 0xFFFFFFFEu);
    EXPECT_EQ(cpu_test::bits(out[3]), 0x7FFFFFFFu);
    // The prefix holds for one operation, so the block must leave it cleared or the next vector
    // write would be masked too.
    EXPECT_EQ(ctx.vfpu_ctrl[2], 0u);
}

} // namespace
