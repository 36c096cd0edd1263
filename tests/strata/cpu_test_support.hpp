#pragma once

#include "strata/allegrex_context.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace cpu_test {

inline float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A context with neutral prefixes and every other field zero.
inline strata::AllegrexContext neutral_context() {
    strata::AllegrexContext ctx{};
    ctx.eat_vfpu_prefixes();
    return ctx;
}

// A reproducible context full of awkward values: NaNs with payloads, signed
// zeros, infinities, subnormals, ordinary numbers, and live prefix words.
inline strata::AllegrexContext random_context(std::uint32_t seed) {
    static constexpr std::uint32_t kSpecial[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u,
                                                 0x7FC00000u, 0xFFC12345u, 0x7F800001u, 0x00000001u,
                                                 0x3F800000u, 0xBF800000u, 0x3F000000u, 0x40490FDBu};
    std::mt19937 rng(seed);
    strata::AllegrexContext ctx{};
    const auto value = [&] {
        const std::uint32_t pick = rng() % 3u;
        if (pick == 0u) return kSpecial[rng() % std::size(kSpecial)];
        if (pick == 1u) return bits(static_cast<float>(static_cast<std::int32_t>(rng() % 2001u) - 1000) / 8.0f);
        return static_cast<std::uint32_t>(rng());
    };
    for (auto &g : ctx.gpr) g = static_cast<std::uint32_t>(rng());
    ctx.gpr[0] = 0;
    for (auto &r : ctx.fpr) r = f(value());
    for (auto &v : ctx.vfpu) v = f(value());
    for (auto &c : ctx.vfpu_ctrl) c = static_cast<std::uint32_t>(rng());
    ctx.fcr31 = static_cast<std::uint32_t>(rng()) & 0x0181FFFFu;
    // Half the states keep neutral prefixes, which take their own fast path.
    if ((seed & 1u) != 0u) {
        ctx.eat_vfpu_prefixes();
    } else {
        ctx.vfpu_ctrl[0] &= 0x000FFFFFu;
        ctx.vfpu_ctrl[1] &= 0x000FFFFFu;
        ctx.vfpu_ctrl[2] &= 0x00000FFFu;
    }
    return ctx;
}

inline bool same_bits(const strata::AllegrexContext &a, const strata::AllegrexContext &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Calls f(std::integral_constant<std::uint32_t, V>{}) for each V in the sequence.
template <std::uint32_t... Vs, typename F>
void for_each_value(std::integer_sequence<std::uint32_t, Vs...>, F &&fn) {
    (fn(std::integral_constant<std::uint32_t, Vs>{}), ...);
}

template <std::uint32_t N>
using upto = std::make_integer_sequence<std::uint32_t, N>;
using lane_counts = std::integer_sequence<std::uint32_t, 1u, 2u, 3u, 4u>;

// Runs `run` and `twin` on identical copies of several awkward states (a
// 16-float buffer included, pre-filled with junk) and reports any bit that
// differs. Plain function pointers keep the thousands of instantiations cheap.
using TwinOp = void (*)(strata::AllegrexContext &, float *);

inline int check_twin(const char *name, std::uint32_t key, TwinOp run, TwinOp twin) {
    int failures = 0;
    for (std::uint32_t state = 0; state < 6; ++state) {
        strata::AllegrexContext a = random_context(key * 31u + state * 7919u + 1u);
        strata::AllegrexContext b = a;
        float buffer_a[16];
        std::mt19937 rng(key + state);
        for (float &x : buffer_a) x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        float buffer_b[16];
        std::memcpy(buffer_b, buffer_a, sizeof buffer_a);
        run(a, buffer_a);
        twin(b, buffer_b);
        if (!same_bits(a, b) || std::memcmp(buffer_a, buffer_b, sizeof buffer_a) != 0) ++failures;
    }
    if (failures != 0) ADD_FAILURE() << name << " differs from its twin for literals key " << key;
    return failures;
}

} // namespace cpu_test
