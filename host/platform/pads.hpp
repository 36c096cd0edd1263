#pragma once
// Game pads through SDL2, read on the UI thread.
//
// Pads SDL knows as game controllers (Xbox pads, DualShock 4, DualSense,
// Switch Pro: matched by SDL's controller type and by USB vendor and product
// id) are read through the game-controller API as positional buttons; every
// other pad through the joystick API as numbered buttons, the first hat and
// the first two axes. Each SDL joystick instance is opened once, through one
// of the two APIs, so one physical pad never appears twice. SDL's conventions
// are converted here, once: the controller stick's vertical axis becomes up
// positive, a hat bitmask becomes 0..7 clockwise from up (8 centred).
// Joystick events are allowed while the window is in the background.
//
// PadReader is not thread-safe: one thread (the UI thread) creates it, calls
// refresh and destroys it; what it returns is plain data for other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orv::platform {

struct PadState {
    std::uint64_t id = 0; // SDL joystick instance id, never reused while SDL runs
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool controller = false; // read through the game-controller API
    bool xbox = false;       // an Xbox-type controller

    // controller API: bit i is orv::PadButton i (south, east, west, north, ...)
    std::uint32_t positional = 0;
    std::int16_t stick_x = 0; // right positive
    std::int16_t stick_y = 0; // up positive

    // joystick API: bit n - 1 is button n (up to 64)
    std::uint64_t buttons = 0;
    bool has_hat = false;
    std::int32_t hat = 8;               // 0..7 clockwise from up, 8 centred
    std::optional<std::int32_t> axis_x; // -32768..32767, right positive
    std::optional<std::int32_t> axis_y; // -32768..32767, down positive
};

class PadReader {
public:
    // Initialises SDL's joystick and game-controller subsystems. `known` tells
    // which vendor and product ids are the known pad kinds that SDL's
    // game-controller API reads (Xbox-type controllers always are).
    explicit PadReader(std::function<bool(std::uint16_t vendor, std::uint16_t product)> known);
    ~PadReader();
    PadReader(const PadReader &) = delete;
    PadReader &operator=(const PadReader &) = delete;

    bool available() const { return available_; }

    // Opens pads that appeared, closes pads that went away and returns the
    // state of every attached pad.
    std::vector<PadState> refresh();

private:
    struct Open;
    std::function<bool(std::uint16_t, std::uint16_t)> known_;
    bool available_ = false;
    std::vector<std::unique_ptr<Open>> open_;
};

// Test support: a virtual pad SDL treats like a device (the dummy video driver
// is enough). A non-zero vendor and product make it a known kind.
class VirtualPad {
public:
    VirtualPad(bool controller, std::uint16_t vendor, std::uint16_t product);
    ~VirtualPad();
    VirtualPad(const VirtualPad &) = delete;
    VirtualPad &operator=(const VirtualPad &) = delete;

    bool attached() const { return device_index_ >= 0; }
    // Controller buttons are numbered as orv::PadButton, joystick buttons from 0.
    void set_button(int button, bool down);
    // Controller axes: 0 left x, 1 left y (SDL's directions: right and down positive).
    void set_axis(int axis, std::int16_t value);
    void set_hat(std::int32_t position); // 0..7 clockwise from up, 8 centred

private:
    int device_index_ = -1;
    std::int32_t instance_ = -1;
    void *joystick_ = nullptr;
};

} // namespace orv::platform
