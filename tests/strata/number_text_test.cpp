// The reading rules of numbers in text, each as one table.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "strata/error.hpp"
#include "strata/number_text.hpp"

namespace strata {
namespace {

// The two limits are passed as the largest accepted value. The 64-bit one is also the value
// expected after an overflow.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// An optional 0x is skipped, then digits are read up to the first other character, so "1Fzz" gives
// 0x1F. No digit at all, or a value above 32 bits, gives nothing. Leading zeros are free: twelve
// digits pass in "000000000100", while the nine of "100000000" do not.
TEST(NumberText, HexDigits) {
    const struct {
        const char *text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0x100", 0x100},
        {"0X100", 0x100},
        {"100", 0x100},
        {"00100", 0x100},
        {"0x100\r", 0x100},
        {"100,extra", 0x100},
        {"000000000100", 0x100},
        {"1Fzz", 0x1F},
        {"0X001F", 0x1F},
        {"0", 0},
        {"fFfFfFfF", 0xFFFFFFFF},
        {"x1", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"g1", std::nullopt},
        {"0xg", std::nullopt},
        {" 1", std::nullopt},
        {"-1", std::nullopt},
        {"100000000", std::nullopt},
        {"0x1FFFFFFFF", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_hex_digits(c.text), c.value) << c.text;
}

// The message quotes what is left once the prefix is gone, so "0xg" is reported as "g" and "0x" as
// an empty text.
TEST(NumberText, ParseHexNamesTheTextAfterThePrefix) {
    EXPECT_EQ(parse_hex("0x100"), 0x100u);
    const struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"", "Invalid hex value: "},
        {"0x", "Invalid hex value: "},
        {"g1", "Invalid hex value: g1"},
        {"0xg", "Invalid hex value: g"},
        {"100000000", "Invalid hex value: 100000000"},
    };
    for (const auto &c : bad) {
        try {
            (void)parse_hex(c.text);
            // Reached only when the bad text was accepted. Without it, a parser that stopped
            // throwing would pass unnoticed.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

// The length covers leading blanks, sign and prefix: " \t0x10zz" gives 2 + 4 = 6. The value is the
// size without its sign, so "-4" gives 4 with negative set. On overflow the value stays at the
// maximum, but the remaining digits are still counted.
TEST(NumberText, CUnsignedReadsAsStrtoullWithBaseZero) {
    const struct {
        const char *text;
        std::uint64_t value;
        std::size_t length;
        bool negative;
        bool overflow;
    } cases[] = {
        {"0x08804000", 0x08804000, 10, false, false},
        {"142622720", 0x08804000, 9, false, false},
        {"08804000", 0, 1, false, false}, // octal, stops at the 8
        {"0189", 1, 2, false, false},
        {" \t0x10zz", 0x10, 6, false, false},
        {"+12", 12, 3, false, false},
        {"-4", 4, 2, true, false},
        {"0x", 0, 1, false, false}, // the 0 is read, the x is not a digit of it
        {"0xg", 0, 1, false, false},
        {"0XfF", 255, 4, false, false},
        {"18446744073709551615", kU64Max, 20, false, false},
        {"18446744073709551616", kU64Max, 20, false, true},
        {"99999999999999999999999", kU64Max, 23, false, true},
    };
    for (const auto &c : cases) {
        const std::optional<CUnsigned> read = scan_c_unsigned(c.text);
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(read->value, c.value) << c.text;
        EXPECT_EQ(read->length, c.length) << c.text;
        EXPECT_EQ(read->negative, c.negative) << c.text;
        EXPECT_EQ(read->overflow, c.overflow) << c.text;
    }
    // Without a digit there is no result at all, not a zero of length 0. In "- 1" the blank parts
    // the sign from its digit.
    for (const char *text : {"", " ", "zz", "-", "+", "- 1", "x1"}) {
        EXPECT_FALSE(scan_c_unsigned(text).has_value()) << text;
    }
}

// A leading 0 means octal, so "01000002400" is 0x08000500 and "08804000" stops after its first 0.
// Unlike the 64-bit scan, a minus sign or a value above 0xFFFFFFFF is refused here rather than
// flagged.
TEST(NumberText, UnsignedAutoReadsAsStrtoulOn32Bits) {
    const struct {
        const char *text;
        std::optional<std::uint32_t> value;
        std::size_t length;
    } cases[] = {
        {"0x4000", 16384, 6},
        {"16384", 16384, 5},
        {"0X08804000", 0x08804000, 10},
        {" \t0x10", 16, 6},
        {"+8", 8, 2},
        {"0100", 64, 4},
        {"010", 8, 3},
        {"08804000", 0, 1},
        {"0189", 1, 2},
        {"0", 0, 1},
        {"134218240,01000002400", 134218240, 9},
        {"01000002400", 0x08000500, 11},
        {"12abc", 12, 2},
        {"0x", 0, 1},
        {"4294967295", 0xFFFFFFFF, 10},
        {"0xFFFFFFFF", 0xFFFFFFFF, 10},
        {"-1", std::nullopt, 0},
        {"-4", std::nullopt, 0},
        {"- 1", std::nullopt, 0},
        {" ", std::nullopt, 0},
        {"zz", std::nullopt, 0},
        {"4294967296", std::nullopt, 0},
        {"0x100000000", std::nullopt, 0},
        {"99999999999999999999999", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"abc", std::nullopt, 0},
    };
    for (const auto &c : cases) {
        const std::optional<ParsedU32> read = parse_unsigned_auto_prefix(c.text);
        // Must be a fatal check, because the code below reads the result and the expected value
        // without testing both again. The length in refused rows is not compared.
        ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
        if (!read) {
            try {
                (void)parse_unsigned_auto(c.text, "load base");
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const Error &e) {
                EXPECT_EQ(std::string(e.what()), std::string("Invalid load base: ") + c.text);
            }
            continue;
        }
        EXPECT_EQ(read->value, *c.value) << c.text;
        EXPECT_EQ(read->length, c.length) << c.text;
        // This form ignores the tail as well: "12abc" gives 12, with no error for the letters.
        EXPECT_EQ(parse_unsigned_auto(c.text, "unit_span_bytes"), *c.value) << c.text;
    }
}

// Here the whole text must be the number, so signs, blanks and tails are refused. "0x" and "08"
// fail too, although the prefix readers take a 0 from them. The maximum itself is accepted, while
// 5 with a maximum of 4 is not.
TEST(NumberText, AutoBaseTakesTheWholeText) {
    const struct {
        const char *text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"4096", kU32Max, 4096},
        {"0x10", kU32Max, 16},
        {"0X1f", kU32Max, 31},
        {"010", kU32Max, 8},
        {"0", kU32Max, 0},
        {"0xFFFFFFFF", kU32Max, 0xFFFFFFFF},
        {"0x100000000", kU32Max, std::nullopt},
        {"18446744073709551615", kU64Max, kU64Max},
        {"18446744073709551616", kU64Max, std::nullopt},
        {"", kU32Max, std::nullopt},
        {"0x", kU32Max, std::nullopt},
        {"12x", kU32Max, std::nullopt},
        {"10k", kU64Max, std::nullopt},
        {"08", kU32Max, std::nullopt},
        {"-1", kU32Max, std::nullopt},
        {"+1", kU32Max, std::nullopt},
        {" 1", kU32Max, std::nullopt},
        {"5", 4, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_auto_base(c.text, c.max), c.value) << c.text;
}

} // namespace
} // namespace strata
