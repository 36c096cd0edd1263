/*
 * Pins down the scalar side of the guest CPU context: its memory layout, integer writes and
 * arithmetic, and float conversion and condition handling. Many tests start from a neutral
 * context, run one operation, and compare the whole state bit for bit with a copy that holds just
 * the expected change. That way a stray write to an unrelated register fails the test too, not
 * just a wrong result.
 */
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using cpu_test::bits;
using strata::AllegrexContext;

TEST(CpuContext, LayoutIsFixedAndCopyable) {
    // These numbers fix the layout in bytes: 128 bytes precede hi, the room of 32 four-byte
    // registers, and the 848 bytes in total make 212 words, the count that diff in
    // cpu_generated_forms_test.cpp walks. Adding or moving a field breaks both.
    EXPECT_EQ(sizeof(AllegrexContext), 848u);
    EXPECT_EQ(offsetof(AllegrexContext, hi), 128u);
    EXPECT_EQ(offsetof(AllegrexContext, lo), 132u);
    EXPECT_EQ(offsetof(AllegrexContext, pc), 136u);
    EXPECT_EQ(offsetof(AllegrexContext, fcr31), 268u);
    const AllegrexContext a = cpu_test::random_context(7);
    const AllegrexContext b = a;
    EXPECT_TRUE(cpu_test::same_bits(a, b));
    const AllegrexContext zero{};
    EXPECT_EQ(zero.gpr[31], 0u);
    EXPECT_EQ(zero.vfpu_ctrl[15], 0u);
}

// Register 0 is hardwired to zero on MIPS, so a write to it is dropped. Numbers from 32 up are
// dropped as well instead of being masked down, so 40 does not reach r8 here, unlike in the signed
// add and sub below.
TEST(CpuContext, SetGprIgnoresRegisterZeroAndOutOfRange) {
    struct Case {
        std::uint32_t reg;
        bool written;
    };
    for (const Case c :
         {Case{0, false}, Case{1, true}, Case{31, true}, Case{32, false}, Case{40, false}, Case{0xFFFFFFFFu, false}}) {
        AllegrexContext ctx = cpu_test::neutral_context();
        AllegrexContext expected = ctx;
        ctx.set_gpr(c.reg, 0xDEADBEEFu);
        if (c.written) expected.gpr[c.reg] = 0xDEADBEEFu;
        EXPECT_TRUE(cpu_test::same_bits(ctx, expected)) << "reg " << c.reg;
    }
}

// The return value tells whether the signed result fits 32 bits. 0x7FFFFFFF + 1 does not, so the
// call returns false; 0xFFFFFFFF + 0xFFFFFFFF is -1 + -1 = -2 and succeeds, although it carries
// out as unsigned. With rd 0 the call succeeds but stores nothing.
TEST(CpuContext, SignedAddAndSubTrapOnOverflow) {
    struct Case {
        bool sub;
        std::uint32_t rd, rs_value, rt_value;
        bool ok;
        std::uint32_t result;
    };
    const Case cases[] = {
        {false, 3, 0x7FFFFFFFu, 1u, false, 0},
        {false, 3, 0x80000000u, 0xFFFFFFFFu, false, 0},
        {false, 3, 0x7FFFFFFEu, 1u, true, 0x7FFFFFFFu},
        {false, 3, 0xFFFFFFFFu, 0xFFFFFFFFu, true, 0xFFFFFFFEu},
        {false, 0, 2u, 3u, true, 0},
        {true, 3, 0x80000000u, 1u, false, 0},
        {true, 3, 0u, 0x80000000u, false, 0},
        {true, 3, 0xFFFFFFFFu, 0x80000000u, true, 0x7FFFFFFFu},
        {true, 3, 5u, 7u, true, 0xFFFFFFFEu},
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        // A recognisable old value in the destination: after an overflow r3 must still hold it,
        // which shows that the trap is detected before the result is stored.
        ctx.gpr[3] = 0x12345678u;
        ctx.gpr[8] = c.rs_value;
        ctx.gpr[9] = c.rt_value;
        AllegrexContext expected = ctx;
        if (c.ok && c.rd != 0) expected.gpr[c.rd] = c.result;
        // Register numbers are masked: 40 names r8 and 41 names r9.
        const bool ok = c.sub ? ctx.execute_signed_sub(c.rd, 40, 41) : ctx.execute_signed_add(c.rd, 40, 41);
        EXPECT_EQ(ok, c.ok) << c.rs_value << (c.sub ? " - " : " + ") << c.rt_value;
        EXPECT_TRUE(cpu_test::same_bits(ctx, expected)) << c.rs_value << (c.sub ? " - " : " + ") << c.rt_value;
    }
}

