/*
 * Pins the results of the whole-vector VFPU operations to exact bit patterns worked out in
 * advance, where the twin tests only compare two implementations. Most tests describe a case as a
 * setup, an operation and an expected register, and one runner executes it on a fresh neutral
 * context. Operands are written and results read without prefixes, so a prefix word set during
 * setup acts on the tested operation alone. The prefixes must be neutral after an operation that
 * ran, and untouched after one that was refused.
 */
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using cpu_test::bits;
using cpu_test::f;
using strata::AllegrexContext;

using Bits = std::vector<std::uint32_t>;

// The number of values becomes the lane count, so a shorter list fills only the first lanes. The
// write is the unprefixed one, so a test may set prefix words before or after calling it.
void put(AllegrexContext &ctx, std::uint32_t reg, const std::vector<float> &values) {
    ctx.write_vfpu_vector(values.data(), reg, static_cast<std::uint32_t>(values.size()));
}
// NaN payloads and signed zeros cannot be written reliably as float literals, so these operands
// are given as raw patterns.
void put_bits(AllegrexContext &ctx, std::uint32_t reg, const Bits &values) {
    std::vector<float> v;
    for (const std::uint32_t b : values) v.push_back(f(b));
    put(ctx, reg, v);
}
// Results are returned as raw bits because a float comparison would call a NaN unequal to itself
// and take -0 for +0. n must not exceed 4, the size of the local array.
Bits get(const AllegrexContext &ctx, std::uint32_t reg, std::uint32_t n) {
    float out[4]{};
    ctx.read_vfpu_vector(out, reg, n);
    return Bits(reinterpret_cast<const std::uint32_t *>(out), reinterpret_cast<const std::uint32_t *>(out) + n);
}
Bits floats(std::initializer_list<float> values) {
    Bits out;
    for (const float v : values) out.push_back(bits(v));
    return out;
}
// 0xE4 is 11 10 01 00 in binary, two bits per lane from the bottom, so each lane reads itself. A
// destination prefix of 0 neither masks nor saturates.
bool prefixes_neutral(const AllegrexContext &ctx) {
    return ctx.vfpu_ctrl[0] == 0xE4u && ctx.vfpu_ctrl[1] == 0xE4u && ctx.vfpu_ctrl[2] == 0u;
}

// Registers used below: vector A = 0x00 (storage 0-3), B = 0x01 (4-7), D = 0x02 (8-11).
constexpr std::uint32_t A = 0x00, B = 0x01, D = 0x02;

// One row of a table: setup fills the registers and prefix words, op makes the call, and the first
// out_n lanes of out_reg must then equal expected bit for bit.
struct OpCase {
    std::string what;
    std::function<void(AllegrexContext &)> setup;
    std::function<void(AllegrexContext &)> op;
    std::uint32_t out_reg, out_n;
    Bits expected;
};

// Each case gets its own context, so nothing leaks from one row to the next. Setup has to come
// first because the operation uses up the prefix words that setup stores.
void run_cases(const std::vector<OpCase> &cases) {
    for (const OpCase &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        c.setup(ctx);
        c.op(ctx);
        EXPECT_EQ(get(ctx, c.out_reg, c.out_n), c.expected) << c.what;
        EXPECT_TRUE(prefixes_neutral(ctx)) << c.what << ": prefixes not consumed";
    }
}

TEST(CpuVfpuOps, Vx2i) {
    // The returned lambda holds its own copy of v, since the parameter is gone by the time
    // run_cases calls it.
    const auto lane = [](Bits v) { return [v](AllegrexContext &ctx) { put_bits(ctx, A, v); }; };
    // The last argument picks the conversion, and the lowest piece goes to lane 0. For 0x80FF0001
    // the bytes are 01, 00, FF, 80. Mode 0 repeats a byte four times and shifts right by one, so
    // 80 gives 0x40404040; mode 1 moves it to the top, giving 0x80000000. Mode 2 shifts a halfword
    // left by 15, so FFFF gives 0x7FFF8000, and mode 3 shifts it by 16.
    run_cases({
        {"vuc2i",
         lane({0x80FF0001u}),
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 1, 0); },
         D,
         4,
         {0x00808080u, 0u, 0x7FFFFFFFu, 0x40404040u}},
        {"vc2i",
         lane({0x80FF0001u}),
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 1, 1); },
         D,
         4,
         {0x01000000u, 0u, 0xFF000000u, 0x80000000u}},
        {"vus2i pair",
         lane({0x8000FFFFu, 0x00010002u}),
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 2, 2); },
         D,
         4,
         {0x7FFF8000u, 0x40000000u, 0x00010000u, 0x00008000u}},
        {"vs2i single gives two lanes",
         lane({0x8000FFFFu}),
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 1, 3); },
         D,
         4,
         {0xFFFF0000u, 0x80000000u, 0u, 0u}},
        {"vs2i quad uses two lanes",
         lane({0x00020001u, 0x00040003u, 0x11111111u, 0x22222222u}),
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 4, 3); },
         D,
         4,
         {0x00010000u, 0x00020000u, 0x00030000u, 0x00040000u}},
        {"source prefix applies",
         [](AllegrexContext &ctx) {
             put_bits(ctx, A, {0x01u, 0xFFu});
             // 0xE5 ends in 01, so lane 0 reads lane 1. The converted word is therefore 0xFF and
             // not 0x01, which makes the first result 0x7FFFFFFF.
             ctx.vfpu_ctrl[0] = 0xE5;
         },
         [](auto &c) { c.execute_vfpu_vx2i(D, A, 2, 0); },
         D,
         4,
         {0x7FFFFFFFu, 0u, 0u, 0u}},
    });
}

