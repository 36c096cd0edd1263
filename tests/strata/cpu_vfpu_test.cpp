/*
 * Checks how AllegrexContext maps VFPU register numbers onto its flat float storage, and how the
 * prefix words in vfpu_ctrl change reads and writes. Where NaN payloads or signed zeros matter,
 * values are compared as raw bits, since a float comparison would hide the difference.
 * vector_storage derives the mapping from real writes, and the lane index function is then held
 * against that result. Source prefixes are applied to a bare buffer first and then through a
 * register read; a prefixed write must also put the three prefix words back to neutral.
 */
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using cpu_test::bits;
using cpu_test::f;
using strata::AllegrexContext;

// Storage indexes a register covers, found by writing markers through the mapping.
std::vector<std::uint32_t> vector_storage(std::uint32_t reg, std::uint32_t n) {
    AllegrexContext ctx{};
    float markers[4]{};
    // Lane k carries the raw bits k + 1, so a zero word in storage means untouched. These patterns
    // are denormal floats, so the write must copy bits without flushing them to zero.
    for (std::uint32_t k = 0; k < 4; ++k) markers[k] = f(k + 1u);
    ctx.write_vfpu_vector(markers, reg, n);
    // 999 lies outside the storage range 0 to 127, so a lane that was not stored shows up as a
    // mismatch.
    std::vector<std::uint32_t> where(n, 999u);
    for (std::uint32_t i = 0; i < 128; ++i)
        if (const std::uint32_t mark = bits(ctx.vfpu[i]); mark != 0u) where[mark - 1u] = i;
    return where;
}

TEST(CpuVfpuRegisters, ScalarVectorAndMatrixAddressing) {
    // The index is matrix * 16 + column * 4 + row. For 0x25 the matrix (bits 2 to 4), the column
    // (bits 0 and 1) and the row (bits 5 and 6) are all 1, giving 16 + 4 + 1 = 21.
    EXPECT_EQ(AllegrexContext::vfpu_scalar_index(0x25), 21u);
    EXPECT_EQ(AllegrexContext::vfpu_scalar_index(0x7F), 127u);
    struct VectorCase {
        std::uint32_t reg, n;
        std::vector<std::uint32_t> storage;
    };
    // Beyond one lane, bit 5 turns a column into a row, so the step between lanes grows from 1 to
    // 4. Bit 6 moves the start by one for triples and by two for pairs: 0x61 with two lanes is row
    // 1 from column 2, so 2 * 4 + 1 = 9, then 13.
    const VectorCase vectors[] = {
        {0x25, 1, {21}},
        {0xA5, 1, {21}}, // scalars mask the number with 0x7F
        {0x20, 4, {0, 4, 8, 12}},
        {0x40, 3, {1, 2, 3}},
        {0x00, 4, {0, 1, 2, 3}},
        {0x41, 2, {6, 7}},
        {0x61, 2, {9, 13}},
        {0x7F, 3, {119, 123, 127}},
        {0x3E, 4, {114, 118, 122, 126}},
    };
    for (const VectorCase &c : vectors) EXPECT_EQ(vector_storage(c.reg, c.n), c.storage) << c.reg << "/" << c.n;

    struct MatrixCase {
        std::uint32_t reg, n, row, column, storage;
    };
    // Bit 5 swaps the two axes: row 1, column 2 is 1 * 4 + 2 = 6 under 0x00 but 2 * 4 + 1 = 9
    // under 0x20. The last case starts at column 3 of matrix 7, and its second row wraps round to
    // column 0, which is index 112.
    const MatrixCase matrices[] = {
        {0x00, 4, 1, 2, 6},
        {0x20, 4, 1, 2, 9},
        {0x41, 2, 0, 0, 6},
        {0x41, 2, 1, 1, 11},
        {0x45, 3, 0, 0, 21},
        {0x45, 3, 2, 2, 31},
        {0x65, 3, 0, 1, 16 + 2 * 4 + 1},
        {0x25, 1, 0, 0, 21},
        {0x1F, 2, 1, 0, 112 + 0 * 4 + 0},
    };
    for (const MatrixCase &c : matrices) {
        EXPECT_EQ(AllegrexContext::vfpu_matrix_element_index(c.reg, c.n, c.row, c.column), c.storage)
            << c.reg << "/" << c.n << " (" << c.row << "," << c.column << ")";
        AllegrexContext ctx{};
        // One marked storage word must surface at row * 4 + column of the buffer, which ties the
        // index function to the real matrix read.
        ctx.vfpu[c.storage] = f(0x12345u);
        float m[16]{};
        ctx.read_vfpu_matrix(m, c.reg, c.n);
        EXPECT_EQ(bits(m[c.row * 4 + c.column]), 0x12345u);
    }
}

