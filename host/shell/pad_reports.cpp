/*
 * Turns raw pad input of several kinds into PSP button bits plus one byte for each left stick
 * axis. The report parsers pick a layout by report id and length, then translate bits through
 * small from/to tables with map_bits(); a report that fits no layout comes back with valid false.
 * Pads known by position go through decode_known_pad(), or through xinput_buttons() and
 * xinput_to_psp(), which pass an XInput word between them. No state is kept between calls, so each
 * result depends on its arguments alone. Vertical bytes from signed sticks are flipped, because
 * the byte grows downwards.
 */
#include "host/shell/pad_reports.hpp"

#include <algorithm>
#include <cstdlib>

namespace orv {

namespace {

// Indexed by the hat value, clockwise from up; the odd entries are diagonals and carry two
// direction bits.
constexpr std::array<std::uint32_t, 8> kHatDirections{
    psp::kUp,   psp::kUp | psp::kRight,  psp::kRight, psp::kDown | psp::kRight,
    psp::kDown, psp::kDown | psp::kLeft, psp::kLeft,  psp::kUp | psp::kLeft};

struct BitMap {
    std::uint32_t from;
    std::uint32_t to;
};

// Bits without an entry in the table are dropped, and several set bits add up in the result.
std::uint32_t map_bits(std::uint32_t value, std::span<const BitMap> table) {
    std::uint32_t result = 0;
    for (const BitMap &entry : table) {
        if (value & entry.from) result |= entry.to;
    }
    return result;
}

// The two button bytes shared by the DualShock 4 and the DualSense.
constexpr BitMap kSonyA[] = {{0x10, psp::kSquare}, {0x20, psp::kCross}, {0x40, psp::kCircle}, {0x80, psp::kTriangle}};
constexpr BitMap kSonyB[] = {{0x01, psp::kL}, {0x02, psp::kR}, {0x10, psp::kSelect}, {0x20, psp::kStart}};

// The arguments after the report are byte offsets, and the caller must have checked that the
// report is long enough for them. Byte a holds the hat in its low four bits and the face buttons
// in its high four: 0x28 is hat 8, no direction, plus 0x20, cross.
PadReport sony(std::span<const std::uint8_t> r, std::size_t lx, std::size_t ly, std::size_t a, std::size_t b) {
    PadReport result;
    result.lx = r[lx];
    result.ly = r[ly];
    result.buttons = hat_directions(r[a] & 0x0F) | map_bits(r[a], kSonyA) | map_bits(r[b], kSonyB);
    result.valid = true;
    return result;
}

// The digit in each of these table names is the index of the report byte it is applied to in
// parse_switch_pro().
constexpr BitMap kSwitchFull3[] = {
    {0x01, psp::kSquare}, {0x02, psp::kTriangle}, {0x04, psp::kCross}, {0x08, psp::kCircle}, {0x40, psp::kR}};
constexpr BitMap kSwitchFull4[] = {{0x01, psp::kSelect}, {0x02, psp::kStart}};
constexpr BitMap kSwitchFull5[] = {
    {0x01, psp::kDown}, {0x02, psp::kUp}, {0x04, psp::kRight}, {0x08, psp::kLeft}, {0x40, psp::kL}};
constexpr BitMap kSwitchSimple1[] = {{0x01, psp::kCross},    {0x02, psp::kCircle}, {0x04, psp::kSquare},
                                     {0x08, psp::kTriangle}, {0x10, psp::kL},      {0x20, psp::kR}};
constexpr BitMap kSwitchSimple2[] = {{0x01, psp::kSelect}, {0x02, psp::kStart}};

// guide, left_stick and right_stick have no entry, so pressing them gives no PSP bit.
constexpr BitMap kKnownPad[] = {
    {pad_button_bit(PadButton::south), psp::kCross},     {pad_button_bit(PadButton::east), psp::kCircle},
    {pad_button_bit(PadButton::west), psp::kSquare},     {pad_button_bit(PadButton::north), psp::kTriangle},
    {pad_button_bit(PadButton::left_shoulder), psp::kL}, {pad_button_bit(PadButton::right_shoulder), psp::kR},
    {pad_button_bit(PadButton::start), psp::kStart},     {pad_button_bit(PadButton::back), psp::kSelect},
    {pad_button_bit(PadButton::dpad_up), psp::kUp},      {pad_button_bit(PadButton::dpad_right), psp::kRight},
    {pad_button_bit(PadButton::dpad_down), psp::kDown},  {pad_button_bit(PadButton::dpad_left), psp::kLeft},
};

constexpr BitMap kXinputWord[] = {
    {pad_button_bit(PadButton::dpad_up), 0x0001},       {pad_button_bit(PadButton::dpad_down), 0x0002},
    {pad_button_bit(PadButton::dpad_left), 0x0004},     {pad_button_bit(PadButton::dpad_right), 0x0008},
    {pad_button_bit(PadButton::start), 0x0010},         {pad_button_bit(PadButton::back), 0x0020},
    {pad_button_bit(PadButton::left_shoulder), 0x0100}, {pad_button_bit(PadButton::right_shoulder), 0x0200},
    {pad_button_bit(PadButton::south), 0x1000},         {pad_button_bit(PadButton::east), 0x2000},
    {pad_button_bit(PadButton::west), 0x4000},          {pad_button_bit(PadButton::north), 0x8000},
};

// South (0x1000) gives circle and east (0x2000) gives cross here, the reverse of kKnownPad. The
// two tables are therefore not interchangeable.
constexpr BitMap kXinputToPsp[] = {
    {0x0020, psp::kSelect},   {0x0010, psp::kStart},  {0x0001, psp::kUp},    {0x0008, psp::kRight},
    {0x0002, psp::kDown},     {0x0004, psp::kLeft},   {0x0100, psp::kL},     {0x0200, psp::kR},
    {0x8000, psp::kTriangle}, {0x1000, psp::kCircle}, {0x2000, psp::kCross}, {0x4000, psp::kSquare},
};

// A signed 16-bit stick value to a byte: -32768 is 0, 0 is 128, 32767 is 255.
std::uint8_t signed_stick_byte(std::int32_t value) { return static_cast<std::uint8_t>((value + 32768) >> 8); }

} // namespace

std::uint32_t hat_directions(std::int32_t hat) {
    return hat >= 0 && hat < 8 ? kHatDirections[static_cast<std::size_t>(hat)] : 0;
}

std::uint8_t axis_byte(std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
    // Also keeps the division below from dividing by zero when both limits are equal.
    if (maximum <= minimum) return 128;
    // The 64-bit type matters: a wide 32-bit axis range times 255 would overflow 32 bits.
    const std::int64_t scaled = (value - minimum) * 255 / (maximum - minimum);
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(scaled, 0, 255));
}

