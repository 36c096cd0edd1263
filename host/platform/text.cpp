/*
 * Finds, measures and draws fonts, and converts between UTF-8 and UTF-16. A Font resolves its
 * family to a file through fontconfig, then opens it with SDL_ttf beside an optional Japanese
 * fallback. measure and draw split the text into code points and take each glyph from a per-font
 * cache filled on first use; ellipsize and wrap build on measure alone. One process-wide,
 * non-recursive mutex guards the library calls and the caches, so code holding it must not call a
 * function that locks it again. The conversions at the end use no lock.
 */
#include "host/platform/text.hpp"

#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace orv::platform {

namespace {

std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

// Called with the library lock held.
void ensure_library() {
    // Set only after TTF_Init succeeds, so a failed start is tried again by the next Font.
    static bool ready = false;
    if (!ready) {
        if (TTF_Init() != 0) {
            throw std::runtime_error(std::string("Cannot initialise font rendering: ") + TTF_GetError());
        }
        ready = true;
    }
}

struct FamilyAlias {
    const char *requested;
    const char *installed;
};

// The interface's font names and what stands for them here.
constexpr FamilyAlias kAliases[] = {
    {"Segoe UI", "DejaVu Sans"},
    {"Consolas", "DejaVu Sans Mono"},
};

// Fontconfig's configuration lives until the process ends and is released
// then, so that leak checks see only the program's own memory.
struct FontconfigSession {
    FontconfigSession() { FcInit(); }
    ~FontconfigSession() { FcFini(); }
};

std::string fontconfig_match(const std::string &pattern_text) {
    static FontconfigSession session;
    std::lock_guard guard(library_lock());
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(pattern_text.c_str()));
    if (pattern == nullptr) {
        return {};
    }
    // Both substitutions must come before the match: they apply the configured rules and fill in
    // the properties the pattern leaves open.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // fontconfig answers with the nearest font it has, so a returned file does not prove that the
    // requested family is installed.
    FcPattern *match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8 *path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
        // The path belongs to the match pattern, so it is copied before that pattern is destroyed.
        file = reinterpret_cast<const char *>(path);
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return file;
}

std::u32string code_points(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate counts only when a low one follows. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600, and the extra step skips the second unit.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            out.push_back(0x10000u + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// One cached glyph: a width x height box with one coverage byte per pixel, 0 for empty and 255 for
// full. The box is empty when rendering failed, while advance may still move the pen.
struct Glyph {
    int width = 0;
    int height = 0;
    int advance = 0;
    std::vector<std::uint8_t> coverage;
};

} // namespace

struct Font::State {
    TTF_Font *primary = nullptr;
    TTF_Font *fallback = nullptr;
    int pixel_height = 0;
    mutable std::map<char32_t, Glyph> glyphs;

    ~State() {
        // Closing fonts goes through the shared library too, so a Font must not be destroyed by
        // code that holds the lock.
        std::lock_guard guard(library_lock());
        if (fallback != nullptr) {
            TTF_CloseFont(fallback);
        }
        if (primary != nullptr) {
            TTF_CloseFont(primary);
        }
    }

    // Called with the library lock held.
    const Glyph &glyph(char32_t c) const {
        // References returned from here stay valid while other glyphs are added, because std::map
        // does not move its elements.
        auto found = glyphs.find(c);
        if (found != glyphs.end()) {
            return found->second;
        }
        TTF_Font *font = primary;
        // The fallback is used only if it really has the glyph; a character missing from both
        // fonts is left to the primary one.
        if (TTF_GlyphIsProvided32(primary, c) == 0 && fallback != nullptr && TTF_GlyphIsProvided32(fallback, c) != 0) {
            font = fallback;
        }
        Glyph g;
        int minx = 0, maxx = 0, miny = 0, maxy = 0, advance = 0;
        if (TTF_GlyphMetrics32(font, c, &minx, &maxx, &miny, &maxy, &advance) == 0) {
            g.advance = advance;
        }
        SDL_Surface *rendered = TTF_RenderGlyph32_Blended(font, c, SDL_Color{255, 255, 255, 255});
        if (rendered != nullptr) {
            SDL_Surface *argb = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ARGB8888, 0);
            SDL_FreeSurface(rendered);
            if (argb != nullptr) {
                // The glyph's box is one line high with the baseline at the font's
                // ascent; a fallback font of another ascent is moved onto ours.
                const int shift = TTF_FontAscent(primary) - TTF_FontAscent(font);
                g.width = argb->w;
                g.height = TTF_FontHeight(primary);
                g.coverage.assign(static_cast<std::size_t>(g.width) * g.height, 0);
                SDL_LockSurface(argb);
                for (int y = 0; y < argb->h; ++y) {
                    const int ty = y + shift;
                    if (ty < 0 || ty >= g.height) {
                        continue;
                    }
                    const auto *row = reinterpret_cast<const std::uint32_t *>(
                        static_cast<const std::uint8_t *>(argb->pixels) + static_cast<std::size_t>(y) * argb->pitch);
                    for (int x = 0; x < argb->w; ++x) {
                        // The glyph was rendered in white, so the alpha byte alone carries its
                        // shape; the colour is applied later, in draw.
                        g.coverage[static_cast<std::size_t>(ty) * g.width + x] =
                            static_cast<std::uint8_t>(row[x] >> 24);
                    }
                }
                SDL_UnlockSurface(argb);
                SDL_FreeSurface(argb);
            }
        }
        // Failed renderings are cached as well, so they are not attempted again for each drawing.
        return glyphs.emplace(c, std::move(g)).first->second;
    }
};

