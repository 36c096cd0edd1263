/*
 * Fills digits from the right, lowest four bits first, over preset zeros, so 0x1A becomes
 * 0x0000001A without padding.
 */
#include "strata/hex.hpp"

namespace strata {

std::string hex32(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(10, '0');
    text[1] = 'x';
    for (int i = 9; i >= 2; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[value & 0xFu];
        value >>= 4;
    }
    return text;
}

} // namespace strata