PadReport parse_dualshock4(std::span<const std::uint8_t> r) {
    // The length is tested before r[0], so an empty report is never indexed. The second layout is
    // the first one moved two bytes along.
    if (r.size() >= 10 && r[0] == 0x01) return sony(r, 1, 2, 5, 6);
    if (r.size() >= 12 && r[0] == 0x11) return sony(r, 3, 4, 7, 8);
    return {};
}

PadReport parse_dualsense(std::span<const std::uint8_t> r) {
    // Two layouts share id 0x01 and only the length tells them apart. The long one must be tested
    // first, because a long report would also pass the size test of the short one.
    if (r.size() >= 32 && r[0] == 0x01) return sony(r, 1, 2, 8, 9);
    if (r.size() >= 10 && r[0] == 0x01) return sony(r, 1, 2, 5, 6);
    if (r.size() >= 12 && r[0] == 0x31) return sony(r, 2, 3, 9, 10);
    return {};
}

PadReport parse_switch_pro(std::span<const std::uint8_t> r) {
    PadReport result;
    if (r.size() < 12) return result;
    if (r[0] == 0x30) {
        result.buttons = map_bits(r[3], kSwitchFull3) | map_bits(r[4], kSwitchFull4) | map_bits(r[5], kSwitchFull5);
        // The horizontal value has 12 bits: r[6] holds the low eight and the low half of r[7] the
        // top four. The shift keeps the upper eight bits and the mask removes the other half of
        // r[7]: r[6] = 0x00 and r[7] = 0x08 give 0x80, or 128.
        result.lx = static_cast<std::uint8_t>(((r[6] | (r[7] << 8)) >> 4) & 0xFF);
        // r[8] holds the top eight bits of the vertical value, which grows upwards, so it is
        // inverted: 0xF0 becomes 15.
        result.ly = static_cast<std::uint8_t>(255 - r[8]);
        result.valid = true;
    } else if (r[0] == 0x3F) {
        // In this layout the directions come from a hat, and both stick bytes are taken as they
        // are, without inversion.
        result.buttons = map_bits(r[1], kSwitchSimple1) | map_bits(r[2], kSwitchSimple2) | hat_directions(r[3]);
        result.lx = r[5];
        result.ly = r[7];
        result.valid = true;
    }
    return result;
}

