#pragma once
// One pad reading in PSP terms, and the PSP controller's button bits.
//
// The stick bytes run 0 (left, up) to 255 (right, down) with 128 centred; a
// byte counts as deflected outside the dead zone 64..192. Bits 16 to 31 of
// the button word pass through unchanged where a source sets them.

#include <cstdint>

namespace orv {

namespace psp {
inline constexpr std::uint32_t kSelect = 0x0001;
inline constexpr std::uint32_t kStart = 0x0008;
inline constexpr std::uint32_t kUp = 0x0010;
inline constexpr std::uint32_t kRight = 0x0020;
inline constexpr std::uint32_t kDown = 0x0040;
inline constexpr std::uint32_t kLeft = 0x0080;
inline constexpr std::uint32_t kL = 0x0100;
inline constexpr std::uint32_t kR = 0x0200;
inline constexpr std::uint32_t kTriangle = 0x1000;
inline constexpr std::uint32_t kCircle = 0x2000;
inline constexpr std::uint32_t kCross = 0x4000;
inline constexpr std::uint32_t kSquare = 0x8000;
} // namespace psp

struct HostPad {
    std::uint32_t buttons = 0;
    std::uint8_t lx = 128;
    std::uint8_t ly = 128;

    friend bool operator==(const HostPad &, const HostPad &) = default;
};

constexpr bool stick_deflected(std::uint8_t value) { return value <= 63 || value >= 193; }

} // namespace orv
