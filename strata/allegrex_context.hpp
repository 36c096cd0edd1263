#pragma once

// Architectural state of one guest CPU: the Allegrex integer core, its
// single-precision FPU and the VFPU vector unit. Generated code reads and
// writes the fields directly and through the small members below, so the
// hot members are defined inline here (and in strata/vfpu.hpp).

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace strata {

struct AllegrexContext {
    // Field order and sizes are fixed: thread switches copy the record whole
    // and nothing in it may be a pointer.
    std::array<std::uint32_t, 32> gpr;
    std::uint32_t hi;
    std::uint32_t lo;
    std::uint32_t pc;
    std::array<float, 32> fpr;
    std::uint32_t fcr31;
    std::array<float, 128> vfpu;
    std::array<std::uint32_t, 16> vfpu_ctrl;

    static constexpr std::uint32_t kFpuConditionBit = 0x00800000u;
    static constexpr std::uint32_t kFpuRoundingMask = 0x00000003u;

    // vfpu_ctrl slots (control registers 128 to 143).
    static constexpr std::uint32_t kVfpuSourcePrefix = 0;
    static constexpr std::uint32_t kVfpuTargetPrefix = 1;
    static constexpr std::uint32_t kVfpuDestinationPrefix = 2;
    static constexpr std::uint32_t kVfpuCondition = 3;
    static constexpr std::uint32_t kVfpuNeutralSourcePrefix = 0x000000E4u;
    static constexpr std::uint32_t kVfpuNeutralDestinationPrefix = 0u;

    // ---- general registers -------------------------------------------------
    void set_gpr(std::uint32_t reg, std::uint32_t value);
    bool execute_signed_add(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt);
    bool execute_signed_sub(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt);
    // MADD: HI:LO += signed rs * signed rt (64-bit accumulate).
    void execute_madd(std::uint32_t rs, std::uint32_t rt);

    // ---- FPU ---------------------------------------------------------------
    bool fpu_condition() const;
    void set_fpu_condition(bool value);
    std::uint32_t fpr_bits(std::uint32_t reg) const;
    void set_fpr_bits(std::uint32_t reg, std::uint32_t bits);
    // Modes 0 round (halves up), 1 truncate, 2 ceiling, 3 floor; any other mode
    // follows the FCR31 rounding mode.
    std::uint32_t fpu_float_to_word(float value, std::uint32_t mode) const;
    template <std::uint32_t Mode>
    std::uint32_t fpu_float_to_word_ct(float value) const;
    static double round_ties_to_even(double x);
    static std::int32_t clamp_fpu_word(double x);

    // ---- VFPU register file (strata/vfpu.hpp) ------------------------------
    static constexpr std::uint32_t vfpu_scalar_index(std::uint32_t reg);
    static constexpr std::uint32_t vfpu_vector_lane_index(std::uint32_t reg, std::uint32_t n, std::uint32_t lane);
    static constexpr std::uint32_t vfpu_matrix_element_index(std::uint32_t reg, std::uint32_t n, std::uint32_t row,
                                                             std::uint32_t column);
    void read_vfpu_vector(float *out, std::uint32_t reg, std::uint32_t n) const;
    void write_vfpu_vector(const float *in, std::uint32_t reg, std::uint32_t n);
    void read_vfpu_matrix(float *out, std::uint32_t reg, std::uint32_t n) const;
    void write_vfpu_matrix(const float *in, std::uint32_t reg, std::uint32_t n);
    std::uint32_t vfpu_scalar_bits(std::uint32_t number) const;
    void set_vfpu_scalar_bits(std::uint32_t number, std::uint32_t bits);
    void eat_vfpu_prefixes();

    // ---- VFPU prefixes -----------------------------------------------------
    static void apply_vfpu_source_prefix_word(float *v, std::uint32_t n, std::uint32_t word);
    void apply_vfpu_source_prefix(float *v, std::uint32_t n, std::uint32_t which) const;
    void read_vfpu_vector_with_source_prefix(float *out, std::uint32_t reg, std::uint32_t n, std::uint32_t which) const;
    void write_vfpu_vector_with_destination_prefix(const float *in, std::uint32_t reg, std::uint32_t n);

    // ---- VFPU whole operations ---------------------------------------------
    // Each does nothing at all (prefixes kept) when n is 0 or above 4.
    void execute_vfpu_vx2i(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, std::uint32_t kind);
    void execute_vfpu_vscl(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n);
    void execute_vfpu_vdot(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n);
    void execute_vfpu_vminmax(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n, bool is_max);
    static std::uint32_t vfpu_minmax_bits(std::uint32_t x, std::uint32_t y, bool is_max);
    static constexpr bool vfpu_is_nan_or_inf_bits(std::uint32_t bits);
    void execute_vfpu_vcmp(std::uint32_t vs, std::uint32_t vt, std::uint32_t n, std::uint32_t condition);
    void execute_vfpu_vcmov(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, std::uint32_t selector,
                            bool move_on_clear);
    // Half-float unpack (n source lanes give 2n, at most 4) and pack (two
    // source lanes per result lane).
    void execute_vfpu_vh2f(std::uint32_t vd, std::uint32_t vs, std::uint32_t n);
    void execute_vfpu_vf2h(std::uint32_t vd, std::uint32_t vs, std::uint32_t n);
    void execute_vfpu_vmmov(std::uint32_t vd, std::uint32_t vs, std::uint32_t n);
    // One's complement: 1 - s per lane.
    void execute_vfpu_vocp(std::uint32_t vd, std::uint32_t vs, std::uint32_t n);
    // kind 3 identity, 6 all zero, 7 all one; other kinds do nothing.
    void execute_vfpu_matrix_init(std::uint32_t vd, std::uint32_t n, std::uint32_t kind);
    // Sum (vfad) or average (vavg) of the lanes into one scalar.
    void execute_vfpu_horizontal(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, bool average);
    // Rotation row: code bits 0-1 cosine lane, 2-3 sine lane, 4 negate sine.
    void execute_vfpu_vrot(std::uint32_t vd, std::uint32_t vs, std::uint32_t n, std::uint32_t code);
    // Homogeneous dot product: the last lane of s counts as 1.
    void execute_vfpu_vhdp(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n);
    // Matrix times the scalar vt.
    void execute_vfpu_vmscl(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n);
    // n = 3 cross product, n = 4 quaternion product (w in lane 3).
    void execute_vfpu_cross_quat(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n);
    // kind 5 sign of s - t, 6 s >= t, 7 s < t (1.0 or 0.0); other kinds do nothing.
    void execute_vfpu_compare3(std::uint32_t vd, std::uint32_t vs, std::uint32_t vt, std::uint32_t n,
                               std::uint32_t kind);

    // ---- compile-time twins: the same effect with literal arguments --------
    template <std::uint32_t Reg, std::uint32_t N>
    void read_vfpu_vector_ct(float *out) const;
    template <std::uint32_t Reg, std::uint32_t N>
    void write_vfpu_vector_ct(const float *in);
    template <std::uint32_t Reg, std::uint32_t N, std::uint32_t Which>
    void read_vfpu_vector_with_source_prefix_ct(float *out) const;
    template <std::uint32_t Reg, std::uint32_t N>
    void write_vfpu_vector_with_destination_prefix_ct(const float *in);
    template <std::uint32_t N, std::uint32_t Which>
    void apply_vfpu_source_prefix_ct(float *v) const;
    template <std::uint32_t Number>
    std::uint32_t vfpu_scalar_bits_ct() const;
    template <std::uint32_t Number>
    void set_vfpu_scalar_bits_ct(std::uint32_t bits);
    template <std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N, std::uint32_t Condition>
    void execute_vfpu_vcmp_ct();
    template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t N, std::uint32_t Selector, bool MoveOnClear>
    void execute_vfpu_vcmov_ct();
    template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N>
    void execute_vfpu_vdot_ct();
    template <std::uint32_t Vd, std::uint32_t Vs, std::uint32_t Vt, std::uint32_t N>
    void execute_vfpu_vscl_ct();
};

static_assert(std::is_standard_layout_v<AllegrexContext>);
static_assert(std::is_trivially_copyable_v<AllegrexContext>);
static_assert(std::is_aggregate_v<AllegrexContext>);
static_assert(sizeof(AllegrexContext) == 848);
static_assert(offsetof(AllegrexContext, fpr) == 140);
static_assert(offsetof(AllegrexContext, vfpu) == 272);
static_assert(offsetof(AllegrexContext, vfpu_ctrl) == 784);

// ---- general registers ------------------------------------------------------

inline void AllegrexContext::set_gpr(std::uint32_t reg, std::uint32_t value) {
    // One unsigned compare covers both r0 and numbers past r31.
    if (reg - 1u < 31u) gpr[reg] = value;
}

// ---- FPU ----------------------------------------------------------------------

inline bool AllegrexContext::fpu_condition() const { return (fcr31 & kFpuConditionBit) != 0u; }

inline void AllegrexContext::set_fpu_condition(bool value) {
    fcr31 = value ? (fcr31 | kFpuConditionBit) : (fcr31 & ~kFpuConditionBit);
}

inline std::uint32_t AllegrexContext::fpr_bits(std::uint32_t reg) const {
    return reg < 32u ? std::bit_cast<std::uint32_t>(fpr[reg]) : 0u;
}

inline void AllegrexContext::set_fpr_bits(std::uint32_t reg, std::uint32_t bits) {
    if (reg < 32u) fpr[reg] = std::bit_cast<float>(bits);
}

inline double AllegrexContext::round_ties_to_even(double x) {
    const double f = std::floor(x);
    const double d = x - f;
    if (d < 0.5) return f;
    if (d > 0.5) return f + 1.0;
    // d is exactly 0.5 only below 2^52, so f fits an int64 here.
    if (d == 0.5) return (static_cast<std::int64_t>(f) & 1) != 0 ? f + 1.0 : f;
    return x; // NaN or an infinity (d is NaN)
}

inline std::int32_t AllegrexContext::clamp_fpu_word(double x) {
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (std::isnan(x)) return std::numeric_limits<std::int32_t>::max(); // same answer the FPU gives for NaN
    return static_cast<std::int32_t>(x);
}

inline std::uint32_t AllegrexContext::fpu_float_to_word(float value, std::uint32_t mode) const {
    if (!std::isfinite(value)) return (std::isinf(value) && value < 0.0f) ? 0x80000000u : 0x7FFFFFFFu;
    const double x = static_cast<double>(value);
    double rounded = 0.0;
    switch (mode) {
    case 0u: rounded = std::floor(x + 0.5); break;
    case 1u: rounded = std::trunc(x); break;
    case 2u: rounded = std::ceil(x); break;
    case 3u: rounded = std::floor(x); break;
    default:
        switch (fcr31 & kFpuRoundingMask) {
        case 0u: rounded = round_ties_to_even(x); break;
        case 1u: rounded = std::trunc(x); break;
        case 2u: rounded = std::ceil(x); break;
        default: rounded = std::floor(x); break;
        }
        break;
    }
    return static_cast<std::uint32_t>(clamp_fpu_word(rounded));
}

template <std::uint32_t Mode>
inline std::uint32_t AllegrexContext::fpu_float_to_word_ct(float value) const {
    return fpu_float_to_word(value, Mode);
}

} // namespace strata

#include "strata/vfpu.hpp"