TEST(CpuVfpuOps, VsclAndVdot) {
    // The products are small whole numbers, so the float results are exact and can be compared by
    // bits. Scalar 0x21 is lane 1 of B, the value 6; 0xA1 has to select the same one.
    const auto two_vectors = [](AllegrexContext &ctx) {
        put(ctx, A, {1, 2, 3, 4});
        put(ctx, B, {5, 6, 7, 8});
    };
    run_cases({
        {"vscl", two_vectors, [](auto &c) { c.execute_vfpu_vscl(D, A, 0x21, 4); }, D, 4, floats({6, 12, 18, 24})},
        {"vscl T negates one lane",
         [&](AllegrexContext &ctx) {
             two_vectors(ctx);
             // Bits 16 to 19 negate lanes 0 to 3. Bit 17 turns the factor of lane 1 into -6, so 2
             // becomes -12 and its neighbours stay positive.
             ctx.vfpu_ctrl[1] = 0xE4 | (1u << 17);
         },
         [](auto &c) { c.execute_vfpu_vscl(D, A, 0xA1, 3); }, D, 3, floats({6, -12, 18})},
        {"vscl T constant lane",
         [&](AllegrexContext &ctx) {
             two_vectors(ctx);
             // Bit 13 makes lane 1 a constant, and bit 9 with a zero swizzle field selects the
             // value 3. Lane 0 still multiplies by the scalar, so 1 * 6 and 2 * 3 both give 6.
             ctx.vfpu_ctrl[1] = (1u << 13) | (1u << 9);
         },
         [](auto &c) { c.execute_vfpu_vscl(D, A, 0x21, 2); }, D, 2, floats({6, 6})},
        {"vdot", two_vectors, [](auto &c) { c.execute_vfpu_vdot(D, A, B, 4); }, D, 1, floats({70})},
        {"vdot pair", two_vectors, [](auto &c) { c.execute_vfpu_vdot(D, A, B, 2); }, D, 1, floats({17})},
        {"vdot T fills lane 3 alone",
         [&](AllegrexContext &ctx) {
             two_vectors(ctx);
             // Bit 15 makes lane 3 of T the constant 1. S has nothing in lane 3 of a pair, so that
             // product adds 0 and the sum stays 5 + 12 = 17.
             ctx.vfpu_ctrl[1] = 0x8064;
         },
         [](auto &c) { c.execute_vfpu_vdot(D, A, B, 2); }, D, 1, floats({17})},
        {"vdot S and T fill lane 3",
         [&](AllegrexContext &ctx) {
             two_vectors(ctx);
             // Now lane 3 of S is the constant 2 and lane 3 of T is 1. The sum covers all four
             // lanes even for a pair, so 2 is added to 17.
             ctx.vfpu_ctrl[0] = 0x80A4;
             ctx.vfpu_ctrl[1] = 0x8064;
         },
         [](auto &c) { c.execute_vfpu_vdot(D, A, B, 2); }, D, 1, floats({19})},
        {"vdot of two NaNs keeps the left payload",
         [](AllegrexContext &ctx) {
             // The left operand is a signalling NaN. The result keeps its payload 1 and gains the
             // quiet bit, giving 0x7FC00001, and nothing of the right payload remains.
             put_bits(ctx, A, {0x7F800001u, 0});
             put_bits(ctx, B, {0xFFC12345u, 0});
         },
         [](auto &c) { c.execute_vfpu_vdot(D, A, B, 2); },
         D,
         1,
         {0x7FC00001u}},
        {"vdot saturates",
         [&](AllegrexContext &ctx) {
             two_vectors(ctx);
             // The value 1 in the lowest destination field clamps lane 0, so the sum of 70 is
             // stored as 1.
             ctx.vfpu_ctrl[2] = 1;
         },
         [](auto &c) { c.execute_vfpu_vdot(D, A, B, 4); }, D, 1, floats({1})},
    });
}

