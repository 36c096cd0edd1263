#pragma once
// The monitors of the window system and the clipboard, as the game window's
// settings menu and online dialog need them. UI thread only (SDL's video
// subsystem runs there).

#include <string>
#include <vector>

#include "host/platform/draw.hpp"

namespace orv::platform {

struct Display {
    Rect bounds; // the whole monitor in virtual-screen coordinates
    Rect usable; // its work area
    int width = 0;
    int height = 0;
    int refresh_hz = 0;
};

// In the window system's order; empty when it gives none.
std::vector<Display> list_displays();

// Puts UTF-8 text on the clipboard; false when the window system refused it.
bool set_clipboard_text(const std::string &text);
std::string clipboard_text();

} // namespace orv::platform
