#pragma once
// Text for the host's overlays and dialogs: fonts found through fontconfig and
// drawn with SDL2_ttf onto a Surface. The interface names its fonts as the
// player's system would ("Segoe UI", "Consolas"); here they become DejaVu Sans
// and DejaVu Sans Mono, and a glyph the font lacks (Japanese titles) comes
// from a CJK fallback font. Texts are UTF-16; a lone surrogate draws as
// U+FFFD. Glyphs are placed one by one (no kerning), so a text's width is
// the sum of its advances and `measure` agrees with `draw` exactly.
//
// Fonts may be used from any thread; the library behind them is serialised
// by one process-wide lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/draw.hpp"

namespace orv::platform {

class Font {
public:
    // pixel_height is the character (em) height in pixels. Throws
    // std::runtime_error "Cannot open font " + family when no font file is found
    // or it cannot be opened.
    Font(const std::string &family, int pixel_height, bool bold = false);
    ~Font();
    Font(const Font &) = delete;
    Font &operator=(const Font &) = delete;

    int pixel_height() const;
    // Height of one line and the baseline's distance from its top.
    int line_height() const;
    int ascent() const;
    int measure(std::u16string_view text) const;
    // Draws one line with its top-left corner at (x, y) in colour (its alpha
    // scales the coverage); returns the width drawn.
    int draw(Surface &surface, int x, int y, std::u16string_view text, std::uint32_t colour) const;
    // The text cut to fit max_width, ending in "..." (U+2026) when it was cut.
    std::u16string ellipsize(std::u16string_view text, int max_width) const;
    // Lines of at most max_width, broken at spaces (a word wider than a line is
    // broken inside) and at line feeds.
    std::vector<std::u16string> wrap(std::u16string_view text, int max_width) const;

    // The font file fontconfig gives for a family name (after the mapping of
    // the interface's names); empty when there is none.
    static std::string find_file(const std::string &family, bool bold);

private:
    struct State;
    std::unique_ptr<State> state;
};

// UTF-8 and UTF-16 conversions of the host's texts; invalid input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

} // namespace orv::platform
