// The compile-time twins of the scalar, FPU and whole VFPU operations. Every
// combination of the small literals (lane count, condition, selector, mode)
// is run; register numbers are swept one position at a time.
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using cpu_test::check_twin;
using cpu_test::for_each_value;
using cpu_test::lane_counts;
using cpu_test::upto;
using strata::AllegrexContext;

// Register numbers run to 255 here, twice the 128 of the other sweeps, so numbers with bit 7 set
// are compared as well.
TEST(CpuTwins, ScalarBits) {
    int failures = 0;
    for_each_value(upto<256>{}, [&](auto r) {
        // The value is taken from the argument's type, so the lambdas below capture nothing and
        // still convert to the plain function pointers of TwinOp.
        constexpr std::uint32_t R = decltype(r)::value;
        // check_twin compares only the context and the buffer, so the getter's result has to be
        // stored in v[0] to count. Each key runs six states, and their seeds alternate between odd
        // and even, so three start with neutral prefixes and three with live ones.
        failures += check_twin(
            "vfpu_scalar_bits", R,
            [](AllegrexContext &c, float *v) { v[0] = std::bit_cast<float>(c.vfpu_scalar_bits(R)); },
            [](AllegrexContext &c, float *v) { v[0] = std::bit_cast<float>(c.vfpu_scalar_bits_ct<R>()); });
        // The setter takes its input from the random junk in v[3], the same in both buffers, and a
        // wrong target register shows up as a difference between the contexts.
        failures += check_twin(
            "set_vfpu_scalar_bits", R,
            [](AllegrexContext &c, float *v) { c.set_vfpu_scalar_bits(R, std::bit_cast<std::uint32_t>(v[3])); },
            [](AllegrexContext &c, float *v) { c.set_vfpu_scalar_bits_ct<R>(std::bit_cast<std::uint32_t>(v[3])); });
    });
    // check_twin has by now named each failing operation and key; this sum counts the states that
    // differed, up to six per call.
    EXPECT_EQ(failures, 0);
}

// Mode has to be a template argument because the twin takes it as a literal, while the runtime
// form gets the same number as its last argument. The context is zero except for fcr31, so a
// mismatch depends only on the three printed values.
template <std::uint32_t Mode>
void expect_float_to_word_twin(float value, std::uint32_t fcr31) {
    AllegrexContext ctx{};
    ctx.fcr31 = fcr31;
    EXPECT_EQ(ctx.fpu_float_to_word_ct<Mode>(value), ctx.fpu_float_to_word(value, Mode))
        << value << " mode " << Mode << " fcr31 " << fcr31;
}

// The inputs cover ties (0.5, 1.5, 2.5), both zeros, the largest float below 2^31 (2147483520),
// the exact lower limit -2^31, values far out of range, infinities, NaNs and the smallest
// subnormal.
TEST(CpuTwins, FloatToWord) {
    const float values[] = {0.0f,
                            -0.0f,
                            0.5f,
                            -0.5f,
                            1.5f,
                            2.5f,
                            -2.5f,
                            3.49999f,
                            1e10f,
                            -1e10f,
                            2147483520.0f,
                            -2147483648.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::bit_cast<float>(0xFF800001u),
                            std::numeric_limits<float>::denorm_min()};
    // The loop covers the low two bits of fcr31, which hold the rounding mode on MIPS. With 17
    // values, 4 settings and 4 modes this makes 272 comparisons.
    for (const float value : values)
        for (std::uint32_t fcr31 = 0; fcr31 < 4; ++fcr31) {
            expect_float_to_word_twin<0>(value, fcr31);
            expect_float_to_word_twin<1>(value, fcr31);
            expect_float_to_word_twin<2>(value, fcr31);
            expect_float_to_word_twin<3>(value, fcr31);
        }
}

