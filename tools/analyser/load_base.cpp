/*
 * Turns the load-base text into a number in one pass from left to right: white space, sign, radix
 * prefix, then digits, all moving the same index forward.
 */
#include "tools/analyser/load_base.hpp"

#include <cctype>
#include <string>

#include "strata/error.hpp"

namespace strata::scan {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above every radix in use, so a character that is no digit ends the number just as an 8 does
    // in octal.
    return 99;
}

} // namespace

std::uint32_t parse_load_base(std::string_view text) {
    const auto invalid = [&] { return Error("Invalid load base: " + std::string(text)); };
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        if (text[at] == '-') throw invalid();
        ++at;
    }
    unsigned radix = 10;
    bool digits = false;
    if (at < text.size() && text[at] == '0') {
        radix = 8;
        digits = true; // the 0 itself, also when "0x" is not followed by a hex digit
        ++at;
        if (at + 1 < text.size() && (text[at] == 'x' || text[at] == 'X') && digit_value(text[at + 1]) < 16) {
            radix = 16;
            ++at;
        }
    }
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = digit_value(text[at]);
        if (digit >= static_cast<int>(radix)) break;
        value = value * radix + static_cast<unsigned>(digit);
        // Tested after each digit, so value is at most 0xFFFFFFFF before the next step and the
        // 64-bit product cannot overflow.
        if (value > 0xFFFFFFFFu) throw invalid();
        digits = true;
    }
    if (!digits) throw invalid();
    return static_cast<std::uint32_t>(value);
}

} // namespace strata::scan