TEST(CpuVfpuRegisters, LaneIndexIsTheWriteMapping) {
    // All 256 numbers are tried, including those with bit 7 set and those whose lanes wrap, for
    // each of the four widths.
    for (std::uint32_t reg = 0; reg < 256; ++reg)
        for (std::uint32_t n = 1; n <= 4; ++n) {
            const auto storage = vector_storage(reg, n);
            for (std::uint32_t k = 0; k < n; ++k)
                ASSERT_EQ(AllegrexContext::vfpu_vector_lane_index(reg, n, k), storage[k])
                    << reg << "/" << n << " lane " << k;
        }
}

TEST(CpuVfpuRegisters, CopiesKeepRawBitsAndMatrixBufferOutsideIsKept) {
    AllegrexContext ctx = cpu_test::neutral_context();
    // Signalling and quiet NaNs, negative zero and the smallest denormal would each be altered by
    // arithmetic or flushing, so they prove a plain bit copy.
    const float in[4]{f(0x7F800001u), f(0xFFC12345u), f(0x80000000u), f(0x00000001u)};
    ctx.write_vfpu_vector(in, 0x35, 4);
    float out[4]{};
    ctx.read_vfpu_vector(out, 0x35, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bits(out[k]), bits(in[k]));

    float m[16];
    for (auto &x : m) x = f(0xAAAAAAAAu);
    // A 2x2 read fills buffer elements 0, 1, 4 and 5, because rows stay four floats apart whatever
    // the size. The rest must keep the filler.
    ctx.read_vfpu_matrix(m, 0x08, 2);
    for (std::uint32_t i = 0; i < 16; ++i) {
        if (i != 0 && i != 1 && i != 4 && i != 5) {
            EXPECT_EQ(bits(m[i]), 0xAAAAAAAAu) << i;
        }
    }
    m[0] = f(0x7F800002u);
    // Register 0x08 is matrix 2, so the block covers storage 32, 33, 36 and 37.
    ctx.write_vfpu_matrix(m, 0x08, 2);
    EXPECT_EQ(bits(ctx.vfpu[32]), 0x7F800002u);
    EXPECT_EQ(bits(ctx.vfpu[34]), 0u); // outside the 2x2 block
}

TEST(CpuVfpuRegisters, ScalarBitsCoverControlWordsAndIgnoreTheRest) {
    AllegrexContext ctx = cpu_test::random_context(11);
    ctx.set_vfpu_scalar_bits(0x25, 0x7F800001u);
    EXPECT_EQ(bits(ctx.vfpu[21]), 0x7F800001u);
    EXPECT_EQ(ctx.vfpu_scalar_bits(0x25), 0x7F800001u);
    // Numbers 128 to 143 reach the sixteen control words: 131 is word 3 and 143 is word 15. From
    // 144 up, reads give 0 and writes change nothing.
    ctx.set_vfpu_scalar_bits(131, 0x3Fu);
    EXPECT_EQ(ctx.vfpu_ctrl[3], 0x3Fu);
    EXPECT_EQ(ctx.vfpu_scalar_bits(143), ctx.vfpu_ctrl[15]);
    const AllegrexContext before = ctx;
    for (const std::uint32_t number : {144u, 145u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ctx.vfpu_scalar_bits(number), 0u);
        ctx.set_vfpu_scalar_bits(number, 0x1234u);
    }
    EXPECT_TRUE(cpu_test::same_bits(ctx, before));
}

