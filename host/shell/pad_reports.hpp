#pragma once
// Pure decoders from game-pad input to PSP button bits and stick bytes, before
// any remapping: the three HID report layouts of the known pads (report id
// first; too short or another id is invalid), the generic decoder for pads
// described only by their buttons, hat and axes, and the mapping of a known
// pad read through positional buttons (south, east, west, north...).
//
// The bits reported here are the canonical bits of the physical buttons:
// south cross, east circle, west square, north triangle, as on a DualShock 4.

#include "host/shell/host_pad.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace orv {

struct PadReport {
    std::uint32_t buttons = 0;
    std::uint8_t lx = 128;
    std::uint8_t ly = 128;
    bool valid = false;
};

PadReport parse_dualshock4(std::span<const std::uint8_t> report);
PadReport parse_dualsense(std::span<const std::uint8_t> report);
PadReport parse_switch_pro(std::span<const std::uint8_t> report);

// Hat 0..7 clockwise from up to direction bits; anything else gives none.
std::uint32_t hat_directions(std::int32_t hat);

// A logical axis value to a stick byte: (value - min) * 255 / (max - min),
// truncated and clamped to 0..255; 128 when max <= min.
std::uint8_t axis_byte(std::int64_t value, std::int64_t minimum, std::int64_t maximum);

// The state of a generic pad: pressed button usages (bit n - 1 is button n,
// up to 64), and the hat and the X and Y axes with their logical ranges, each
// present or not and readable or not.
struct GenericReport {
    std::uint64_t buttons = 0;
    bool has_hat = false;
    std::optional<std::int32_t> hat;
    std::int32_t hat_min = 0, hat_max = 7;
    bool has_x = false;
    std::optional<std::int32_t> x;
    std::int32_t x_min = 0, x_max = 0;
    bool has_y = false;
    std::optional<std::int32_t> y;
    std::int32_t y_min = 0, y_max = 0;
};

// Buttons 1 to 16 give the entries of `table` (ButtonMap::generic); an axis
// that is missing or unreadable reads as 127, centred. Always valid.
PadReport decode_generic(const GenericReport &report, const std::array<std::uint32_t, 16> &table);

// Positional buttons of a pad read through a game-controller layer.
enum class PadButton : std::uint8_t {
    south,
    east,
    west,
    north,
    back,
    guide,
    start,
    left_stick,
    right_stick,
    left_shoulder,
    right_shoulder,
    dpad_up,
    dpad_down,
    dpad_left,
    dpad_right,
};

constexpr std::uint32_t pad_button_bit(PadButton button) { return 1u << static_cast<unsigned>(button); }

// A DualShock 4, DualSense or Switch Pro pad given as positional buttons and
// a left stick in signed 16-bit units, right and up positive.
PadReport decode_known_pad(std::uint32_t positional, std::int16_t stick_x, std::int16_t stick_y);

// The XInput button word of an Xbox pad given as positional buttons.
std::uint16_t xinput_buttons(std::uint32_t positional);

// The XInput button word to PSP bits (A circle, B cross, X square, Y triangle).
std::uint32_t xinput_to_psp(std::uint16_t word);

// An XInput thumb value to a stick byte, or none inside the dead zone
// (|value| <= 7849). Vertical values are up positive.
std::optional<std::uint8_t> xinput_stick_x(std::int16_t value);
std::optional<std::uint8_t> xinput_stick_y(std::int16_t value);

} // namespace orv
