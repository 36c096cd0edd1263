/*
 * Turns text into unsigned numbers under several reading rules that share one digit classifier.
 * The throwing functions wrap the optional-returning ones, and the 32-bit prefix reader narrows
 * what the strtoull-like scanner found. Values build up digit by digit in 64 bits, with a range
 * check at each digit so that a wrapped result is not returned.
 */
#include "strata/number_text.hpp"

#include <limits>
#include <string>

#include "strata/error.hpp"

namespace strata {

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// The value of a digit in bases up to 16; 16 for any other character.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool hex_prefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::optional<std::uint32_t> parse_hex_digits(std::string_view text) {
    if (hex_prefix(text)) text.remove_prefix(2);
    // Also covers a bare "0x", which is empty once its prefix is gone.
    if (text.empty() || digit_value(text.front()) >= 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const unsigned digit = digit_value(c);
        if (digit >= 16) break;
        value = value * 16u + digit;
        // Checked after each digit, so value stays below 2^36 and the 64-bit product cannot wrap,
        // however long the text is.
        if (value > kU32Max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t parse_hex(std::string_view text) {
    if (const std::optional<std::uint32_t> value = parse_hex_digits(text)) return *value;
    // The parser stripped the prefix only from its own copy, so the message needs it removed here
    // again.
    if (hex_prefix(text)) text.remove_prefix(2);
    throw Error("Invalid hex value: " + std::string(text));
}

std::optional<CUnsigned> scan_c_unsigned(std::string_view text) {
    CUnsigned result;
    std::size_t at = 0;
    while (at < text.size() && c_space(text[at])) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        result.negative = text[at] == '-';
        ++at;
    }
    unsigned base = 10;
    bool digits = false;
    if (at < text.size() && text[at] == '0') {
        base = 8;
        digits = true; // the 0 itself, also when "0x" is not followed by a hex digit
        ++at;
        // In "0xg" the test fails, base stays 8 and the loop below stops at the x: value 0, length
        // 1.
        if (at + 1 < text.size() && (text[at] == 'x' || text[at] == 'X') && digit_value(text[at + 1]) < 16) {
            base = 16;
            ++at;
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; at < text.size(); ++at) {
        const unsigned digit = digit_value(text[at]);
        if (digit >= base) break;
        digits = true;
        // Digits after an overflow are still consumed so that length covers the whole number.
        if (result.overflow) continue;
        // Tests value * base + digit > kMax without computing it. In decimal, 1844674407370955161
        // may still take a 5, which gives exactly kMax, but not a 6.
        if (result.value > (kMax - digit) / base) {
            result.overflow = true;
            result.value = kMax;
            continue;
        }
        result.value = result.value * base + digit;
    }
    if (!digits) return std::nullopt;
    result.length = at;
    return result;
}

std::optional<ParsedU32> parse_unsigned_auto_prefix(std::string_view text) {
    const std::optional<CUnsigned> read = scan_c_unsigned(text);
    // The sign alone is enough to refuse, so "-0" yields nothing as well.
    if (!read || read->negative || read->overflow || read->value > kU32Max) return std::nullopt;
    return ParsedU32{static_cast<std::uint32_t>(read->value), read->length};
}

std::uint32_t parse_unsigned_auto(std::string_view text, std::string_view what) {
    if (const std::optional<ParsedU32> read = parse_unsigned_auto_prefix(text)) return read->value;
    throw Error("Invalid " + std::string(what) + ": " + std::string(text));
}

std::optional<std::uint64_t> parse_auto_base(std::string_view text, std::uint64_t max) {
    std::uint64_t base = 10;
    if (hex_prefix(text)) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        // A lone "0" has one character and stays decimal; "010" gives 8 and "08" is refused.
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const std::uint64_t digit = digit_value(c);
        // digit > max comes before max - digit, which would wrap for a digit of 7 and a max of 5.
        // Characters that are no digit arrive as 16 and fail the base test.
        if (digit >= base || digit > max || value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

} // namespace strata
