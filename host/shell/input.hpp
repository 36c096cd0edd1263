#pragma once
// The host's input devices merged into one pad reading in PSP terms.
//
// NativeKeyboard is the game window's key-press latch: key-downs OR their
// bound buttons in, so a press that begins and ends between two samples is
// still seen; the guest side takes or clears bits. GamepadHub holds the pads
// the UI thread publishes (publish, under the hub's one lock) and merges them
// for any thread (read). read_host_pad is the guest thread's entry: keyboard
// bindings and the fixed keyboard stick (J L I K) plus the pads; neutral
// while inactive or while the settings menu is open, and then no key or pad
// state is read at all.
//
// Pads of a known kind (DualShock 4, DualSense, Switch Pro by vendor and
// product id) and generic pads are remapped through their style's table of
// ButtonMap and merged in id order, a later pad's deflected stick overriding
// an earlier one's. Xbox pads are merged after them, as one more source whose
// non-centred stick bytes win. The style of the device with the latest
// activity becomes the glyph style.

#include "host/platform/pads.hpp"
#include "host/shell/bindings.hpp"
#include "host/shell/host_pad.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace orv {

class NativeKeyboard {
public:
    // Key-down of the game window; repeats are ignored.
    void down(std::uint32_t key, bool repeat);
    std::uint32_t bits() const { return latch_.load(); }
    std::uint32_t take() { return latch_.exchange(0); }
    void clear(std::uint32_t buttons) { latch_.fetch_and(~buttons); }

private:
    std::atomic<std::uint32_t> latch_{0};
};

enum class PadKind : std::uint8_t { generic = 0, dualshock4 = 1, dualsense = 2, switch_pro = 3 };

struct PadIdentity {
    PadKind kind;
    InputStyle style;
};

PadIdentity identify_pad(std::uint16_t vendor, std::uint16_t product);

class GamepadHub {
public:
    struct Device {
        InputStyle style = InputStyle::generic;
        PadKind kind = PadKind::generic;
        std::uint32_t buttons = 0;
        std::uint8_t lx = 128;
        std::uint8_t ly = 128;
        bool active = false;
    };

    static GamepadHub &instance();

    // UI thread: the attached pads as the platform layer read them. Pads
    // missing from the list are forgotten.
    void publish(std::span<const platform::PadState> pads);

    HostPad read();

    InputStyle style() const { return static_cast<InputStyle>(style_.load(std::memory_order_relaxed)); }
    void set_style(InputStyle style) { style_.store(static_cast<std::uint8_t>(style), std::memory_order_relaxed); }

    std::size_t device_count();

private:
    struct XboxPad {
        std::uint16_t word = 0;
        std::int16_t x = 0;
        std::int16_t y = 0;
    };

    void note_activity(InputStyle style, std::uint32_t buttons, std::uint8_t lx, std::uint8_t ly,
                       std::uint32_t previous_buttons, std::uint8_t previous_lx, std::uint8_t previous_ly);

    std::mutex lock_;
    std::map<std::uint64_t, Device> devices_;
    std::vector<XboxPad> xbox_;
    std::atomic<std::uint8_t> style_{0};
    std::uint32_t last_xinput_buttons_ = 0;
    std::uint8_t last_xinput_lx_ = 128;
    std::uint8_t last_xinput_ly_ = 128;
};

// The glyph style the button-glyph overlay draws; keyboard at start.
std::atomic<std::uint8_t> &glyph_style();

HostPad read_host_pad(bool active);

// Low 16 bits through the style's remap table by bit index; higher bits pass.
std::uint32_t remap_buttons(InputStyle style, std::uint32_t buttons);

} // namespace orv
