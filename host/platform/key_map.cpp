/*
 * Turns SDL key codes into virtual-key numbers and keeps 256 pressed-key bits in four atomic
 * 64-bit words. publish_from_sdl maps SDL's held keys through virtual_key and overwrites all four
 * words, so it also replaces what set and release_all did before. The words are stored one after
 * another, so a reader may briefly see some old and some new.
 */
#include "host/platform/key_map.hpp"

#include <SDL.h>

namespace orv::platform {

namespace {

// Runs of SDL key codes with consecutive virtual keys; single keys are runs
// of one.
struct KeyRun {
    SDL_Keycode first;
    SDL_Keycode last;
    std::uint32_t virtual_first;
};

// Both ends are inclusive and the first match wins: SDLK_c lies 2 past SDLK_a, giving 0x41 + 2 =
// 0x43. Keypad 0 has its own run because SDL numbers it after keypad 9.
constexpr KeyRun kKeyRuns[] = {
    {SDLK_a, SDLK_z, 0x41},
    {SDLK_0, SDLK_9, 0x30},
    {SDLK_F1, SDLK_F12, 0x70},
    {SDLK_KP_1, SDLK_KP_9, 0x61},
    {SDLK_KP_0, SDLK_KP_0, 0x60},
    {SDLK_BACKSPACE, SDLK_BACKSPACE, 0x08},
    {SDLK_TAB, SDLK_TAB, 0x09},
    {SDLK_RETURN, SDLK_RETURN, 0x0D},
    {SDLK_KP_ENTER, SDLK_KP_ENTER, 0x0D},
    {SDLK_LSHIFT, SDLK_LSHIFT, 0x10},
    {SDLK_RSHIFT, SDLK_RSHIFT, 0x10},
    {SDLK_LCTRL, SDLK_LCTRL, 0x11},
    {SDLK_RCTRL, SDLK_RCTRL, 0x11},
    {SDLK_LALT, SDLK_LALT, 0x12},
    {SDLK_RALT, SDLK_RALT, 0x12},
    {SDLK_PAUSE, SDLK_PAUSE, 0x13},
    {SDLK_ESCAPE, SDLK_ESCAPE, 0x1B},
    {SDLK_SPACE, SDLK_SPACE, 0x20},
    {SDLK_PAGEUP, SDLK_PAGEUP, 0x21},
    {SDLK_PAGEDOWN, SDLK_PAGEDOWN, 0x22},
    {SDLK_END, SDLK_END, 0x23},
    {SDLK_HOME, SDLK_HOME, 0x24},
    {SDLK_LEFT, SDLK_LEFT, 0x25},
    {SDLK_UP, SDLK_UP, 0x26},
    {SDLK_RIGHT, SDLK_RIGHT, 0x27},
    {SDLK_DOWN, SDLK_DOWN, 0x28},
    {SDLK_INSERT, SDLK_INSERT, 0x2D},
    {SDLK_DELETE, SDLK_DELETE, 0x2E},
};

} // namespace

std::uint32_t virtual_key(std::int32_t sdl_keycode) {
    for (const KeyRun &run : kKeyRuns) {
        if (sdl_keycode >= run.first && sdl_keycode <= run.last) {
            return run.virtual_first + static_cast<std::uint32_t>(sdl_keycode - run.first);
        }
    }
    return 0;
}

KeyboardState &KeyboardState::instance() {
    static KeyboardState state;
    return state;
}

bool KeyboardState::down(std::uint32_t key) const {
    if (key >= 256) return false;
    // The upper bits pick the word and the low six the bit: key 0x41 (65) is bit 1 of word 1.
    return (bits_[key >> 6].load() >> (key & 63)) & 1;
}

void KeyboardState::set(std::uint32_t key, bool is_down) {
    if (key >= 256) return;
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    if (is_down) {
        // An atomic read-modify-write, so the other 63 keys of the word are not lost.
        bits_[key >> 6].fetch_or(bit);
    } else {
        bits_[key >> 6].fetch_and(~bit);
    }
}

void KeyboardState::release_all() {
    for (auto &word : bits_) word.store(0);
}

void KeyboardState::publish_from_sdl() {
    int count = 0;
    const Uint8 *keys = SDL_GetKeyboardState(&count);
    // Collected aside first, so readers never see a held key drop out during the scan. Left and
    // right Shift share 0x10, and OR-ing keeps it down while either is held.
    std::array<std::uint64_t, 4> next{};
    for (int scancode = 0; keys && scancode < count; ++scancode) {
        if (!keys[scancode]) continue;
        // SDL's array is indexed by physical key; this conversion applies the current keyboard
        // layout.
        const std::uint32_t key = virtual_key(SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode)));
        if (key != 0 && key < 256) next[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    for (std::size_t i = 0; i < next.size(); ++i) bits_[i].store(next[i]);
}

} // namespace orv::platform
