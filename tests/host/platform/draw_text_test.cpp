/*
 * Checks the software drawing surface, the conversion between UTF-8 and UTF-16, and the font code
 * that puts text on such a surface. The surface tests compare single pixels after clipped fills,
 * blends and a blit. The font tests tie drawing, measuring, shortening and wrapping to the same
 * width, so layout computed from measure() can be relied on when the text is drawn.
 */
#include <gtest/gtest.h>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"

namespace {

using orv::platform::Font;
using orv::platform::Surface;

TEST(Surface, FillsClipAndBlendsMix) {
    Surface s(4, 3, 0xFF000000u);
    // A rectangle is x, y, width and height: -2 + 4 = 2, so columns and rows 0 and 1 are covered.
    s.fill({-2, -2, 4, 4}, 0xFFFFFFFFu); // only (0..1, 0..1) lies inside
    EXPECT_EQ(s.at(1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(s.at(2, 1), 0xFF000000u);
    EXPECT_EQ(s.at(1, 2), 0xFF000000u);
    s.fill({3, 2, 100, 100}, 0xFF0000FFu);
    EXPECT_EQ(s.at(3, 2), 0xFF0000FFu);
    s.blend(2, 0, 0xFFFF0000u, 128); // half red over black
    EXPECT_EQ(s.at(2, 0), 0xFF800000u);
    s.blend(9, 9, 0xFFFFFFFFu, 255); // outside: nothing
    Surface top(2, 1, 0x80FFFFFFu);
    // Only the top picture's alpha of 0x80 weighs the mix. Over blue the blue channel is 0xFF on
    // both sides and stays full, while red and green rise to 0x80.
    s.blit(top, 2, 2); // half white over black and over blue
    EXPECT_EQ(s.at(2, 2), 0xFF808080u);
    EXPECT_EQ(s.at(3, 2), 0xFF8080FFu);
}

TEST(Text, Utf8AndUtf16RoundTripAndRefuseBrokenInput) {
    // The four characters take one, two, three and four bytes in UTF-8, and the last one is a
    // surrogate pair in UTF-16.
    const std::u16string text = u"A\u00F1\u3042\U0001F600";
    EXPECT_EQ(orv::platform::utf8_to_utf16(orv::platform::utf16_to_utf8(text)), text);
    EXPECT_EQ(orv::platform::utf8_to_utf16("a\xC3"), u"a\uFFFD");                   // cut sequence
    // Each byte that cannot belong to a valid sequence gives its own replacement character: two
    // here, three for the encoded surrogate below.
    EXPECT_EQ(orv::platform::utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");           // overlong
    EXPECT_EQ(orv::platform::utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"); // a surrogate
    EXPECT_EQ(orv::platform::utf16_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");           // lone surrogate
}

TEST(Text, TheInterfaceFontsAreFound) {
    // The requested family names are answered with DejaVu files, so this test needs those fonts
    // installed.
    EXPECT_NE(Font::find_file("Segoe UI", false).find("DejaVuSans"), std::string::npos);
    EXPECT_NE(Font::find_file("Segoe UI", true).find("DejaVuSans-Bold"), std::string::npos);
    EXPECT_NE(Font::find_file("Consolas", false).find("DejaVuSansMono"), std::string::npos);
}

TEST(Text, DrawnWidthIsTheMeasuredWidth) {
    const Font font("Segoe UI", 15);
    for (const std::u16string text : {u"Aceptar (Intro)", u"\u30CB\u30C3\u30AF\u30CD\u30FC\u30E0", u""}) {
        Surface s(400, 40, 0xFF000000u);
        EXPECT_EQ(font.draw(s, 3, 2, text, 0xFFFFFFFFu), font.measure(text));
        // Ink stays inside the measured box, and there is some for a text.
        int ink = 0;
        for (int y = 0; y < s.height(); ++y) {
            for (int x = 0; x < s.width(); ++x) {
                if (s.at(x, y) != 0xFF000000u) {
                    ++ink;
                    // The text starts at column 3; two more columns are allowed for glyph edges
                    // that reach past the advance width.
                    EXPECT_LT(x, 3 + font.measure(text) + 2);
                }
            }
        }
        EXPECT_EQ(ink > 0, !text.empty());
    }
}

TEST(Text, EllipsisAndWrapKeepToTheWidth) {
    const Font font("Segoe UI", 15);
    const std::u16string long_text = u"Existing savedata needs SFO validation and native decoding";
    const std::u16string cut = font.ellipsize(long_text, 120);
    EXPECT_LE(font.measure(cut), 120);
    // The ellipsis counts towards the 120 limit, while a text that fits is returned unchanged.
    EXPECT_EQ(cut.back(), u'\u2026');
    EXPECT_EQ(font.ellipsize(u"short", 120), u"short");
    const auto lines = font.wrap(long_text + u"\nsecond", 150);
    // The long text needs at least two lines at this width, and the newline always starts another
    // one for the last word.
    ASSERT_GE(lines.size(), 3u);
    for (const auto &line : lines) {
        EXPECT_LE(font.measure(line), 150) << orv::platform::utf16_to_utf8(line);
    }
    EXPECT_EQ(lines.back(), u"second");
    EXPECT_EQ(lines.front().substr(0, 8), u"Existing");
}

} // namespace