TEST(CpuVfpuOps, MinmaxBits) {
    struct Case {
        std::uint32_t x, y;
        bool is_max;
        std::uint32_t result;
    };
    // The order is defined on the bit patterns: -NaN, -inf, finite values, +inf, +NaN. Negative
    // numbers need care, as -2 (0xC0000000) has the larger pattern but is the smaller value. The
    // two zeros count as equal, so y is returned whichever sign it has.
    const Case cases[] = {
        {0x7F800000u, 0x7FC00000u, true, 0x7FC00000u}, // +NaN above +inf
        {0x7FC00000u, 0x7F800000u, false, 0x7F800000u},
        {0xFFC00000u, 0xFF800000u, false, 0xFFC00000u}, // -NaN below -inf
        {0xFFC00000u, 0xFF800000u, true, 0xFF800000u},
        {0x7FC00000u, 0x3F800000u, false, 0x3F800000u},
        {0xBF800000u, 0x7F800000u, false, 0xBF800000u},
        {0xBF800000u, 0x7F800000u, true, 0x7F800000u},
        {0x80000000u, 0x00000000u, true, 0x00000000u}, // equal values give y
        {0x00000000u, 0x80000000u, true, 0x80000000u},
        {0x00000000u, 0x80000000u, false, 0x80000000u},
        {0x3F800000u, 0x40000000u, true, 0x40000000u},
        {0x3F800000u, 0x40000000u, false, 0x3F800000u},
        {0xC0000000u, 0xBF800000u, false, 0xC0000000u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AllegrexContext::vfpu_minmax_bits(c.x, c.y, c.is_max), c.result)
            << std::hex << c.x << (c.is_max ? " max " : " min ") << c.y;
    // The test is on the exponent alone: all ones means infinity or NaN for either sign, while
    // 0x7F7FFFFF is the largest finite float.
    EXPECT_TRUE(AllegrexContext::vfpu_is_nan_or_inf_bits(0xFF800000u));
    EXPECT_TRUE(AllegrexContext::vfpu_is_nan_or_inf_bits(0x7F800001u));
    EXPECT_FALSE(AllegrexContext::vfpu_is_nan_or_inf_bits(0x7F7FFFFFu));
}

TEST(CpuVfpuOps, Vminmax) {
    const auto vectors = [](AllegrexContext &ctx) {
        // Lane 0 sets infinity against a NaN and lane 2 sets -0 against +0; in the second, both
        // max and min take B's +0.
        put_bits(ctx, A, {0x7F800000u, bits(-1.0f), 0x80000000u, bits(3)});
        put_bits(ctx, B, {0x7FC00000u, bits(2.0f), 0x00000000u, bits(9)});
    };
    run_cases({
        {"vmax",
         vectors,
         [](auto &c) { c.execute_vfpu_vminmax(D, A, B, 4, true); },
         D,
         4,
         {0x7FC00000u, bits(2.0f), 0u, bits(9.0f)}},
        {"vmin",
         vectors,
         [](auto &c) { c.execute_vfpu_vminmax(D, A, B, 3, false); },
         D,
         3,
         {0x7F800000u, bits(-1.0f), 0u}},
        {"undefined swizzle gives +0",
         [&](AllegrexContext &ctx) {
             vectors(ctx);
             // This makes the field of lane 1 equal to 3, a lane that a pair does not have. The
             // result is +0 outright; using 0 as an operand would have given max(0, 2) = 2.
             ctx.vfpu_ctrl[0] = 0xE4 | (3u << 2);
         },
         [](auto &c) { c.execute_vfpu_vminmax(D, A, B, 2, true); },
         D,
         2,
         {0x7FC00000u, 0u}},
        {"constant lane is defined",
         [&](AllegrexContext &ctx) {
             vectors(ctx);
             // With the constant bit set, the field and bit 9 select 1/3 instead of a source lane.
             // The lane is therefore defined, and the maximum with 2 is 2.
             ctx.vfpu_ctrl[0] = 0xE4 | (1u << 13) | (1u << 9);
         },
         [](auto &c) { c.execute_vfpu_vminmax(D, A, B, 2, true); },
         D,
         2,
         {0x7FC00000u, bits(2.0f)}},
    });
}

TEST(CpuVfpuOps, VcmpConditionTable) {
    // s = {1, NaN, +inf, -0}, t = {1, 1, 2, +0}
    const std::uint32_t lanes_true[16] = {0x0, 0x9, 0x0, 0x9, 0xF, 0x6, 0xD, 0x4,
                                          0x8, 0x2, 0x4, 0x6, 0x7, 0xD, 0xB, 0x9};
    // Conditions 16 to 31 must repeat 0 to 15, so only the low four bits may count.
    for (std::uint32_t condition = 0; condition < 32; ++condition) {
        AllegrexContext ctx = cpu_test::neutral_context();
        put_bits(ctx, A, {bits(1.0f), 0x7FC00000u, 0x7F800000u, 0x80000000u});
        put_bits(ctx, B, {bits(1.0f), bits(1.0f), bits(2.0f), 0u});
        // The six result bits start clear and all higher bits set, so a stray write above bit 5
        // would be noticed.
        ctx.vfpu_ctrl[3] = 0xFFFFFFC0u;
        ctx.execute_vfpu_vcmp(A, B, 4, condition);
        const std::uint32_t lanes = lanes_true[condition & 15];
        // Bit 4 means at least one lane is true and bit 5 means all are. Condition 5 holds in
        // lanes 1 and 2, so the low bits become 0x6 | 0x10 = 0x16 and the register reads
        // 0xFFFFFFD6.
        const std::uint32_t expected = 0xFFFFFFC0u | lanes | (lanes != 0 ? 0x10u : 0u) | (lanes == 0xF ? 0x20u : 0u);
        EXPECT_EQ(ctx.vfpu_ctrl[3], expected) << "condition " << condition;
        EXPECT_TRUE(prefixes_neutral(ctx));
    }
}

TEST(CpuVfpuOps, VcmpKeepsBitsOutsideItsLanes) {
    AllegrexContext ctx = cpu_test::neutral_context();
    put(ctx, A, {1, 2, 3});
    put(ctx, B, {1, 5, 0});
    // Bit 3 belongs to a lane that a triple does not compare and must survive. Bit 5 is a summary
    // and must be recomputed.
    ctx.vfpu_ctrl[3] = 0xFFFFFF28u; // bit 3 set, bit 5 set
    ctx.execute_vfpu_vcmp(A, B, 3, 1);
    // Only lane 0 is equal, which gives 0x01 plus 0x10 for any; bit 5 is cleared and the old 0x08
    // remains, so the low byte is 0x19.
    EXPECT_EQ(ctx.vfpu_ctrl[3], 0xFFFFFF19u);
    // S negates lane 1 before the compare.
    ctx.vfpu_ctrl[0] = 0xE4 | (1u << 17);
    put(ctx, B, {1, -2, 3});
    ctx.execute_vfpu_vcmp(A, B, 3, 1);
    // All three lanes are now equal: 0x07, both summary bits 0x30 and the retained bit 3 make
    // 0x3F.
    EXPECT_EQ(ctx.vfpu_ctrl[3] & 0x3Fu, 0x3Fu);
}

TEST(CpuVfpuOps, Vcmov) {
    struct Case {
        std::uint32_t selector;
        bool move_on_clear;
        Bits expected;
    };
    const Bits s = floats({1, 2, 3, 4}), old = floats({-1, -2, -3, -4});
    // Selectors 0 to 5 test one condition bit for the whole vector, 6 uses bit k for lane k, and 7
    // moves nothing either way. The flag reverses the test, except for selector 7.
    const Case cases[] = {
        {0, false, s},
        {0, true, old},
        {1, false, old},
        {1, true, s},
        {5, false, s},
        {7, false, old},
        {7, true, old},
        {6, false, floats({1, -2, 3, -4})},
        {6, true, floats({-1, 2, -3, 4})},
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        put_bits(ctx, A, s);
        put_bits(ctx, D, old);
        // With bits 0 and 2 set, selector 6 moves lanes 0 and 2, giving {1, -2, 3, -4}, or the
        // other two lanes when it moves on clear.
        ctx.vfpu_ctrl[3] = 0x25; // bits 0, 2, 5
        ctx.execute_vfpu_vcmov(D, A, 4, c.selector, c.move_on_clear);
        EXPECT_EQ(get(ctx, D, 4), c.expected) << "selector " << c.selector << " on clear " << c.move_on_clear;
        EXPECT_TRUE(prefixes_neutral(ctx));
    }
    // The kept lanes pass through T.
    AllegrexContext ctx = cpu_test::neutral_context();
    put_bits(ctx, A, s);
    put_bits(ctx, D, old);
    // 0x1B is 00 01 10 11 in binary, which reverses the lanes. Selector 7 moves nothing, yet the
    // old values are still written back through T, so they come out reversed.
    ctx.vfpu_ctrl[1] = 0x1B;
    ctx.execute_vfpu_vcmov(D, A, 4, 7, false);
    EXPECT_EQ(get(ctx, D, 4), floats({-4, -3, -2, -1}));
}

TEST(CpuVfpuOps, HalfFloatUnpackAndPack) {
    run_cases({
        {"vh2f single", [](AllegrexContext &ctx) { put_bits(ctx, A, {0xC0003C00u}); },
         [](auto &c) { c.execute_vfpu_vh2f(D, A, 1); }, D, 2, floats({1.0f, -2.0f})},
        {"vh2f pair",
         [](AllegrexContext &ctx) {
             // The low half of each word comes first: FC00 is -inf, 8000 is -0, and 0001 is 2^-24,
             // the smallest half. 7C01 is a signalling NaN whose payload moves up 13 bits without
             // being made quiet.
             put_bits(ctx, A, {0x8000FC00u, 0x7C010001u});
         },
         [](auto &c) { c.execute_vfpu_vh2f(D, A, 2); },
         D,
         4,
         {0xFF800000u, 0x80000000u, 0x33800000u, 0x7F802000u}},
        {"vf2h pair",
         [](AllegrexContext &ctx) {
             // The first lane goes to the low half: 1.0 is 3C00 and -2.0 is C000, which pack to
             // 0xC0003C00.
             put(ctx, A, {1.0f, -2.0f});
         },
         [](auto &c) { c.execute_vfpu_vf2h(D, A, 2); },
         D,
         1,
         {0xC0003C00u}},
        {"vf2h range ends",
         [](AllegrexContext &ctx) {
             // 65504 is the largest finite half. 65520 lies exactly halfway to 65536 and rounds up
             // to infinity, and 2^-25 is halfway between 0 and the smallest half and rounds to the
             // even 0.
             put(ctx, A, {65504.0f, 65520.0f, 0x1p-24f, 0x1p-25f});
         },
         [](auto &c) { c.execute_vfpu_vf2h(D, A, 4); },
         D,
         2,
         {0x7C007BFFu, 0x00000001u}},
        {"vf2h ties to even",
         [](AllegrexContext &ctx) {
             // The low 13 bits are dropped, so 0x1000 is exactly half a step. From 0x3F801000 the
             // tie stays at the even 3C00, from 0x3F803000 it goes up to 3C02, and 0x3F801001 is
             // just over half and becomes 3C01.
             put_bits(ctx, A, {0x3F801000u, 0x3F803000u, 0x3F802000u, 0x3F801001u});
         },
         [](auto &c) { c.execute_vfpu_vf2h(D, A, 4); },
         D,
         2,
         {0x3C023C00u, 0x3C013C01u}},
        {"vf2h specials",
         [](AllegrexContext &ctx) {
             // The payload of 0x7F800001 lies wholly in the dropped bits. Without a forced quiet
             // bit it would turn into infinity, so the expected half is 7E00.
             put_bits(ctx, A, {0x7FC00000u, 0x80000000u, 0xFF800000u, 0x7F800001u});
         },
         [](auto &c) { c.execute_vfpu_vf2h(D, A, 4); },
         D,
         2,
         {0x80007E00u, 0x7E00FC00u}},
        {"vf2h subnormal rounding",
         [](AllegrexContext &ctx) {
             // In units of 2^-24 these are 1.5 and 768. The first is a tie that rounds to the even
             // 2, and the second is exact and gives 0x300.
             put(ctx, A, {0x1.8p-24f, 0x1.8p-15f});
         },
         [](auto &c) { c.execute_vfpu_vf2h(D, A, 2); },
         D,
         1,
         {0x03000002u}},
    });
}

TEST(CpuVfpuOps, EveryHalfSurvivesARoundTrip) {
    AllegrexContext ctx = cpu_test::neutral_context();
    // Two consecutive halves go into each word, so 32768 turns cover all 65536 patterns, including
    // every NaN payload. The first mismatch ends the test.
    for (std::uint32_t h = 0; h < 0x10000; h += 2) {
        put_bits(ctx, A, {h | ((h + 1) << 16)});
        ctx.execute_vfpu_vh2f(B, A, 1);
        ctx.execute_vfpu_vf2h(D, B, 2);
        ASSERT_EQ(get(ctx, D, 1)[0], h | ((h + 1) << 16)) << std::hex << h;
    }
}

TEST(CpuVfpuOps, MatrixMoveInitAndScale) {
    AllegrexContext ctx = cpu_test::neutral_context();
    for (std::uint32_t i = 0; i < 16; ++i) ctx.vfpu[i] = static_cast<float>(i);
    // The reversing prefix must not affect the moved elements, yet it must be used up.
    ctx.vfpu_ctrl[0] = 0x1B;
    // Element j of source column i goes to 16 + j * 4 + i, so the value 1 (i = 0, j = 1) lands at
    // index 20.
    ctx.execute_vfpu_vmmov(0x24, 0x00, 4); // into matrix 1, transposed
    for (std::uint32_t i = 0; i < 4; ++i)
        for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(ctx.vfpu[16 + j * 4 + i], static_cast<float>(i * 4 + j));
    EXPECT_TRUE(prefixes_neutral(ctx));

    // Index 40 is column 2, row 0 of matrix 2. The junk shows that the identity also writes its
    // zeros and not just the diagonal.
    ctx.vfpu[40] = 42.0f;
    ctx.execute_vfpu_matrix_init(0x08, 3, 3); // identity, matrix 2
    for (std::uint32_t i = 0; i < 3; ++i)
        for (std::uint32_t j = 0; j < 3; ++j) EXPECT_EQ(ctx.vfpu[32 + i * 4 + j], i == j ? 1.0f : 0.0f);
    EXPECT_EQ(ctx.vfpu[35], 0.0f);
    // Fill 7 writes ones and fill 6, further down, writes +0, in both cases only inside the given
    // size.
    ctx.execute_vfpu_matrix_init(0x08, 2, 7);
    EXPECT_EQ(ctx.vfpu[37], 1.0f);
    EXPECT_EQ(ctx.vfpu[42], 1.0f); // outside the 2x2 block: left as the identity wrote it
    ctx.execute_vfpu_matrix_init(0x08, 2, 6);
    EXPECT_EQ(ctx.vfpu[33], 0.0f);
    EXPECT_EQ(bits(ctx.vfpu[32]), 0u);

    // A live prefix is set so that the byte comparison also proves the refused fill did not
    // consume it.
    ctx.vfpu_ctrl[0] = 0x1B;
    const AllegrexContext before = ctx;
    ctx.execute_vfpu_matrix_init(0x08, 2, 5); // no such fill
    EXPECT_TRUE(cpu_test::same_bits(ctx, before));

    ctx.vfpu[127] = 2.5f;                        // scalar 0x7F
    // The prefix left by the refused fill is still live here. The products must come out in plain
    // order all the same, and the prefixes must be neutral afterwards.
    ctx.execute_vfpu_vmscl(0x28, 0x00, 0x7F, 2); // matrix 2, transposed
    EXPECT_EQ(ctx.vfpu[32], 0.0f);
    EXPECT_EQ(ctx.vfpu[36], 2.5f);  // (0,1) of the source is 1
    EXPECT_EQ(ctx.vfpu[33], 10.0f); // (1,0) of the source is 4
    EXPECT_EQ(ctx.vfpu[37], 12.5f);
    EXPECT_TRUE(prefixes_neutral(ctx));
}

TEST(CpuVfpuOps, VectorArithmetic) {
    const auto vectors = [](AllegrexContext &ctx) {
        // The 100 in lane 3 exposes a wrong lane count. The triple average ignores it, (1 + 2 + 3)
        // / 3 = 2, and vhdp replaces the last S lane by 1, so the sum is 4 + 10 + 18 + 7 = 39.
        put(ctx, A, {1, 2, 3, 100});
        put(ctx, B, {4, 5, 6, 7});
    };
    run_cases({
        {"vocp",
         [](AllegrexContext &ctx) {
             // Each lane becomes 1 minus itself, so 0.25 gives 0.75 and -1 gives 2.
             put(ctx, A, {0.25f, 1, -1, 2});
         },
         [](auto &c) { c.execute_vfpu_vocp(D, A, 4); }, D, 4, floats({0.75f, 0, 2, -1})},
        {"vfad", vectors, [](auto &c) { c.execute_vfpu_horizontal(D, B, 4, false); }, D, 1, floats({22})},
        {"vavg", vectors, [](auto &c) { c.execute_vfpu_horizontal(D, B, 4, true); }, D, 1, floats({5.5f})},
        {"vavg triple", vectors, [](auto &c) { c.execute_vfpu_horizontal(D, A, 3, true); }, D, 1, floats({2})},
        {"vfad keeps -0",
         [](AllegrexContext &ctx) { put_bits(ctx, A, {0x80000000u}); },
         [](auto &c) { c.execute_vfpu_horizontal(D, A, 1, false); },
         D,
         1,
         {0x80000000u}},
        {"vhdp", vectors, [](auto &c) { c.execute_vfpu_vhdp(D, A, B, 4); }, D, 1, floats({39})},
        {"vhdp pair", vectors, [](auto &c) { c.execute_vfpu_vhdp(D, A, B, 2); }, D, 1, floats({9})},
        {"vcrsp", vectors, [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 3); }, D, 3, floats({-3, 6, -3})},
        {"vqmul i*j",
         [](AllegrexContext &ctx) {
             // Lanes 0 to 2 hold the i, j and k parts and lane 3 the real part. i * j is k, and
             // the swapped order in the next case must give -k, which fixes the operand order.
             put(ctx, A, {1, 0, 0, 0});
             put(ctx, B, {0, 1, 0, 0});
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 4); }, D, 4, floats({0, 0, 1, 0})},
        {"vqmul j*i",
         [](AllegrexContext &ctx) {
             put(ctx, A, {0, 1, 0, 0});
             put(ctx, B, {1, 0, 0, 0});
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 4); }, D, 4, floats({0, 0, -1, 0})},
        {"vqmul i*i",
         [](AllegrexContext &ctx) {
             put(ctx, A, {1, 0, 0, 0});
             put(ctx, B, {1, 0, 0, 0});
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 4); }, D, 4, floats({0, 0, 0, -1})},
        {"vqmul by identity",
         [](AllegrexContext &ctx) {
             put(ctx, A, {0, 0, 0, 1});
             put(ctx, B, {1, 2, 3, 4});
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 4); }, D, 4, floats({1, 2, 3, 4})},
        {"vqmul general",
         [](AllegrexContext &ctx) {
             // Lane 0 is 4*5 + 1*8 + 2*7 - 3*6 = 24, and the real lane is 4*8 - 1*5 - 2*6 - 3*7 =
             // -6.
             put(ctx, A, {1, 2, 3, 4});
             put(ctx, B, {5, 6, 7, 8});
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 4); }, D, 4, floats({24, 48, 48, -6})},
        {"vcrsp pair only consumes prefixes",
         [](AllegrexContext &ctx) {
             put(ctx, D, {9, 9});
             // A pair has no product defined, so D keeps its nines while the prefix is still
             // reset. This differs from lane counts 0 and 5, which leave the prefixes alone.
             ctx.vfpu_ctrl[0] = 0x1B;
         },
         [](auto &c) { c.execute_vfpu_cross_quat(D, A, B, 2); }, D, 2, floats({9, 9})},
    });
}

