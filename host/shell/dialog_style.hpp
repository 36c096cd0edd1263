#pragma once
// The look both overlay dialogs share (text input and online): caption,
// margins and the colours of a plain system dialog, and the hit test of
// their controls.

#include <cstdint>

#include "host/platform/draw.hpp"

namespace orv::dialog_style {

inline constexpr int kCaptionHeight = 26;
inline constexpr int kMargin = 12;

inline constexpr std::uint32_t kFace = 0xFFF0F0F0u;
inline constexpr std::uint32_t kCaptionColour = 0xFF2B579Au;
inline constexpr std::uint32_t kBorder = 0xFF7A7A7Au;
inline constexpr std::uint32_t kInk = 0xFF000000u;
inline constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDefaultButton = 0xFF0078D7u;

inline bool inside(const platform::Rect &r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

} // namespace orv::dialog_style
