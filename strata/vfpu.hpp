#pragma once

// Inline VFPU members of strata::AllegrexContext: register addressing,
// prefixes and the operations that generated code may call with literal
// arguments through their `_ct` twins. Included by strata/allegrex_context.hpp.

#include "strata/allegrex_context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace strata {

// Constants a source prefix lane can select, indexed by absolute bit * 4 + swizzle.
inline constexpr std::array<std::uint32_t, 8> kVfpuPrefixConstantBits{
    0x00000000u, 0x3F800000u, 0x40000000u, 0x3F000000u, 0x40400000u, 0x3EAAAAABu, 0x3E800000u, 0x3E2AAAABu};

// ---- register addressing ------------------------------------------------------

constexpr std::uint32_t AllegrexContext::vfpu_scalar_index(std::uint32_t reg) {
    const std::uint32_t m = (reg >> 2) & 7u;
    const std::uint32_t a = reg & 3u;
    const std::uint32_t b = (reg >> 5) & 3u;
    return m * 16u + a * 4u + b;
}

constexpr std::uint32_t AllegrexContext::vfpu_vector_lane_index(std::uint32_t reg, std::uint32_t n,
                                                                std::uint32_t lane) {
    if (n <= 1u) return vfpu_scalar_index(reg & 0x7Fu);
    const std::uint32_t m = (reg >> 2) & 7u;
    const std::uint32_t a = reg & 3u;
    const bool transposed = ((reg >> 5) & 1u) != 0u;
    const std::uint32_t offset = n == 3u ? (reg >> 6) & 1u : (reg >> 5) & 2u;
    const std::uint32_t k = (offset + lane) & 3u;
    return m * 16u + (transposed ? k * 4u + a : a * 4u + k);
}

constexpr std::uint32_t AllegrexContext::vfpu_matrix_element_index(std::uint32_t reg, std::uint32_t n,
                                                                   std::uint32_t row, std::uint32_t column) {
    const std::uint32_t m = (reg >> 2) & 7u;
    const std::uint32_t a = reg & 3u;
    bool transposed = ((reg >> 5) & 1u) != 0u;
    std::uint32_t offset = 0u;
    if (n == 1u) {
        offset = (reg >> 5) & 3u;
        transposed = false;
    } else if (n == 2u || n == 4u) {
        offset = (reg >> 5) & 2u;
    } else if (n == 3u) {
        offset = (reg >> 6) & 1u;
    }
    const std::uint32_t i = (a + row) & 3u;
    const std::uint32_t j = (offset + column) & 3u;
    return m * 16u + (transposed ? j * 4u + i : i * 4u + j);
}

inline void AllegrexContext::read_vfpu_vector(float *out, std::uint32_t reg, std::uint32_t n) const {
    if (n == 0u || n > 4u) return;
    for (std::uint32_t k = 0; k < n; ++k) out[k] = vfpu[vfpu_vector_lane_index(reg, n, k)];
}

inline void AllegrexContext::write_vfpu_vector(const float *in, std::uint32_t reg, std::uint32_t n) {
    if (n == 0u || n > 4u) return;
    for (std::uint32_t k = 0; k < n; ++k) vfpu[vfpu_vector_lane_index(reg, n, k)] = in[k];
}

inline void AllegrexContext::read_vfpu_matrix(float *out, std::uint32_t reg, std::uint32_t n) const {
    if (n == 0u || n > 4u) return;
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j) out[i * 4u + j] = vfpu[vfpu_matrix_element_index(reg, n, i, j)];
}

inline void AllegrexContext::write_vfpu_matrix(const float *in, std::uint32_t reg, std::uint32_t n) {
    if (n == 0u || n > 4u) return;
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j) vfpu[vfpu_matrix_element_index(reg, n, i, j)] = in[i * 4u + j];
}

inline std::uint32_t AllegrexContext::vfpu_scalar_bits(std::uint32_t number) const {
    if (number < 128u) return std::bit_cast<std::uint32_t>(vfpu[vfpu_scalar_index(number)]);
    if (number < 144u) return vfpu_ctrl[number - 128u];
    return 0u;
}

inline void AllegrexContext::set_vfpu_scalar_bits(std::uint32_t number, std::uint32_t bits) {
    if (number < 128u)
        vfpu[vfpu_scalar_index(number)] = std::bit_cast<float>(bits);
    else if (number < 144u)
        vfpu_ctrl[number - 128u] = bits;
}

inline void AllegrexContext::eat_vfpu_prefixes() {
    vfpu_ctrl[kVfpuSourcePrefix] = kVfpuNeutralSourcePrefix;
    vfpu_ctrl[kVfpuTargetPrefix] = kVfpuNeutralSourcePrefix;
    vfpu_ctrl[kVfpuDestinationPrefix] = kVfpuNeutralDestinationPrefix;
}