TEST(CpuVfpuOps, Compare3) {
    const auto vectors = [](AllegrexContext &ctx) {
        // The lanes are less, equal, greater and unordered. The NaN lane gives 0 for all three
        // kinds, so vsge is not simply the opposite of vslt.
        put_bits(ctx, A, {bits(1.0f), bits(2.0f), bits(3.0f), 0x7FC00000u});
        put(ctx, B, {2, 2, 2, 1});
    };
    run_cases({
        {"vscmp", vectors, [](auto &c) { c.execute_vfpu_compare3(D, A, B, 4, 5); }, D, 4, floats({-1, 0, 1, 0})},
        {"vsge", vectors, [](auto &c) { c.execute_vfpu_compare3(D, A, B, 4, 6); }, D, 4, floats({0, 1, 1, 0})},
        {"vslt", vectors, [](auto &c) { c.execute_vfpu_compare3(D, A, B, 4, 7); }, D, 4, floats({1, 0, 0, 0})},
    });
}

TEST(CpuVfpuOps, Vrot) {
    struct Case {
        std::uint32_t n, code;
        float angle;
        std::vector<float> expected;
    };
    // Angles count in quarter turns, so 2/3 is 60 degrees. The low two bits of the code name the
    // cosine lane, the next two the sine lane, and bit 4 negates the sine. 0x0E is thus cosine in
    // lane 2 and sine in lane 3, giving 0.5 and 0.8660254.
    const Case cases[] = {
        {2, 0x04, 0.0f, {1, 0}},        // cos lane 0, sin lane 1
        {2, 0x01, 1.0f, {1, 0}},        // sin lane 0, cos lane 1 (cos of a quarter turn is about 0)
        {4, 0x11, 1.0f, {-1, 0, 0, 0}}, // negated sine
        {4, 0x05, 1.0f, {1, 0, 1, 1}},  // equal lanes: sine everywhere but the cosine's lane
        {3, 0x0E, -1.0f, {0, 0, 0}},    // cosine in lane 2, sine in lane 3 (not written at 3 lanes)
        {4, 0x0E, 2.0f / 3.0f, {0, 0, 0.5f, 0.8660254f}},
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        put(ctx, 0x7F, {c.angle});
        // The sevens mark lanes that must not be written when n is below 4.
        put(ctx, D, {7, 7, 7, 7});
        ctx.execute_vfpu_vrot(D, 0x7F, c.n, c.code);
        float out[4]{};
        ctx.read_vfpu_vector(out, D, 4);
        // A tolerance is needed because the cosine of a quarter turn need not come out as exactly
        // 0.
        for (std::uint32_t k = 0; k < c.n; ++k)
            EXPECT_NEAR(out[k], c.expected[k], 1e-6f) << "code " << c.code << " lane " << k;
        for (std::uint32_t k = c.n; k < 4; ++k) EXPECT_EQ(out[k], 7.0f);
        EXPECT_TRUE(prefixes_neutral(ctx));
    }
}