PadReport decode_generic(const GenericReport &report, const std::array<std::uint32_t, 16> &table) {
    PadReport result;
    for (std::size_t n = 1; n <= table.size(); ++n) {
        if (report.buttons & (std::uint64_t{1} << (n - 1))) result.buttons |= table[n - 1];
    }
    if (report.has_hat && report.hat) {
        const std::int32_t value = *report.hat;
        // A value outside the declared range becomes 8, which is no direction. Otherwise the
        // minimum is subtracted, so a hat that counts 1 to 8 reports up as 1 and gets index 0. The
        // subtraction is done in 64 bits so that extreme limits cannot overflow.
        const std::int64_t hat =
            value < report.hat_min || value > report.hat_max ? 8 : std::int64_t{value} - report.hat_min;
        if (hat >= 0 && hat < 8) result.buttons |= hat_directions(static_cast<std::int32_t>(hat));
    }
    // A missing or unreadable axis reads as value 1 of 0..2, which is 127.
    const auto axis = [](bool has, const std::optional<std::int32_t> &value, std::int32_t minimum,
                         std::int32_t maximum) {
        // A present axis whose limits are equal or reversed gives 128 from axis_byte(), one more
        // than a missing axis.
        if (has && value) return axis_byte(*value, minimum, maximum);
        return axis_byte(1, 0, 2);
    };
    result.lx = axis(report.has_x, report.x, report.x_min, report.x_max);
    result.ly = axis(report.has_y, report.y, report.y_min, report.y_max);
    result.valid = true;
    return result;
}

PadReport decode_known_pad(std::uint32_t positional, std::int16_t stick_x, std::int16_t stick_y) {
    PadReport result;
    result.buttons = map_bits(positional, kKnownPad);
    result.lx = signed_stick_byte(stick_x);
    // Negating and subtracting 1 maps the signed range exactly onto itself: 32767 becomes -32768
    // and byte 0, while -32768 becomes 32767 and byte 255. Plain negation would turn -32768 into
    // 32768, which is out of range. A centred 0 gives 127.
    result.ly = signed_stick_byte(-std::int32_t{stick_y} - 1);
    result.valid = true;
    return result;
}

std::uint16_t xinput_buttons(std::uint32_t positional) {
    return static_cast<std::uint16_t>(map_bits(positional, kXinputWord));
}

std::uint32_t xinput_to_psp(std::uint16_t word) { return map_bits(word, kXinputToPsp); }

std::optional<std::uint8_t> xinput_stick_x(std::int16_t value) {
    // Widened before abs() so that -32768 has a positive counterpart.
    if (std::abs(std::int32_t{value}) <= 7849) return std::nullopt;
    // 8355840 is 32768 * 255, so this is (value + 32768) * 255 / 65535, truncated. The first value
    // past the dead zone, 7850, gives 158, and 32767 gives 255.
    return static_cast<std::uint8_t>((std::int32_t{value} * 255 + 8355840) / 65535);
}

std::optional<std::uint8_t> xinput_stick_y(std::int16_t value) {
    if (std::abs(std::int32_t{value}) <= 7849) return std::nullopt;
    // The same scale after the flip -value - 1: 7850 up gives 96, and 32767 gives 0.
    return static_cast<std::uint8_t>(((-std::int32_t{value} - 1) * 255 + 8355840) / 65535);
}

} // namespace orv