// The first half fixes the registers and crosses the lane counts with the conditions or selectors;
// the second half fixes nothing but the other register.
TEST(CpuTwins, VcmpAndVcmov) {
    int failures = 0;
    for_each_value(lane_counts{}, [&](auto n) {
        for_each_value(upto<16>{}, [&](auto condition) {
            constexpr std::uint32_t N = decltype(n)::value, C = decltype(condition)::value;
            failures += check_twin(
                "execute_vfpu_vcmp", N * 16 + C,
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp(0x25, 0x7E, N, C); },
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp_ct<0x25, 0x7E, N, C>(); });
        });
        for_each_value(upto<8>{}, [&](auto selector) {
            constexpr std::uint32_t N = decltype(n)::value, S = decltype(selector)::value;
            // Source and destination are both 0x61 here, so the twin must also agree when the two
            // overlap completely.
            failures += check_twin(
                "execute_vfpu_vcmov", N * 16 + S,
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov(0x61, 0x61, N, S, false); },
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov_ct<0x61, 0x61, N, S, false>(); });
            // Adding 8 keeps these keys apart from the ones above: for N = 2 and S = 3 the two
            // calls use 43 and 35, and so start from different states.
            failures += check_twin(
                "execute_vfpu_vcmov", N * 16 + S + 8,
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov(0x02, 0x00, N, S, true); },
                [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov_ct<0x02, 0x00, N, S, true>(); });
        });
    });
    // Register sweeps; the lane count and condition vary with the register.
    for_each_value(upto<128>{}, [&](auto r) {
        // N and C are both derived from R, so R = 23 gives 4 lanes and condition 7. Only 16 pairs
        // occur, which is enough because the loops above cross them fully.
        constexpr std::uint32_t R = decltype(r)::value, N = R % 4 + 1, C = R % 16;
        failures += check_twin(
            "execute_vfpu_vcmp vs", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp(R, 0x33, N, C); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp_ct<R, 0x33, N, C>(); });
        failures += check_twin(
            "execute_vfpu_vcmp vt", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp(0x4A, R, N, C); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vcmp_ct<0x4A, R, N, C>(); });
        // C % 8 keeps the selector within the 0 to 7 range covered above.
        failures += check_twin(
            "execute_vfpu_vcmov vd", R,
            [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov(R, 0x05, N, C % 8, false); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov_ct<R, 0x05, N, C % 8, false>(); });
        failures += check_twin(
            "execute_vfpu_vcmov vs", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov(0x22, R, N, 6, true); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vcmov_ct<0x22, R, N, 6, true>(); });
    });
    EXPECT_EQ(failures, 0);
}

// All six sweeps use R itself as the key, so for a given register they start from the same six
// states.
TEST(CpuTwins, VdotAndVscl) {
    int failures = 0;
    for_each_value(upto<128>{}, [&](auto r) {
        constexpr std::uint32_t R = decltype(r)::value, N = R % 4 + 1;
        // The sweep passes through the fixed registers: at R = 0x10 the destination is also the
        // first source, and at R = 0x31 it is also the second. A twin that writes before it has
        // read everything would differ there.
        failures += check_twin(
            "execute_vfpu_vdot vd", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vdot(R, 0x10, 0x31, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vdot_ct<R, 0x10, 0x31, N>(); });
        failures += check_twin(
            "execute_vfpu_vdot vs", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vdot(0x10, R, 0x31, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vdot_ct<0x10, R, 0x31, N>(); });
        failures += check_twin(
            "execute_vfpu_vdot vt", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vdot(0x10, 0x31, R, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vdot_ct<0x10, 0x31, R, N>(); });
        failures += check_twin(
            "execute_vfpu_vscl vd", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vscl(R, 0x10, 0x31, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vscl_ct<R, 0x10, 0x31, N>(); });
        failures += check_twin(
            "execute_vfpu_vscl vs", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vscl(0x10, R, 0x31, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vscl_ct<0x10, R, 0x31, N>(); });
        failures += check_twin(
            "execute_vfpu_vscl vt", R, [](AllegrexContext &c, float *) { c.execute_vfpu_vscl(0x10, 0x31, R, N); },
            [](AllegrexContext &c, float *) { c.execute_vfpu_vscl_ct<0x10, 0x31, R, N>(); });
    });
    EXPECT_EQ(failures, 0);
}

} // namespace
