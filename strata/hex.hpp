#pragma once
// The single textual form of guest addresses and 32-bit values in messages.

#include <cstdint>
#include <string>

namespace strata {

// "0x" and eight upper-case hexadecimal digits, leading zeros kept.
std::string hex32(std::uint32_t value);

} // namespace strata
