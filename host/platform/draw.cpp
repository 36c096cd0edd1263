/*
 * Draws in software on one row-by-row pixel vector. Rectangle operations first cut their area down
 * with clip and then index the pixels without further checks, while blend tests its single point.
 * Both blend and blit go through mix, whereas fill and frame overwrite.
 */
#include "host/platform/draw.hpp"

#include <algorithm>

namespace orv::platform {

namespace {

// The part of `area` inside a width x height surface (possibly empty).
Rect clip(Rect area, int width, int height) {
    const int x0 = std::max(area.x, 0);
    const int y0 = std::max(area.y, 0);
    const int x1 = std::min(area.x + std::max(area.w, 0), width);
    const int y1 = std::min(area.y + std::max(area.h, 0), height);
    // For x = -5 and w = 20 on a surface 10 wide, x0 is 0 and x1 is 10. An area wholly outside
    // gives a negative difference, which becomes 0.
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

std::uint32_t mix(std::uint32_t under, std::uint32_t over, std::uint32_t a) {
    if (a == 0) {
        return under;
    }
    if (a >= 255) {
        return over | 0xFF000000u;
    }
    std::uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t u = (under >> shift) & 0xFFu;
        // Adding 127 rounds to nearest: 255 over 0 at alpha 128 gives 128.
        const std::uint32_t o = (over >> shift) & 0xFFu;
        out |= ((o * a + u * (255 - a) + 127) / 255) << shift;
    }
    const std::uint32_t ua = under >> 24;
    // Alpha accumulates: 128 over 128 gives 128 + 63 = 191.
    const std::uint32_t oa = a + ua * (255 - a) / 255;
    return out | (std::min<std::uint32_t>(oa, 255) << 24);
}

} // namespace

Surface::Surface(int width, int height, std::uint32_t fill) { reset(width, height, fill); }

void Surface::reset(int width, int height, std::uint32_t fill) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    pixels_.assign(static_cast<std::size_t>(width_) * height_, fill);
}

void Surface::fill(Rect area, std::uint32_t colour) {
    const Rect r = clip(area, width_, height_);
    for (int y = r.y; y < r.y + r.h; ++y) {
        std::uint32_t *row = pixels_.data() + static_cast<std::size_t>(y) * width_;
        std::fill(row + r.x, row + r.x + r.w, colour);
    }
}

void Surface::frame(Rect area, std::uint32_t colour, int thickness) {
    const int t = std::max(1, thickness);
    fill({area.x, area.y, area.w, t}, colour);
    fill({area.x, area.y + area.h - t, area.w, t}, colour);
    // The sides span only the rows between the two bars; a negative height clips to nothing.
    fill({area.x, area.y + t, t, area.h - 2 * t}, colour);
    fill({area.x + area.w - t, area.y + t, t, area.h - 2 * t}, colour);
}

void Surface::blend(int x, int y, std::uint32_t colour, std::uint32_t coverage) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    const std::uint32_t a = (colour >> 24) * std::min<std::uint32_t>(coverage, 255) / 255;
    std::uint32_t &p = pixels_[static_cast<std::size_t>(y) * width_ + x];
    p = mix(p, colour & 0x00FFFFFFu, a);
}

void Surface::blit(const Surface &source, int x, int y) {
    const Rect r = clip({x, y, source.width(), source.height()}, width_, height_);
    for (int row = r.y; row < r.y + r.h; ++row) {
        // The clipped area lies within the placed source, so the unchecked at stays in range.
        for (int col = r.x; col < r.x + r.w; ++col) {
            const std::uint32_t s = source.at(col - x, row - y);
            std::uint32_t &p = pixels_[static_cast<std::size_t>(row) * width_ + col];
            p = mix(p, s & 0x00FFFFFFu, s >> 24);
        }
    }
}

} // namespace orv::platform
