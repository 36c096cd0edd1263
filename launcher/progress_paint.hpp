#pragma once
// The progress window's picture: a dark panel with the title, the status text
// (word-wrapped, ending in an ellipsis when it does not fit its box), the bar
// and the percentage. All geometry is in physical pixels of a 676 x 338
// client area; the bar fill of percent p ends at 40 + p * 596 / 100 (integer
// arithmetic) with a 2-pixel tip when p > 0.

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace orv::launcher {

inline constexpr int window_width = 676;
inline constexpr int window_height = 338;

void paint_progress(cairo_t *cr, int width, int height, int progress, std::string const &status);

// Frees the font caches of the text library; painting after it works again
// but loads them anew (for leak checks at the end of a process).
void release_paint_caches();

// The same picture as 0xAARRGGBB pixels, row by row (for tests).
std::vector<std::uint32_t> render_progress(int width, int height, int progress, std::string const &status);

} // namespace orv::launcher
