// VFPU operations that generated code calls as whole members and that have no
// compile-time twin.

#include "strata/allegrex_context.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace strata {

namespace {

bool lane_count_valid(std::uint32_t n) { return n >= 1u && n <= 4u; }

using vfpu_detail::add;
using vfpu_detail::mul;

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Exact widening of an IEEE half; NaN payloads keep their bits.
std::uint32_t half_to_float_bits(std::uint32_t half) {
    const std::uint32_t sign = (half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x03FFu;
    if (exponent == 0u) {
        if (mantissa == 0u) return sign;
        std::uint32_t shift = 0u;
        while ((mantissa & 0x0400u) == 0u) {
            mantissa <<= 1;
            ++shift;
        }
        return sign | ((113u - shift) << 23) | ((mantissa & 0x03FFu) << 13);
    }
    if (exponent == 31u) return sign | 0x7F800000u | (mantissa << 13);
    return sign | ((exponent + 112u) << 23) | (mantissa << 13);
}

// Narrowing to an IEEE half, rounding to nearest with ties to even; values too
// large become infinities, a NaN stays a NaN (its top payload bits kept).
std::uint32_t float_bits_to_half(std::uint32_t bits) {
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x007FFFFFu;
    if (exponent == 0xFFu) {
        if (mantissa == 0u) return sign | 0x7C00u;
        const std::uint32_t payload = mantissa >> 13;
        return sign | 0x7C00u | (payload != 0u ? payload : 0x0200u);
    }
    const std::int32_t biased = static_cast<std::int32_t>(exponent) - 112;
    if (biased >= 31) return sign | 0x7C00u;
    std::uint32_t shift = 13u;
    std::uint32_t result = 0u;
    if (biased <= 0) {
        if (biased < -10) return sign;
        mantissa |= 0x00800000u;
        shift = static_cast<std::uint32_t>(14 - biased);
        result = mantissa >> shift;
    } else {
        result = (static_cast<std::uint32_t>(biased) << 10) | (mantissa >> 13);
    }
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    // A carry out of the mantissa moves to the next exponent, up to infinity.
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0u)) ++result;
    return sign | result;
}

} // namespace

