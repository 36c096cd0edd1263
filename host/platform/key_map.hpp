#pragma once
// Keyboard keys as the host's virtual-key numbers (the Windows numbering the
// bindings use: 'A'..'Z' and '0'..'9' are their characters, Enter 0x0D, the
// arrows 0x25..0x28...), and the keyboard state the UI thread publishes.
//
// virtual_key maps an SDL key code through one table; 0 means the key has no
// virtual-key number here. KeyboardState is written by the UI thread and read
// from any thread without a lock.

#include <array>
#include <atomic>
#include <cstdint>

namespace orv::platform {

std::uint32_t virtual_key(std::int32_t sdl_keycode);

class KeyboardState {
public:
    static KeyboardState &instance();

    bool down(std::uint32_t key) const;
    void set(std::uint32_t key, bool down);
    void release_all();

    // UI thread: takes SDL's current keyboard state over as a whole.
    void publish_from_sdl();

private:
    std::array<std::atomic<std::uint64_t>, 4> bits_{};
};

} // namespace orv::platform
