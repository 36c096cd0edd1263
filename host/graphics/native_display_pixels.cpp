// Frame-buffer conversion: the 16-bit formats are one look-up in a 65536-entry
// table each, the 32-bit format a per-word shuffle the compiler vectorises; the
// per-pixel path through guest memory serves only buffers without one direct
// host pointer (a VRAM range that wraps into the next 2 MiB mirror).

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/graphics/native_display.hpp"

namespace orv {

namespace {

constexpr std::uint32_t expand5(std::uint32_t c) { return (c << 3) | (c >> 2); }
constexpr std::uint32_t expand6(std::uint32_t c) { return (c << 2) | (c >> 4); }
constexpr std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Red and blue swapped, alpha forced opaque.
inline std::uint32_t shuffle8888(std::uint32_t w) {
    return (w << 16) | (w & 0xFF00u) | ((w >> 16) & 0xFFu) | 0xFF000000u;
}

// Rows are converted by loops the compiler vectorises (the shuffle) or
// unrolls (the look-ups); source and destination never overlap.
[[gnu::optimize("O3")]] void convert_row8888(std::uint32_t *__restrict dst, const std::uint8_t *__restrict src,
                                             std::uint32_t count) {
    for (std::uint32_t x = 0; x < count; ++x) {
        std::uint32_t w;
        std::memcpy(&w, src + std::size_t{x} * 4, 4);
        dst[x] = shuffle8888(w);
    }
}

[[gnu::optimize("O3")]] void convert_row16(std::uint32_t *__restrict dst, const std::uint8_t *__restrict src,
                                           std::uint32_t count, const std::uint32_t *__restrict table) {
    for (std::uint32_t x = 0; x < count; ++x) {
        std::uint16_t v;
        std::memcpy(&v, src + std::size_t{x} * 2, 2);
        dst[x] = table[v];
    }
}

} // namespace

std::uint32_t psp_pixel_bgra(std::uint32_t value, std::uint32_t format) {
    switch (format) {
    case 0: return argb(0xFF, expand5(value & 0x1F), expand6((value >> 5) & 0x3F), expand5((value >> 11) & 0x1F));
    case 1:
        return argb((value & 0x8000u) != 0 ? 0xFF : 0, expand5(value & 0x1F), expand5((value >> 5) & 0x1F),
                    expand5((value >> 10) & 0x1F));
    case 2:
        return argb(((value >> 12) & 0xF) * 17, (value & 0xF) * 17, ((value >> 4) & 0xF) * 17,
                    ((value >> 8) & 0xF) * 17);
    case 3: return argb(value >> 24, value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
    default: throw std::invalid_argument("Unknown framebuffer pixel format");
    }
}

const std::array<std::vector<std::uint32_t>, 3> &NativeDisplay::bgra_tables() {
    static const std::array<std::vector<std::uint32_t>, 3> tables = [] {
        std::array<std::vector<std::uint32_t>, 3> built;
        for (std::uint32_t f = 0; f < 3; ++f) {
            built[f].resize(65536);
            for (std::uint32_t i = 0; i < 65536; ++i) {
                built[f][i] = psp_pixel_bgra(i, f) | 0xFF000000u;
            }
        }
        return built;
    }();
    return tables;
}

void NativeDisplay::pixels_into(const Buffer &buffer, std::vector<std::uint32_t> &pixels) const {
    // Every entry is written below, so the resize needs no fill: black for
    // no buffer, whole rows or single pixels otherwise.
    pixels.resize(static_cast<std::size_t>(width) * height);
    if (buffer.address == 0 || width == 0 || height == 0) {
        std::fill(pixels.begin(), pixels.end(), 0xFF000000u);
        return;
    }
    const std::uint32_t size = buffer.format == 3 ? 4 : 2;
    const std::uint64_t extent = (std::uint64_t{buffer.stride} * (height - 1) + width) * size;
    if (!memory.contains(buffer.address, extent)) {
        throw std::runtime_error("Native drawing view outside mapped memory");
    }
    const std::uint8_t *base = memory.raw_pointer(buffer.address, extent);
    std::uint32_t *out = pixels.data();
    if (base != nullptr) {
        if (buffer.format == 3) {
            for (std::uint32_t y = 0; y < height; ++y) {
                convert_row8888(out + std::size_t{y} * width, base + std::uint64_t{buffer.stride} * y * 4, width);
            }
        } else {
            const std::uint32_t *table = bgra_tables()[buffer.format].data();
            for (std::uint32_t y = 0; y < height; ++y) {
                convert_row16(out + std::size_t{y} * width, base + std::uint64_t{buffer.stride} * y * 2, width, table);
            }
        }
        return;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t address =
                buffer.address + static_cast<std::uint32_t>((std::uint64_t{buffer.stride} * y + x) * size);
            const std::uint32_t value = size == 4 ? memory.load32(address) : memory.load16(address);
            out[std::size_t{y} * width + x] = psp_pixel_bgra(value, buffer.format) | 0xFF000000u;
        }
    }
}

} // namespace orv
