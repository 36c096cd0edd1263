#pragma once
// The load-base argument of the command line.

#include <cstdint>
#include <string_view>

namespace strata::scan {

inline constexpr std::uint32_t kDefaultLoadBase = 0x08804000;

// Reads an unsigned 32-bit number the way strtoul with base 0 does on a
// 32-bit system: leading white space skipped, "0x"/"0X" hexadecimal, a leading
// 0 octal, otherwise decimal, stopping at the first character that cannot
// continue the number. Throws strata::Error "Invalid load base: <text>" when
// there are no digits, the value needs more than 32 bits or a minus sign
// precedes it (a wrapped negative base would silently load elsewhere).
std::uint32_t parse_load_base(std::string_view text);

} // namespace strata::scan
