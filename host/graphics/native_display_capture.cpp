// BMP captures of the shown frame, with the game-FPS box of progress captures.

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/graphics/native_display.hpp"
#include "host/platform/durable_file.hpp"
#include "host/platform/text.hpp"

namespace orv {

namespace {

void put16(std::array<char, 54> &header, std::size_t at, std::uint32_t value) {
    header[at] = static_cast<char>(value & 0xFF);
    header[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::array<char, 54> &header, std::size_t at, std::uint32_t value) {
    put16(header, at, value & 0xFFFF);
    put16(header, at + 2, value >> 16);
}

const platform::Font &capture_font() {
    // Made once: captures repeat, and the font lookup is the slow part.
    static const platform::Font font("Segoe UI", 17, true);
    return font;
}

} // namespace

void NativeDisplay::write_bitmap(const std::filesystem::path &path, const std::vector<std::uint32_t> &pixels,
                                 std::uint32_t width, std::uint32_t height) {
    const auto pixel_bytes = static_cast<std::uint32_t>(pixels.size() * 4);
    std::array<char, 54> header{};
    header[0] = 'B';
    header[1] = 'M';
    put32(header, 2, pixel_bytes + 54);
    put32(header, 10, 54);
    put32(header, 14, 40);
    put32(header, 18, width);
    put32(header, 22, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
    put16(header, 26, 1);
    put16(header, 28, 32);
    put32(header, 34, pixel_bytes);
    put32(header, 38, 2835);
    put32(header, 42, 2835);
    std::string bytes(header.begin(), header.end());
    // Host pixels are stored B, G, R, A already: the vector is the pixel data.
    bytes.append(reinterpret_cast<const char *>(pixels.data()), pixels.size() * 4);
    // Written beside the target and renamed into place: a failed write leaves
    // the old file (or none), never a partial bitmap that takes a screenshot
    // name. A missing folder stays a failure, as it always was for captures.
    if (!platform::replace_file_content(path, bytes, platform::ParentFolders::must_exist)) {
        throw std::runtime_error("Cannot write bitmap");
    }
}

void NativeDisplay::draw_fps_overlay(std::vector<std::uint32_t> &pixels, std::uint32_t width_,
                                     std::uint32_t height_) const {
    const platform::Font *font = nullptr;
    try {
        font = &capture_font();
    } catch (const std::runtime_error &) {
        throw std::runtime_error("Cannot create FPS capture overlay");
    }
    platform::Surface surface(static_cast<int>(width_), static_cast<int>(height_));
    surface.pixels() = std::move(pixels);
    surface.fill({8, 8, 152, 26}, 0xFF000000u);
    char text[64];
    if (game_fps_valid) {
        std::snprintf(text, sizeof text, "FPS juego: %.1f", game_fps);
    } else {
        std::snprintf(text, sizeof text, "FPS juego: --");
    }
    font->draw(surface, 14, 11, platform::utf8_to_utf16(text), 0xFF64FFAAu);
    pixels = std::move(surface.pixels());
}

void NativeDisplay::save_bitmap(const std::filesystem::path &path, bool overlay) const {
    std::vector<std::uint32_t> pixels;
    pixels_into(current, pixels);
    if (overlay) {
        draw_fps_overlay(pixels, width, height);
    }
    write_bitmap(path, pixels, width, height);
}

} // namespace orv