// Every whole operation leaves the context untouched, prefixes included, at lane counts 0 and 5.
TEST(CpuVfpuOps, BadLaneCountsDoNothing) {
    // Each entry passes the lane count through and fixes the other arguments to valid values, so
    // the count is the only reason to refuse.
    const std::vector<std::pair<const char *, std::function<void(AllegrexContext &, std::uint32_t)>>> ops = {
        {"vx2i", [](auto &c, auto n) { c.execute_vfpu_vx2i(2, 0, n, 0); }},
        {"vscl", [](auto &c, auto n) { c.execute_vfpu_vscl(2, 0, 1, n); }},
        {"vdot", [](auto &c, auto n) { c.execute_vfpu_vdot(2, 0, 1, n); }},
        {"vminmax", [](auto &c, auto n) { c.execute_vfpu_vminmax(2, 0, 1, n, true); }},
        {"vcmp", [](auto &c, auto n) { c.execute_vfpu_vcmp(0, 1, n, 4); }},
        {"vcmov", [](auto &c, auto n) { c.execute_vfpu_vcmov(2, 0, n, 0, false); }},
        {"vh2f", [](auto &c, auto n) { c.execute_vfpu_vh2f(2, 0, n); }},
        {"vf2h", [](auto &c, auto n) { c.execute_vfpu_vf2h(2, 0, n); }},
        {"vmmov", [](auto &c, auto n) { c.execute_vfpu_vmmov(4, 0, n); }},
        {"vocp", [](auto &c, auto n) { c.execute_vfpu_vocp(2, 0, n); }},
        {"matrix init", [](auto &c, auto n) { c.execute_vfpu_matrix_init(4, n, 3); }},
        {"horizontal", [](auto &c, auto n) { c.execute_vfpu_horizontal(2, 0, n, true); }},
        {"vrot", [](auto &c, auto n) { c.execute_vfpu_vrot(2, 0, n, 1); }},
        {"vhdp", [](auto &c, auto n) { c.execute_vfpu_vhdp(2, 0, 1, n); }},
        {"vmscl", [](auto &c, auto n) { c.execute_vfpu_vmscl(4, 0, 1, n); }},
        {"cross quat", [](auto &c, auto n) { c.execute_vfpu_cross_quat(2, 0, 1, n); }},
        {"compare3", [](auto &c, auto n) { c.execute_vfpu_compare3(2, 0, 1, n, 5); }},
    };
    for (const auto &[name, op] : ops)
        for (const std::uint32_t n : {0u, 5u, 0xFFFFFFFFu}) {
            // The count doubles as the seed. Seed 0 is even and gives live prefix words, so a
            // refused operation that still consumed them would be caught; the two odd seeds start
            // neutral.
            AllegrexContext ctx = cpu_test::random_context(n);
            const AllegrexContext before = ctx;
            op(ctx, n);
            EXPECT_TRUE(cpu_test::same_bits(ctx, before)) << name << " n " << n;
        }
}