std::string Font::find_file(const std::string &family, bool bold) {
    std::string name = family;
    for (const FamilyAlias &alias : kAliases) {
        if (family == alias.requested) {
            name = alias.installed;
        }
    }
    return fontconfig_match(name + (bold ? ":weight=bold" : ""));
}

Font::Font(const std::string &family, int pixel_height, bool bold) : state(std::make_unique<State>()) {
    // Both lookups take the library lock themselves, so they have to finish before the constructor
    // takes it.
    const std::string file = find_file(family, bold);
    const std::string cjk = fontconfig_match(":lang=ja");
    std::lock_guard guard(library_lock());
    ensure_library();
    state->pixel_height = std::max(pixel_height, 1);
    if (!file.empty()) {
        state->primary = TTF_OpenFont(file.c_str(), state->pixel_height);
    }
    if (state->primary == nullptr) {
        // The guard is released before the state member is destroyed during unwinding, so the
        // State destructor can take the lock again.
        throw std::runtime_error("Cannot open font " + family);
    }
    // No second copy is opened when the Japanese match is the primary file itself. A fallback that
    // fails to open stays null and is simply not used.
    if (!cjk.empty() && cjk != file) {
        state->fallback = TTF_OpenFont(cjk.c_str(), state->pixel_height);
    }
}

Font::~Font() = default;

int Font::pixel_height() const { return state->pixel_height; }

int Font::line_height() const {
    std::lock_guard guard(library_lock());
    return TTF_FontHeight(state->primary);
}

int Font::ascent() const {
    std::lock_guard guard(library_lock());
    return TTF_FontAscent(state->primary);
}

int Font::measure(std::u16string_view text) const {
    std::lock_guard guard(library_lock());
    int width = 0;
    for (char32_t c : code_points(text)) {
        width += state->glyph(c).advance;
    }
    return width;
}

// The pen moves by the same cached advances that measure adds up, and the y position is the top of
// the line, not the baseline.
int Font::draw(Surface &surface, int x, int y, std::u16string_view text, std::uint32_t colour) const {
    std::lock_guard guard(library_lock());
    int pen = x;
    for (char32_t c : code_points(text)) {
        const Glyph &g = state->glyph(c);
        for (int gy = 0; gy < g.height; ++gy) {
            for (int gx = 0; gx < g.width; ++gx) {
                const std::uint8_t coverage = g.coverage[static_cast<std::size_t>(gy) * g.width + gx];
                if (coverage != 0) {
                    surface.blend(pen + gx, y + gy, colour, coverage);
                }
            }
        }
        pen += g.advance;
    }
    return pen - x;
}