// The word goes into prefix register which and is applied to n lanes of in; out holds the raw bits
// expected in all four buffer elements.
struct SourcePrefixCase {
    const char *what;
    std::uint32_t word, n, which;
    std::array<std::uint32_t, 4> in, out;
};

TEST(CpuVfpuPrefixes, SourcePrefixTable) {
    constexpr std::uint32_t one = 0x3F800000u, two = 0x40000000u, three = 0x40400000u, four = 0x40800000u;
    constexpr std::uint32_t m_two = 0xC0000000u, nan = 0xFFC12345u;
    const std::array<std::uint32_t, 4> v{one, m_two, three, four};
    // Each lane has two select bits from bit 0, an absolute bit from bit 8, a constant bit from
    // bit 12 and a negate bit from bit 16. In 0x11E7 lane 0 selects 3 with constant and absolute
    // set, so it takes constant 3 + 4 = 7, which is 1/6. Selecting a lane at or beyond n yields 0,
    // as with 0xE7 on two lanes.
    const SourcePrefixCase cases[] = {
        {"neutral", 0xE4, 4, 0, {nan, 0x7F800001u, 1, 2}, {nan, 0x7F800001u, 1, 2}},
        {"const 1/6", 0x11E7, 4, 0, v, {0x3E2AAAABu, m_two, three, four}},
        {"const -1/6", 0x111E7, 4, 0, v, {0xBE2AAAABu, m_two, three, four}},
        {"const table", 0xF0E4, 4, 0, v, {0x00000000u, 0x3F800000u, 0x40000000u, 0x3F000000u}},
        {"const abs table", 0xFFE4, 4, 0, v, {0x40400000u, 0x3EAAAAABu, 0x3E800000u, 0x3E2AAAABu}},
        {"lane 3 of 2 lanes", 0xE7, 2, 0, v, {0, m_two, three, four}},
        {"reverse", 0x1B, 4, 1, v, {four, three, m_two, one}},
        {"abs and negate",
         0xE4 | (1u << 9) | (1u << 16) | (1u << 19),
         4,
         0,
         {one, m_two, three, nan},
         {0xBF800000u, two, three, 0x7FC12345u}},
        {"abs of swizzled", 0x100 | 1u, 2, 0, {one, m_two, 0, 0}, {two, one, 0, 0}},
        {"only n lanes", 0x1B, 2, 0, v, {0, 0, three, four}},
        {"which 2 does nothing", 0x1B, 4, 2, v, v},
        {"n 0 does nothing", 0x1B, 0, 0, v, v},
    };
    for (const SourcePrefixCase &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        // For which 2 the word is parked in prefix 0 as well, so falling back to that prefix would
        // also be noticed.
        ctx.vfpu_ctrl[c.which < 2 ? c.which : 0] = c.word;
        ctx.vfpu_ctrl[2] = c.word; // a prefix number of 2 must not reach D
        float buffer[4];
        for (int k = 0; k < 4; ++k) buffer[k] = f(c.in[k]);
        ctx.apply_vfpu_source_prefix(buffer, c.n, c.which);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(bits(buffer[k]), c.out[k]) << c.what << " lane " << k;
    }
}

