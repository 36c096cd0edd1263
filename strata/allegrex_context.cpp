/*
 * Guest integer arithmetic kept out of line: signed add and subtract that refuse to overflow, and
 * a multiply-accumulate into HI:LO. Registers are widened to 64 bits first, so the range test sees
 * the exact result.
 */
#include "strata/allegrex_context.hpp"

namespace strata {

namespace {

// False means overflow and leaves rd unchanged: 0x7FFFFFFF + 1 is 2147483648 and is refused. A
// result in range for r0 is dropped by set_gpr but still returns true.
bool write_if_in_range(AllegrexContext &ctx, std::uint32_t rd, std::int64_t exact) {
    if (exact < -2147483648LL || exact > 2147483647LL) return false;
    ctx.set_gpr(rd, static_cast<std::uint32_t>(exact));
    return true;
}

std::int64_t signed_gpr(const AllegrexContext &ctx, std::uint32_t reg) {
    return static_cast<std::int32_t>(ctx.gpr[reg & 31u]);
}

} // namespace

bool AllegrexContext::execute_signed_add(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return write_if_in_range(*this, rd, signed_gpr(*this, rs) + signed_gpr(*this, rt));
}

bool AllegrexContext::execute_signed_sub(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return write_if_in_range(*this, rd, signed_gpr(*this, rs) - signed_gpr(*this, rt));
}

void AllegrexContext::execute_madd(std::uint32_t rs, std::uint32_t rt) {
    // Accumulate in unsigned 64 bits: wrap-around is the architectural result
    // and signed overflow would be undefined here.
    const std::uint64_t accumulator = (static_cast<std::uint64_t>(hi) << 32) | lo;
    // A product is at most 2^62 in magnitude, so the signed multiply cannot overflow.
    const std::uint64_t product = static_cast<std::uint64_t>(signed_gpr(*this, rs) * signed_gpr(*this, rt));
    const std::uint64_t sum = accumulator + product;
    lo = static_cast<std::uint32_t>(sum);
    hi = static_cast<std::uint32_t>(sum >> 32);
}

} // namespace strata