// ---- prefixes -------------------------------------------------------------------

inline void AllegrexContext::apply_vfpu_source_prefix_word(float *v, std::uint32_t n, std::uint32_t word) {
    if (n == 0u || word == kVfpuNeutralSourcePrefix) return;
    const std::uint32_t count = std::min(n, 4u);
    std::uint32_t source[4]{};
    for (std::uint32_t k = 0; k < count; ++k) source[k] = std::bit_cast<std::uint32_t>(v[k]);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t swizzle = (word >> (2u * k)) & 3u;
        const bool absolute = ((word >> (8u + k)) & 1u) != 0u;
        const bool constant = ((word >> (12u + k)) & 1u) != 0u;
        const bool negate = ((word >> (16u + k)) & 1u) != 0u;
        std::uint32_t bits = 0u;
        if (constant) {
            bits = kVfpuPrefixConstantBits[(absolute ? 4u : 0u) + swizzle];
        } else {
            bits = swizzle < count ? source[swizzle] : 0u;
            if (absolute) bits &= 0x7FFFFFFFu;
        }
        if (negate) bits ^= 0x80000000u;
        v[k] = std::bit_cast<float>(bits);
    }
}

inline void AllegrexContext::apply_vfpu_source_prefix(float *v, std::uint32_t n, std::uint32_t which) const {
    if (which >= 2u) return;
    apply_vfpu_source_prefix_word(v, n, vfpu_ctrl[which]);
}

inline void AllegrexContext::read_vfpu_vector_with_source_prefix(float *out, std::uint32_t reg, std::uint32_t n,
                                                                 std::uint32_t which) const {
    read_vfpu_vector(out, reg, n);
    apply_vfpu_source_prefix(out, n, which);
}

inline void AllegrexContext::write_vfpu_vector_with_destination_prefix(const float *in, std::uint32_t reg,
                                                                       std::uint32_t n) {
    const std::uint32_t word = vfpu_ctrl[kVfpuDestinationPrefix];
    const std::uint32_t count = std::min(n, 4u);
    for (std::uint32_t k = 0; k < count; ++k) {
        float x = in[k];
        switch ((word >> (2u * k)) & 3u) {
        case 1u:
            x = std::fmin(1.0f, std::fmax(0.0f, x));
            if (x == 0.0f) x = 0.0f; // clamping to [0, 1] never leaves -0
            break;
        case 3u: x = std::fmin(1.0f, std::fmax(-1.0f, x)); break;
        default: break;
        }
        if (((word >> (8u + k)) & 1u) == 0u) vfpu[vfpu_vector_lane_index(reg, n, k)] = x;
    }
    eat_vfpu_prefixes();
}

// ---- operations with compile-time twins -------------------------------------------

constexpr bool AllegrexContext::vfpu_is_nan_or_inf_bits(std::uint32_t bits) {
    return (bits & 0x7F800000u) == 0x7F800000u;
}

namespace vfpu_detail {
// When both operands of a commutative operation are NaN, x86 returns the
// payload of whichever operand the compiler put first, and the compiler may
// swap them from one inlined copy to the next. Choosing the left operand
// explicitly keeps run-time members and their twins bit-identical.
inline float left_nan(float a) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | 0x00400000u); }
inline float mul(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) [[unlikely]]
        return left_nan(a);
    return a * b;
}
inline float add(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) [[unlikely]]
        return left_nan(a);
    return a + b;
}

inline bool compare_lane(std::uint32_t condition, float s, float t) {
    switch (condition & 15u) {
    case 0u: return false;
    case 1u: return s == t;
    case 2u: return s < t;
    case 3u: return s <= t;
    case 4u: return true;
    case 5u: return !(s == t);
    case 6u: return s >= t;
    case 7u: return s > t;
    case 8u: return s == 0.0f;
    case 9u: return std::isnan(s);
    case 10u: return std::isinf(s);
    case 11u: return !std::isfinite(s);
    case 12u: return !(s == 0.0f);
    case 13u: return !std::isnan(s);
    case 14u: return !std::isinf(s);
    default: return std::isfinite(s);
    }
}
} // namespace vfpu_detail

inline void AllegrexContext::execute_vfpu_vcmp(std::uint32_t vs, std::uint32_t vt, std::uint32_t n,
                                               std::uint32_t condition) {
    if (n == 0u || n > 4u) return;
    float s[4]{}, t[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1u);
    std::uint32_t bits = 0u;
    bool any = false;
    bool all = true;
    for (std::uint32_t k = 0; k < n; ++k) {
        const bool holds = vfpu_detail::compare_lane(condition, s[k], t[k]);
        bits |= static_cast<std::uint32_t>(holds) << k;
        any = any || holds;
        all = all && holds;
    }
    bits |= (static_cast<std::uint32_t>(any) << 4) | (static_cast<std::uint32_t>(all) << 5);
    const std::uint32_t mask = ((1u << n) - 1u) | 0x30u;
    vfpu_ctrl[kVfpuCondition] = (vfpu_ctrl[kVfpuCondition] & ~mask) | (bits & mask);
    eat_vfpu_prefixes();
}

