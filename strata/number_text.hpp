#pragma once
// Numbers read from text: command-line arguments, CSV fields and environment
// values. One function per reading rule; every caller of a rule uses it here.
//
//   parse_hex_digits / parse_hex   hexadecimal field: optional 0x/0X, then the
//                                  longest run of hex digits; the rest ignored
//   scan_c_unsigned                the C library's strtoull with base 0
//   parse_unsigned_auto(_prefix)   strtoul with base 0, with 32-bit meaning
//   parse_auto_base                a whole text with automatic base, no sign
//                                  and no blanks (environment switches)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace strata {

// Hexadecimal field: after an optional "0x"/"0X" (dropped only when the text
// has at least two characters) the longest run of hexadecimal digits at the
// start, any number of leading zeros included; whatever follows is ignored.
// Nothing when no digit stands at the start or the value needs more than 32
// bits. No sign and no white space are accepted.
std::optional<std::uint32_t> parse_hex_digits(std::string_view text);

// parse_hex_digits, throwing strata::Error "Invalid hex value: " followed by
// the text left after the prefix.
std::uint32_t parse_hex(std::string_view text);

// What strtoull with base 0 reads at the start of a text: white space
// (isspace in the C locale) skipped, an optional sign, "0x"/"0X" hexadecimal
// only when a hexadecimal digit follows it (else the 0 is read alone), a
// leading 0 octal, otherwise decimal; reading stops at the first character
// that cannot continue the number. `length` counts every character consumed,
// white space and sign included. `value` is the magnitude, saturated at the
// largest u64 when `overflow`. Nothing when no digit is read.
struct CUnsigned {
    std::uint64_t value = 0;
    std::size_t length = 0;
    bool negative = false;
    bool overflow = false; // the magnitude needs more than 64 bits
};
std::optional<CUnsigned> scan_c_unsigned(std::string_view text);

// strtoul with base 0 on a 32-bit system, without its wrap-around: a number
// read as scan_c_unsigned reads it, refused when preceded by a minus sign (a
// negative value would wrap) or above 0xFFFFFFFF.
struct ParsedU32 {
    std::uint32_t value = 0;
    std::size_t length = 0; // characters consumed
};
std::optional<ParsedU32> parse_unsigned_auto_prefix(std::string_view text);

// parse_unsigned_auto_prefix with the text after the number ignored, throwing
// strata::Error "Invalid <what>: <text>" when it refuses the text.
std::uint32_t parse_unsigned_auto(std::string_view text, std::string_view what);

// The whole text as an unsigned number with automatic base ("0x"/"0X"
// hexadecimal, a leading 0 octal, otherwise decimal) of at most `max`. Nothing
// when the text is empty, has a sign, white space or any character that is not
// a digit of its base, or the value exceeds `max`.
std::optional<std::uint64_t> parse_auto_base(std::string_view text, std::uint64_t max);

} // namespace strata
