#pragma once
// A small 2D drawing surface for the host's own overlays, menus and dialogs:
// 32-bit pixels 0xAARRGGBB (bytes B, G, R, A in memory), rows top to bottom,
// `width` words per row. Every operation clips to the surface, so callers may
// pass rectangles partly or wholly outside it. Fills and frames write their
// colour as given (alpha included); `blend` mixes by the source alpha.

#include <cstdint>
#include <vector>

namespace orv::platform {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

class Surface {
public:
    Surface() = default;
    Surface(int width, int height, std::uint32_t fill = 0);

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ <= 0 || height_ <= 0; }
    std::uint32_t *data() { return pixels_.data(); }
    const std::uint32_t *data() const { return pixels_.data(); }
    std::vector<std::uint32_t> &pixels() { return pixels_; }
    const std::vector<std::uint32_t> &pixels() const { return pixels_; }
    std::uint32_t at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

    // Resizes and fills the whole surface.
    void reset(int width, int height, std::uint32_t fill = 0);
    void fill(Rect area, std::uint32_t colour);
    // A one-pixel outline of `area` of the given thickness, inside the area.
    void frame(Rect area, std::uint32_t colour, int thickness = 1);
    // Mixes colour into the pixel by `coverage` (0..255) times the colour's alpha.
    void blend(int x, int y, std::uint32_t colour, std::uint32_t coverage);
    // Copies source with its top-left corner at (x, y), blending by its alpha.
    void blit(const Surface &source, int x, int y);

private:
    std::vector<std::uint32_t> pixels_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace orv::platform