TEST(CpuVfpuPrefixes, ReadWithSourcePrefixUsesTheChosenWord) {
    AllegrexContext ctx = cpu_test::neutral_context();
    for (std::uint32_t k = 0; k < 4; ++k) ctx.vfpu[k] = static_cast<float>(k + 1);
    // 0x1B selects lanes 3, 2, 1, 0, so storage 1, 2, 3, 4 reads back reversed through prefix 1,
    // while prefix 0 stays neutral.
    ctx.vfpu_ctrl[1] = 0x1B;
    float out[4]{};
    ctx.read_vfpu_vector_with_source_prefix(out, 0x00, 4, 1);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[3], 1.0f);
    ctx.read_vfpu_vector_with_source_prefix(out, 0x00, 4, 0);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(CpuVfpuPrefixes, DestinationSaturationMaskAndReset) {
    struct Case {
        std::uint32_t saturation;
        std::uint32_t in, out;
    };
    // Mode 1 clamps to 0..1 and turns NaN and negative zero into plain zero. Mode 3 clamps to
    // -1..1, turns NaN into -1 and keeps negative zero. Modes 0 and 2 pass the bits through.
    const Case cases[] = {
        {1, bits(1.5f), bits(1.0f)},   {1, bits(-0.25f), 0u},         {1, 0x80000000u, 0u},
        {1, 0x7FC00000u, 0u},          {1, 0xFFC00000u, 0u},          {1, bits(0.5f), bits(0.5f)},
        {3, bits(-2.0f), bits(-1.0f)}, {3, 0x7FC00000u, bits(-1.0f)}, {3, bits(1.25f), bits(1.0f)},
        {3, 0x80000000u, 0x80000000u}, {2, 0x7F800001u, 0x7F800001u}, {0, bits(5.0f), bits(5.0f)},
    };
    for (const Case &c : cases) {
        AllegrexContext ctx = cpu_test::neutral_context();
        ctx.vfpu_ctrl[2] = c.saturation << 2; // lane 1
        // Lane 0 holds 5.0 with mode 0, so a clamp leaking from lane 1 would change it.
        const float in[2]{f(0x40A00000u), f(c.in)};
        ctx.write_vfpu_vector_with_destination_prefix(in, 0x00, 2);
        EXPECT_EQ(bits(ctx.vfpu[0]), 0x40A00000u);
        EXPECT_EQ(bits(ctx.vfpu[1]), c.out) << "saturation " << c.saturation << " of " << std::hex << c.in;
    }

    AllegrexContext ctx = cpu_test::neutral_context();
    for (auto &x : ctx.vfpu) x = f(0xBBBBBBBBu);
    ctx.vfpu_ctrl[0] = 0x1B;
    ctx.vfpu_ctrl[1] = 0x55;
    ctx.vfpu_ctrl[2] = 0x0A00; // mask lanes 1 and 3
    const float in[4]{1.0f, 2.0f, 3.0f, 4.0f};
    ctx.write_vfpu_vector_with_destination_prefix(in, 0x20, 4); // transposed: storage 0, 4, 8, 12
    EXPECT_EQ(ctx.vfpu[0], 1.0f);
    EXPECT_EQ(bits(ctx.vfpu[4]), 0xBBBBBBBBu);
    EXPECT_EQ(ctx.vfpu[8], 3.0f);
    EXPECT_EQ(bits(ctx.vfpu[12]), 0xBBBBBBBBu);
    // The write consumes all three words: both source prefixes return to 0xE4, the identity
    // selection, and the destination prefix to 0.
    EXPECT_EQ(ctx.vfpu_ctrl[0], 0xE4u);
    EXPECT_EQ(ctx.vfpu_ctrl[1], 0xE4u);
    EXPECT_EQ(ctx.vfpu_ctrl[2], 0u);

    // A single lane goes to the scalar of the masked register number.
    ctx.vfpu_ctrl[2] = 0;
    const float one[1]{7.0f};
    // 0xA5 & 0x7F is 0x25, hence storage 21.
    ctx.write_vfpu_vector_with_destination_prefix(one, 0xA5, 1);
    EXPECT_EQ(ctx.vfpu[21], 7.0f);
}

} // namespace
