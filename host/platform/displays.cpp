/*
 * Asks SDL anew on each call and copies the answers into plain values, so no state is kept here
 * and no SDL memory reaches the caller.
 */
#include "host/platform/displays.hpp"

#include <SDL.h>

namespace orv::platform {

std::vector<Display> list_displays() {
    std::vector<Display> displays;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds{};
        SDL_Rect usable{};
        if (SDL_GetDisplayBounds(i, &bounds) != 0) {
            // A skipped monitor shifts the later ones: if 1 of 0..2 fails, SDL's 2 lands at index
            // 1.
            continue;
        }
        if (SDL_GetDisplayUsableBounds(i, &usable) != 0) {
            usable = bounds;
        }
        Display display;
        display.bounds = {bounds.x, bounds.y, bounds.w, bounds.h};
        display.usable = {usable.x, usable.y, usable.w, usable.h};
        SDL_DisplayMode mode{};
        if (SDL_GetCurrentDisplayMode(i, &mode) == 0) {
            display.width = mode.w;
            display.height = mode.h;
            display.refresh_hz = mode.refresh_rate;
        } else {
            // Without a mode the refresh rate stays 0.
            display.width = bounds.w;
            display.height = bounds.h;
        }
        displays.push_back(display);
    }
    return displays;
}

bool set_clipboard_text(const std::string &text) { return SDL_SetClipboardText(text.c_str()) == 0; }

std::string clipboard_text() {
    char *text = SDL_GetClipboardText();
    std::string copy = text != nullptr ? text : "";
    // SDL allocated the text, so SDL must free it, after the copy.
    SDL_free(text);
    return copy;
}

} // namespace orv::platform