// HI and LO act as one 64-bit accumulator, HI being the upper half. For (-2^31)^2 = 2^62 the
// product adds 0x40000000 to HI and leaves the 5 in LO alone.
TEST(CpuContext, MaddAccumulatesSignedProductIntoHiLo) {
    struct Case {
        std::uint32_t hi, lo, rs, rt, hi_after, lo_after;
    };
    const Case cases[] = {
        {0, 0, 3, 4, 0, 12},
        {0, 0xFFFFFFFFu, 1, 1, 1, 0},                     // carry from LO into HI
        {0, 0, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}, // -1 sign-extends
        {0, 5, 0x80000000u, 0x80000000u, 0x40000000u, 5}, // (-2^31)^2
        {0x7FFFFFFFu, 0xFFFFFFFFu, 1, 1, 0x80000000u, 0}, // wraps, no trap
        {0, 10, 0xFFFFFFFEu, 5, 0, 0},                    // 10 + (-2 * 5)
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        ctx.hi = c.hi;
        ctx.lo = c.lo;
        ctx.gpr[4] = c.rs;
        ctx.gpr[5] = c.rt;
        AllegrexContext expected = ctx;
        expected.hi = c.hi_after;
        expected.lo = c.lo_after;
        ctx.execute_madd(4, 5);
        EXPECT_TRUE(cpu_test::same_bits(ctx, expected)) << c.rs << " * " << c.rt;
    }
}

// Mode 0 rounds to nearest with halves going up, so 2.5 gives 3 but -2.5 gives -2. Mode 1
// truncates, 2 rounds up and 3 rounds down. From 4 on, the low two bits of FCR31 choose: 0 is
// nearest with halves to even, 1 to 3 are as above. Out-of-range values saturate by sign, and NaN
// of either sign gives 0x7FFFFFFF.
TEST(CpuContext, FloatToWordRoundsByModeAndSaturates) {
    struct Case {
        float value;
        std::uint32_t mode, fcr31, expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {2.5f, 0, 0, 3},
        {2.5f, 1, 0, 2},
        {2.5f, 2, 0, 3},
        {2.5f, 3, 0, 2},
        {2.5f, 4, 0, 2},
        {2.5f, 4, 1, 2},
        {2.5f, 4, 2, 3},
        {2.5f, 4, 3, 2},
        {-2.5f, 0, 0, 0xFFFFFFFEu},
        {-2.5f, 1, 0, 0xFFFFFFFEu},
        {-2.5f, 2, 0, 0xFFFFFFFEu},
        {-2.5f, 3, 0, 0xFFFFFFFDu},
        {-2.5f, 4, 0, 0xFFFFFFFEu},
        {3.5f, 4, 0, 4},
        {-3.5f, 4, 0, 0xFFFFFFFCu},
        {2.5f, 7, 0x00800001u, 2}, // any mode above 3 follows FCR31; the condition bit is not a mode bit
        {3.0e9f, 0, 0, 0x7FFFFFFFu},
        {3.0e9f, 4, 3, 0x7FFFFFFFu},
        {-3.0e9f, 1, 0, 0x80000000u},
        {-3.0e9f, 4, 2, 0x80000000u},
        {nan, 0, 0, 0x7FFFFFFFu},
        {-nan, 3, 0, 0x7FFFFFFFu},
        {inf, 1, 0, 0x7FFFFFFFu},
        {-inf, 2, 0, 0x80000000u},
        {2147483520.0f, 4, 0, 0x7FFFFF80u},
        {-2147483648.0f, 1, 0, 0x80000000u},
        {-0.4f, 0, 0, 0},
        {-0.5f, 0, 0, 0},
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        ctx.fcr31 = c.fcr31;
        EXPECT_EQ(ctx.fpu_float_to_word(c.value, c.mode), c.expected)
            << c.value << " mode " << c.mode << " fcr31 " << c.fcr31;
    }
}

