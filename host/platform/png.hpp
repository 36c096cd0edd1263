#pragma once
// PNG pictures decoded with libpng (its simplified API) into 32-bit pixels.
// The header's size is checked before any pixel is decoded: a picture wider
// or taller than kMaxImageSide is refused, so a small hostile file can never
// make the decoder allocate gigabytes. The same decoder serves the settings
// menu's art and texture replacements.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace orv::platform {

inline constexpr std::uint32_t kMaxImageSide = 8192;

struct DecodedImage {
    // width x height pixels, rows top to bottom, bytes R, G, B, A in memory.
    std::vector<std::uint32_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Throws std::runtime_error "Cannot decode image: " + the reason (not a PNG,
// damaged data, or "too large WxH" above kMaxImageSide on either side).
DecodedImage decode_png(std::span<const std::uint8_t> bytes);
// The picture loader of the menu art and the texture packs: reads the file
// and decodes it; a file that cannot be read throws the same error.
DecodedImage decode_image_with_system(const std::filesystem::path &file);

// The pixels (R, G, B, A bytes, as decoded) as a PNG file's bytes; throws
// std::runtime_error "Cannot encode image: " + the reason.
std::vector<std::uint8_t> encode_png(const DecodedImage &image);

} // namespace orv::platform