void AllegrexContext::execute_vfpu_vx2i(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, std::uint32_t kind) {
    if (!lane_count_valid(n) || kind > 3u) return;
    float s[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    std::uint32_t w[4]{};
    std::uint32_t out_lanes = 4u;
    const std::uint32_t x = to_bits(s[0]);
    switch (kind) {
    case 0u:
        for (std::uint32_t k = 0; k < 4u; ++k) w[k] = (((x >> (8u * k)) & 0xFFu) * 0x01010101u) >> 1;
        break;
    case 1u:
        w[0] = (x & 0xFFu) << 24;
        w[1] = (x & 0xFF00u) << 16;
        w[2] = (x & 0xFF0000u) << 8;
        w[3] = x & 0xFF000000u;
        break;
    default:
        out_lanes = n == 1u ? 2u : 4u;
        for (std::uint32_t k = 0; k < std::min(n, 2u); ++k) {
            const std::uint32_t lane = to_bits(s[k]);
            if (kind == 2u) {
                w[2u * k] = (lane & 0xFFFFu) << 15;
                w[2u * k + 1u] = (lane & 0xFFFF0000u) >> 1;
            } else {
                w[2u * k] = (lane & 0xFFFFu) << 16;
                w[2u * k + 1u] = lane & 0xFFFF0000u;
            }
        }
        break;
    }
    float d[4]{};
    for (std::uint32_t k = 0; k < 4u; ++k) d[k] = from_bits(w[k]);
    write_vfpu_vector_with_destination_prefix(d, vd, out_lanes);
}

std::uint32_t AllegrexContext::vfpu_minmax_bits(std::uint32_t x, std::uint32_t y, bool is_max) {
    if (vfpu_is_nan_or_inf_bits(x) || vfpu_is_nan_or_inf_bits(y)) {
        // Sign-magnitude patterns order as integers only when not both negative.
        const auto sx = static_cast<std::int32_t>(x);
        const auto sy = static_cast<std::int32_t>(y);
        const bool both_negative = sx < 0 && sy < 0;
        const bool x_larger_int = sx > sy;
        const bool x_is_max = both_negative ? !x_larger_int : x_larger_int;
        if (is_max) return x_is_max ? x : y;
        return x_is_max ? y : x;
    }
    const float fx = from_bits(x);
    const float fy = from_bits(y);
    if (is_max) return fy < fx ? x : y;
    return fx < fy ? x : y;
}

void AllegrexContext::execute_vfpu_vminmax(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n,
                                           bool is_max) {
    if (!lane_count_valid(n)) return;
    float s[4]{}, t[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1u);
    const std::uint32_t sp = vfpu_ctrl[kVfpuSourcePrefix];
    const std::uint32_t tp = vfpu_ctrl[kVfpuTargetPrefix];
    const auto lane_defined = [n](std::uint32_t word, std::uint32_t k) {
        return ((word >> (12u + k)) & 1u) != 0u || ((word >> (2u * k)) & 3u) < n;
    };
    for (std::uint32_t k = 0; k < n; ++k) {
        d[k] = lane_defined(sp, k) && lane_defined(tp, k)
                   ? from_bits(vfpu_minmax_bits(to_bits(s[k]), to_bits(t[k]), is_max))
                   : 0.0f;
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vh2f(std::uint32_t vd, std::uint32_t vs, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float s[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    // Each source word holds two halves, low one first; only two words fit the result.
    const std::uint32_t inputs = std::min(n, 2u);
    for (std::uint32_t k = 0; k < inputs; ++k) {
        const std::uint32_t word = to_bits(s[k]);
        d[2u * k] = from_bits(half_to_float_bits(word & 0xFFFFu));
        d[2u * k + 1u] = from_bits(half_to_float_bits(word >> 16));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, inputs * 2u);
}

void AllegrexContext::execute_vfpu_vf2h(std::uint32_t vd, std::uint32_t vs, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float s[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    const std::uint32_t outputs = (n + 1u) / 2u;
    for (std::uint32_t k = 0; k < outputs; ++k) {
        const std::uint32_t low = float_bits_to_half(to_bits(s[2u * k]));
        const std::uint32_t high = float_bits_to_half(to_bits(s[2u * k + 1u]));
        d[k] = from_bits(low | (high << 16));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, outputs);
}

void AllegrexContext::execute_vfpu_vmmov(std::uint32_t vd, std::uint32_t vs, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float m[16]{};
    read_vfpu_matrix(m, vs, n);
    write_vfpu_matrix(m, vd, n);
    eat_vfpu_prefixes();
}

void AllegrexContext::execute_vfpu_vocp(std::uint32_t vd, std::uint32_t vs, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float s[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    for (std::uint32_t k = 0; k < n; ++k) d[k] = 1.0f - s[k];
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_matrix_init(std::uint32_t vd, std::uint32_t n, std::uint32_t kind) {
    if (!lane_count_valid(n) || (kind != 3u && kind != 6u && kind != 7u)) return;
    float m[16]{};
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j) m[i * 4u + j] = kind == 7u || (kind == 3u && i == j) ? 1.0f : 0.0f;
    write_vfpu_matrix(m, vd, n);
    eat_vfpu_prefixes();
}

void AllegrexContext::execute_vfpu_horizontal(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, bool average) {
    if (!lane_count_valid(n)) return;
    float s[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    float sum = s[0];
    for (std::uint32_t k = 1; k < n; ++k) sum = add(sum, s[k]);
    if (average) sum /= static_cast<float>(n);
    write_vfpu_vector_with_destination_prefix(&sum, vd, 1u);
}

void AllegrexContext::execute_vfpu_vrot(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, std::uint32_t code) {
    if (!lane_count_valid(n)) return;
    float angle[4]{};
    read_vfpu_vector_with_source_prefix(angle, vs, 1u, 0u);
    // The angle is in quarter turns, as for vsin and vcos.
    float sine = std::sin(angle[0] * 1.57079632679489661923f);
    const float cosine = std::cos(angle[0] * 1.57079632679489661923f);
    if ((code & 0x10u) != 0u) sine = -sine;
    const std::uint32_t cosine_lane = code & 3u;
    const std::uint32_t sine_lane = (code >> 2) & 3u;
    float d[4]{};
    for (std::uint32_t k = 0; k < n; ++k) {
        // Equal lane numbers put the sine into every lane but the cosine's.
        if (k == cosine_lane)
            d[k] = cosine;
        else if (k == sine_lane || sine_lane == cosine_lane)
            d[k] = sine;
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vhdp(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float s[4]{}, t[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1u);
    s[n - 1u] = 1.0f;
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < n; ++k) sum = add(mul(s[k], t[k]), sum);
    write_vfpu_vector_with_destination_prefix(&sum, vd, 1u);
}

void AllegrexContext::execute_vfpu_vmscl(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    float m[16]{};
    read_vfpu_matrix(m, vs, n);
    const float scale = from_bits(vfpu_scalar_bits(vt & 0x7Fu));
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j) m[i * 4u + j] = mul(m[i * 4u + j], scale);
    write_vfpu_matrix(m, vd, n);
    eat_vfpu_prefixes();
}

void AllegrexContext::execute_vfpu_cross_quat(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n) {
    if (!lane_count_valid(n)) return;
    if (n < 3u) {
        // No cross or quaternion product exists at these widths; the
        // instruction still consumes the prefixes.
        eat_vfpu_prefixes();
        return;
    }
    float s[4]{}, t[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1u);
    const auto p = [&](std::uint32_t i, std::uint32_t j) { return mul(s[i], t[j]); };
    if (n == 3u) {
        d[0] = p(1, 2) - p(2, 1);
        d[1] = p(2, 0) - p(0, 2);
        d[2] = p(0, 1) - p(1, 0);
    } else {
        d[0] = add(add(p(0, 3), p(1, 2)) - p(2, 1), p(3, 0));
        d[1] = add(add(add(-p(0, 2), p(1, 3)), p(2, 0)), p(3, 1));
        d[2] = add(add(p(0, 1) - p(1, 0), p(2, 3)), p(3, 2));
        d[3] = add(-p(0, 0) - p(1, 1) - p(2, 2), p(3, 3));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_compare3(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n,
                                            std::uint32_t kind) {
    if (!lane_count_valid(n) || kind < 5u || kind > 7u) return;
    float s[4]{}, t[4]{}, d[4]{};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0u);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1u);
    for (std::uint32_t k = 0; k < n; ++k) {
        // Unordered lanes compare as neither less nor greater.
        switch (kind) {
        case 5u: d[k] = s[k] < t[k] ? -1.0f : (s[k] > t[k] ? 1.0f : 0.0f); break;
        case 6u: d[k] = s[k] >= t[k] ? 1.0f : 0.0f; break;
        default: d[k] = s[k] < t[k] ? 1.0f : 0.0f; break;
        }
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

} // namespace strata