// Ties vfpu_vector_lane_index to the storage order of the prefixed write for all 128 registers and
// four lane counts.
TEST(CpuVfpuOps, VfpuLaneIndexGuidesMaskedWrites) {
    // The masked-lane store that generated vf2i code makes by hand must land
    // where the prefixed write would.
    for (std::uint32_t reg = 0; reg < 128; ++reg)
        for (std::uint32_t n = 1; n <= 4; ++n) {
            AllegrexContext a = cpu_test::neutral_context(), b = a;
            const float in[4]{1, 2, 3, 4};
            // Bits 8 to 11 mask lanes 0 to 3. With four lanes only 1 and 3 are stored, and with
            // one lane nothing is, leaving just the prefix reset to compare.
            a.vfpu_ctrl[2] = b.vfpu_ctrl[2] = 0x500; // lanes 0 and 2 masked
            a.write_vfpu_vector_with_destination_prefix(in, reg, n);
            for (std::uint32_t k = 0; k < n; ++k)
                if (((0x500u >> (8 + k)) & 1u) == 0u)
                    b.vfpu[AllegrexContext::vfpu_vector_lane_index(reg, n, k)] = in[k];
            // The prefixed write resets the prefixes itself, but a store by hand does not, so
            // without this call the contexts would differ in the mask word.
            b.eat_vfpu_prefixes();
            ASSERT_TRUE(cpu_test::same_bits(a, b)) << reg << "/" << n;
        }
}

} // namespace