inline void AllegrexContext::execute_vfpu_vcmov(std::uint32_t vd, std::uint32_t vs, std::uint32_t n,
                                                std::uint32_t selector, bool move_on_clear) {
    if (n == 0u || n > 4u) return;
    float s[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(d, vd, n, 1u);
    const std::uint32_t condition = vfpu_ctrl[kVfpuCondition];
    if (selector < 6u) {
        if ((((condition >> selector) & 1u) != 0u) != move_on_clear)
            for (std::uint32_t k = 0; k < n; ++k) d[k] = s[k];
    } else if (selector == 6u) {
        for (std::uint32_t k = 0; k < n; ++k)
            if ((((condition >> k) & 1u) != 0u) != move_on_clear) d[k] = s[k];
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

inline void AllegrexContext::execute_vfpu_vdot(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n) {
    if (n == 0u || n > 4u) return;
    float s[4]{}, t[4]{};
    read_vfpu_vector(s, vs, n);
    read_vfpu_vector(t, vt, n);
    // All four lanes: a prefix may fill lanes past n with constants.
    apply_vfpu_source_prefix(s, 4u, 0u);
    apply_vfpu_source_prefix(t, 4u, 1u);
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < 4u; ++k) sum = vfpu_detail::add(vfpu_detail::mul(s[k], t[k]), sum);
    write_vfpu_vector_with_destination_prefix(&sum, vd, 1u);
}

inline void AllegrexContext::execute_vfpu_vscl(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n) {
    if (n == 0u || n > 4u) return;
    float s[4]{}, t[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    t[0] = std::bit_cast<float>(vfpu_scalar_bits(vt & 0x7Fu));
    // Every lane of the scalar operand takes lane 0; the rest of T still applies.
    apply_vfpu_source_prefix_word(t, n, vfpu_ctrl[kVfpuTargetPrefix] & ~0xFFu);
    for (std::uint32_t k = 0; k < n; ++k) d[k] = vfpu_detail::mul(s[k], t[k]);
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

// ---- compile-time twins -----------------------------------------------------------
// Each forwards its literals to the run-time member, which is inline, so the
// compiler folds the lane addressing while the effect stays identical.

template <std::uint32_t Reg, std::uint32_t N>
inline void AllegrexContext::read_vfpu_vector_ct(float *out) const {
    read_vfpu_vector(out, Reg, N);
}

template <std::uint32_t Reg, std::uint32_t N>
inline void AllegrexContext::write_vfpu_vector_ct(const float *in) {
    write_vfpu_vector(in, Reg, N);
}

template <std::uint32_t Reg, std::uint32_t N, std::uint32_t Which>
inline void AllegrexContext::read_vfpu_vector_with_source_prefix_ct(float *out) const {
    read_vfpu_vector_with_source_prefix(out, Reg, N, Which);
}

template <std::uint32_t Reg, std::uint32_t N>
inline void AllegrexContext::write_vfpu_vector_with_destination_prefix_ct(const float *in) {
    write_vfpu_vector_with_destination_prefix(in, Reg, N);
}

template <std::uint32_t N, std::uint32_t Which>
inline void AllegrexContext::apply_vfpu_source_prefix_ct(float *v) const {
    apply_vfpu_source_prefix(v, N, Which);
}

template <std::uint32_t Number>
inline std::uint32_t AllegrexContext::vfpu_scalar_bits_ct() const {
    return vfpu_scalar_bits(Number);
}

template <std::uint32_t Number>
inline void AllegrexContext::set_vfpu_scalar_bits_ct(std::uint32_t bits) {
    set_vfpu_scalar_bits(Number, bits);
}

template <std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N, std::uint32_t Condition>
inline void AllegrexContext::execute_vfpu_vcmp_ct() {
    execute_vfpu_vcmp(Vs, Vt, N, Condition);
}

template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t N, std::uint32_t Selector, bool MoveOnClear>
inline void AllegrexContext::execute_vfpu_vcmov_ct() {
    execute_vfpu_vcmov(Vd, Vs, N, Selector, MoveOnClear);
}

template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N>
inline void AllegrexContext::execute_vfpu_vdot_ct() {
    execute_vfpu_vdot(Vd, Vs, Vt, N);
}

template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N>
inline void AllegrexContext::execute_vfpu_vscl_ct() {
    execute_vfpu_vscl(Vd, Vs, Vt, N);
}

} // namespace strata
