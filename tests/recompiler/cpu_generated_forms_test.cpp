// Statement forms that generated units contain, taken from the emitter in the
// plain form and as the lowering passes rewrite them (generated_forms_gen):
// both must compile against the context and leave identical state.
#include "tests/recompiler/generated_forms.hpp"
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace {

[[gnu::noinline]] std::string diff(const strata::AllegrexContext &x, const strata::AllegrexContext &y) {
    std::string out;
    const auto *a = reinterpret_cast<const std::uint32_t *>(&x);
    const auto *b = reinterpret_cast<const std::uint32_t *>(&y);
    char line[64];
    for (int i = 0; i < 212; ++i)
        if (a[i] != b[i]) {
            snprintf(line, sizeof line, " word %d: %08X vs %08X", i, a[i], b[i]);
            out += line;
        }
    return out;
}

// The message a form stops with, empty when it runs through.
std::string run_form(GeneratedFormFunction form, strata::AllegrexContext &ctx) {
    try {
        form(ctx);
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

TEST(CpuGeneratedForms, PlainAndLoweredFormsAgree) {
    ASSERT_GT(kGeneratedFormCount, 50u); // the generator found the context forms
    for (std::size_t f = 0; f < kGeneratedFormCount; ++f) {
        const GeneratedForm &form = kGeneratedForms[f];
        for (std::uint32_t seed = 0; seed < 200; ++seed) {
            // The emitted arithmetic itself (vadd, mul.s) may take either NaN
            // payload when both operands are NaN, depending on how the compiler
            // orders a commutative operation, so the states here carry no NaNs.
            strata::AllegrexContext plain = cpu_test::random_context(seed);
            for (float &x : plain.fpr) x = std::isnan(x) ? 1.5f : x;
            for (float &x : plain.vfpu) x = std::isnan(x) ? -0.75f : x;
            strata::AllegrexContext lowered = plain;
            const std::string plain_stop = run_form(form.plain, plain);
            const std::string lowered_stop = run_form(form.lowered, lowered);
            ASSERT_EQ(plain_stop, lowered_stop) << form.name << " seed " << seed;
            ASSERT_TRUE(cpu_test::same_bits(plain, lowered)) << form.name << " seed " << seed << diff(plain, lowered);
        }
    }
}

TEST(CpuGeneratedForms, Vf2iBlockRoundsHalvesToEvenAndHonoursTheMask) {
    strata::AllegrexContext ctx = cpu_test::neutral_context();
    const float in[4]{1.25f, 1.75f, -1.25f, 2.0e9f}; // doubled: 2.5, 3.5, -2.5, past the int32 range
    ctx.write_vfpu_vector(in, 12u, 4u);
    ctx.vfpu_ctrl[2] = 0x200; // lane 1 masked
    kVf2inQuadScale1(ctx);
    float out[4]{};
    ctx.read_vfpu_vector(out, 12u, 4u);
    EXPECT_EQ(cpu_test::bits(out[0]), 2u);
    EXPECT_EQ(out[1], 1.75f);
    EXPECT_EQ(cpu_test::bits(out[2]), 0xFFFFFFFEu);
    EXPECT_EQ(cpu_test::bits(out[3]), 0x7FFFFFFFu);
    EXPECT_EQ(ctx.vfpu_ctrl[2], 0u);
}

} // namespace