TEST(CpuContext, RoundingHelpers) {
    struct Case {
        double x, even;
    };
    // Halves go to the even neighbour, so 1.5 and 2.5 both give 2. The comparison treats -0.0 and
    // 0.0 as equal, so the sign of the zero from -0.5 is not checked.
    for (const Case c : {Case{0.5, 0.0}, Case{1.5, 2.0}, Case{2.5, 2.0}, Case{-0.5, 0.0}, Case{-1.5, -2.0},
                         Case{2.4999, 2.0}, Case{2.5001, 3.0}, Case{-2.6, -3.0}, Case{1e300, 1e300}})
        EXPECT_EQ(AllegrexContext::round_ties_to_even(c.x), c.even) << c.x;
    // NaN compares unequal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(AllegrexContext::round_ties_to_even(std::nan(""))));

    struct Clamp {
        double x;
        std::int32_t word;
    };
    // In-range values are truncated toward zero, not rounded: 2147483646.9 gives 2147483646 and
    // -7.9 gives -7.
    for (const Clamp c : {Clamp{-2147483648.0, INT32_MIN}, Clamp{-1e20, INT32_MIN}, Clamp{2147483647.0, INT32_MAX},
                          Clamp{2147483646.9, 2147483646}, Clamp{-7.9, -7}, Clamp{std::nan(""), INT32_MAX}})
        EXPECT_EQ(AllegrexContext::clamp_fpu_word(c.x), c.word) << c.x;
}

TEST(CpuContext, FpuConditionTouchesOnlyBit23) {
    AllegrexContext ctx = cpu_test::neutral_context();
    // Starts with bit 24 and the two rounding bits set, so that a write which spills past bit 23
    // (0x00800000) shows up in the compared word.
    ctx.fcr31 = 0x01000003u;
    ctx.set_fpu_condition(true);
    EXPECT_EQ(ctx.fcr31, 0x01800003u);
    EXPECT_TRUE(ctx.fpu_condition());
    ctx.fcr31 = 0xFFFFFFFFu;
    ctx.set_fpu_condition(false);
    EXPECT_EQ(ctx.fcr31, 0xFF7FFFFFu);
    EXPECT_FALSE(ctx.fpu_condition());
}

// Compares integer patterns, since NaN floats never compare equal. The list covers signalling and
// quiet NaNs, negative zero and the smallest denormal, values that a detour through float
// arithmetic could alter.
TEST(CpuContext, FprBitsKeepNanPayloadsAndAgreeWithDirectCasts) {
    for (const std::uint32_t pattern : {0x7F800001u, 0xFFBFFFFFu, 0x7FC12345u, 0x80000000u, 0x00000001u}) {
        AllegrexContext ctx = cpu_test::neutral_context();
        ctx.set_fpr_bits(7, pattern);
        EXPECT_EQ(ctx.fpr_bits(7), pattern);
        EXPECT_EQ(bits(ctx.fpr[7]), pattern);
        AllegrexContext direct = cpu_test::neutral_context();
        direct.fpr[7] = std::bit_cast<float>(pattern);
        EXPECT_TRUE(cpu_test::same_bits(ctx, direct));
    }
    AllegrexContext ctx = cpu_test::random_context(3);
    const AllegrexContext before = ctx;
    // Register numbers past 31 are not wrapped: the write is ignored and the read gives 0.
    ctx.set_fpr_bits(32, 0x3F800000u);
    EXPECT_TRUE(cpu_test::same_bits(ctx, before));
    EXPECT_EQ(ctx.fpr_bits(32), 0u);
}

} // namespace