std::u16string Font::ellipsize(std::u16string_view text, int max_width) const {
    // Takes no lock here, since measure does so on its own calls; the same holds for wrap.
    if (measure(text) <= max_width) {
        return std::u16string(text);
    }
    const std::u16string ellipsis = u"\u2026";
    // With max_width 100 and an ellipsis 12 wide, the text is shortened until it measures at most
    // 88.
    const int room = max_width - measure(ellipsis);
    std::size_t keep = text.size();
    while (keep > 0 && measure(text.substr(0, keep)) > room) {
        --keep;
        // Never keep half of a surrogate pair.
        if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] < 0xDC00) {
            --keep;
        }
    }
    return std::u16string(text.substr(0, keep)) + ellipsis;
}

std::vector<std::u16string> Font::wrap(std::u16string_view text, int max_width) const {
    std::vector<std::u16string> lines;
    std::u16string line;
    std::size_t i = 0;
    // The bound includes text.size() so that empty text still makes one pass; the index then moves
    // beyond the end and the loop stops.
    while (i <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(u" \n", i), text.size());
        std::u16string word(text.substr(i, end - i));
        std::u16string candidate = line.empty() ? word : line + u' ' + word;
        // An empty word on an empty line is accepted at once, so spaces at the start of a line
        // vanish and an empty line takes no part in the breaking below.
        if (measure(candidate) <= max_width || (line.empty() && word.empty())) {
            line = std::move(candidate);
        } else {
            if (!line.empty()) {
                lines.push_back(line);
            }
            // A word wider than a line is broken where it stops fitting.
            while (measure(word) > max_width && word.size() > 1) {
                // Tries the longest proper prefix first and shrinks it. The cut stays at least 1,
                // so the word gets shorter on each round and the loop ends.
                std::size_t cut = word.size() - 1;
                while (cut > 1 && measure(std::u16string_view(word).substr(0, cut)) > max_width) {
                    --cut;
                }
                lines.push_back(word.substr(0, cut));
                word.erase(0, cut);
            }
            // The rest of a broken word starts the next line, where following words may still join
            // it.
            line = std::move(word);
        }
        if (end < text.size() && text[end] == u'\n') {
            lines.push_back(line);
            line.clear();
        }
        i = end + 1;
    }
    // Empty text gives one empty line, while a final line feed adds no further one: "a\n" gives
    // just "a".
    if (!line.empty() || lines.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Stands for bytes that cannot start a sequence, such as a stray 0x80; they are consumed
        // one at a time.
        char32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
        }
        if (n > 1) {
            // A sequence cut off by the end of the text: only its first byte is replaced, and
            // decoding goes on at the next byte.
            if (i + n > text.size()) {
                c = 0xFFFD;
                n = 1;
            } else {
                // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or
                // 4 bytes. E2 80 A6 starts with 2 and ends as 0x2026.
                char32_t v = b & (0x7F >> n);
                bool ok = true;
                for (std::size_t k = 1; k < n; ++k) {
                    const auto t = static_cast<unsigned char>(text[i + k]);
                    ok = ok && (t & 0xC0) == 0x80;
                    v = (v << 6) | (t & 0x3F);
                }
                // Smallest value allowed for each length, indexed by n, which rejects overlong
                // forms. C0 80 decodes to 0, below 0x80, and so becomes two U+FFFD, one per byte.
                constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
                if (!ok || v < kMinimum[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
                    c = 0xFFFD;
                    n = 1;
                } else {
                    c = v;
                }
            }
        }
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper bits give D83D and its lower ten DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // code_points has already replaced lone surrogates, so none can reach the three-byte branch.
    // U+2026 leaves there as E2 80 A6.
    for (char32_t c : code_points(text)) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace orv::platform
