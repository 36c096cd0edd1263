/*
 * Checks the decoders that turn raw controller input into PSP button masks and stick bytes.
 * Hand-built byte reports go through the per-controller parsers first, then the shared hat and
 * axis formulas are checked at their limits. The last tests cover the table-driven generic decoder
 * and the positional and XInput mappings. The parsers and both pad decoders give a PadReport,
 * where a rejected report is expected to carry no buttons and both sticks at 128.
 */
#include "host/shell/pad_reports.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

using namespace psp;
using Bytes = std::vector<std::uint8_t>;

// Builds a zero-filled report and sets the listed offsets, each of which must be below size
// because the index is not checked. Unlisted bytes stay 0, and that has a meaning for a hat: 0 is
// up, so the simple DualSense case with 0x10 in byte 5 expects kUp as well as square.
Bytes report(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes r(size, 0);
    for (const auto &[at, value] : bytes) r[at] = value;
    return r;
}

struct ReportCase {
    const char *name;
    PadReport (*parse)(std::span<const std::uint8_t>);
    Bytes bytes;
    bool valid;
    std::uint32_t buttons;
    std::uint8_t lx, ly;
};

// In the first case byte 5 is 0x28: the low nibble 8 means no hat direction and 0x20 is cross.
// Byte 6 is 0x21, where 0x01 is L1 and 0x20 is options. Over Bluetooth the same DualShock 4 fields
// sit two bytes later. For the DualSense, report id 0x01 has two layouts told apart by length: 10
// bytes keep the buttons at 5 and 6, 32 bytes at 8 and 9.
TEST(PadReports, Fixtures) {
    // The full Switch report packs two 12-bit stick values into bytes 6 to 8. For 0xAB, 0xCD, 0x10
    // the X value is 0xDAB and its upper eight bits are 0xDA. Y is 0x10C, giving 0x10, which is
    // then flipped to 255 - 0x10 = 0xEF. The simple report, id 0x3F, has Y the right way round
    // already, so 0x22 stays 0x22.
    const ReportCase cases[] = {
        {"ds4 usb: hat none, cross, L1, options", parse_dualshock4,
         report(10, {{0, 0x01}, {1, 0x20}, {2, 0xF0}, {5, 0x28}, {6, 0x21}}), true, kCross | kL | kStart, 0x20, 0xF0},
        {"ds4 usb: hat down-left, square circle", parse_dualshock4, report(10, {{0, 0x01}, {5, 0x55}}), true,
         kDown | kLeft | kSquare | kCircle, 0, 0},
        {"ds4 usb too short", parse_dualshock4, report(9, {{0, 0x01}, {5, 0x28}}), false, 0, 128, 128},
        {"ds4 bluetooth: right, triangle, R1, share", parse_dualshock4,
         report(12, {{0, 0x11}, {3, 0x11}, {4, 0x22}, {7, 0x82}, {8, 0x12}}), true, kRight | kTriangle | kR | kSelect,
         0x11, 0x22},
        {"ds4 bluetooth too short", parse_dualshock4, report(11, {{0, 0x11}}), false, 0, 128, 128},
        {"ds4 other report id", parse_dualshock4, report(64, {{0, 0x05}}), false, 0, 128, 128},
        {"dualsense usb full", parse_dualsense, report(32, {{0, 0x01}, {1, 7}, {2, 9}, {8, 0x28}, {9, 0x20}}), true,
         kCross | kStart, 7, 9},
        {"dualsense usb simple", parse_dualsense, report(10, {{0, 0x01}, {1, 7}, {2, 9}, {5, 0x10}, {6, 0x01}}), true,
         kUp | kSquare | kL, 7, 9},
        {"dualsense bluetooth", parse_dualsense, report(12, {{0, 0x31}, {2, 3}, {3, 4}, {9, 0x40}, {10, 0x02}}), true,
         kUp | kCircle | kR, 3, 4},
        {"dualsense bluetooth too short", parse_dualsense, report(11, {{0, 0x31}}), false, 0, 128, 128},
        {"switch full: faces, R, minus, up, L; ly 255", parse_switch_pro,
         report(12, {{0, 0x30}, {3, 0x4F}, {4, 0x01}, {5, 0x42}, {6, 0x00}, {7, 0x08}, {8, 0x00}}), true,
         kSquare | kTriangle | kCross | kCircle | kR | kSelect | kUp | kL, 0x80, 255},
        {"switch full: stick bits 4 to 11", parse_switch_pro,
         report(12, {{0, 0x30}, {4, 0x02}, {5, 0x0D}, {6, 0xAB}, {7, 0xCD}, {8, 0x10}}), true,
         kStart | kDown | kRight | kLeft, 0xDA, 0xEF},
        {"switch simple: L R plus, hat 4", parse_switch_pro,
         report(12, {{0, 0x3F}, {1, 0x31}, {2, 0x02}, {3, 4}, {5, 0x11}, {7, 0x22}}), true,
         kCross | kL | kR | kStart | kDown, 0x11, 0x22},
        {"switch too short", parse_switch_pro, report(11, {{0, 0x30}}), false, 0, 128, 128},
        {"switch other id", parse_switch_pro, report(49, {{0, 0x21}}), false, 0, 128, 128},
        {"empty", parse_dualsense, Bytes{}, false, 0, 128, 128},
    };
    for (const ReportCase &c : cases) {
        const PadReport r = c.parse(c.bytes);
        // The name is printed on failure because the cases share these lines.
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.buttons, c.buttons) << c.name;
        EXPECT_EQ(r.lx, c.lx) << c.name;
        EXPECT_EQ(r.ly, c.ly) << c.name;
    }
}

TEST(PadReports, HatAndStickFormula) {
    // Hat values run clockwise from up in eighths of a turn, so odd values are diagonals and set
    // two bits. Anything outside 0 to 7 means no direction.
    const std::uint32_t hats[] = {kUp, kUp | kRight, kRight, kDown | kRight, kDown, kDown | kLeft, kLeft, kUp | kLeft};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hat_directions(i), hats[i]);
    EXPECT_EQ(hat_directions(8), 0u);
    EXPECT_EQ(hat_directions(-1), 0u);

    struct Axis {
        std::int64_t value, minimum, maximum;
        std::uint8_t byte;
    };
    // The range is scaled to 0 to 255 and truncated: 1 in 0 to 2 is 127.5, so 127. Values outside
    // the range are clamped to its ends. An empty range (3 to 3) or a reversed one (9 to 3) gives
    // the centre, 128.
    const Axis axes[] = {{0, 0, 255, 0},          {255, 0, 255, 255},
                         {1, 0, 2, 127},          {-32768, -32768, 32767, 0},
                         {0, -32768, 32767, 127}, {32767, -32768, 32767, 255},
                         {300, 0, 255, 255},      {-5, 0, 255, 0},
                         {5, 3, 3, 128},          {5, 9, 3, 128}};
    for (const Axis &a : axes) EXPECT_EQ(axis_byte(a.value, a.minimum, a.maximum), a.byte) << a.value;

    // Deflected means more than 64 away from 128: 63 is 65 away and counts, while 64 and 192 are
    // exactly 64 away and do not.
    EXPECT_TRUE(stick_deflected(63));
    EXPECT_FALSE(stick_deflected(64));
    EXPECT_FALSE(stick_deflected(128));
    EXPECT_FALSE(stick_deflected(192));
    EXPECT_TRUE(stick_deflected(193));

    // 7849 is XInput's dead zone for the left stick, and a value up to it gives no byte at all.
    // The first value past it is scaled over the full range, (7850 + 32768) * 255 / 65535 = 158,
    // so the output jumps away from the centre.
    EXPECT_EQ(xinput_stick_x(7849), std::nullopt);
    EXPECT_EQ(xinput_stick_x(-7849), std::nullopt);
    EXPECT_EQ(xinput_stick_x(7850), std::optional<std::uint8_t>(158));
    EXPECT_EQ(xinput_stick_x(-32768), std::optional<std::uint8_t>(0));
    EXPECT_EQ(xinput_stick_x(32767), std::optional<std::uint8_t>(255));
    EXPECT_EQ(xinput_stick_y(32767), std::optional<std::uint8_t>(0)); // up
    EXPECT_EQ(xinput_stick_y(-32768), std::optional<std::uint8_t>(255));
}

TEST(PadReports, GenericDecoder) {
    // The index is the pad's button number and the entry is the PSP bit it sets; 0 sets nothing.
    const std::array<std::uint32_t, 16> table{kSquare, kCross, kCircle, kTriangle, kL, kR, kL, kR,
                                              kSelect, kStart, 0,       0,         0,  0,  0,  0};
    GenericReport r;
    // Button 40 lies past the 16 table entries and must be ignored. Its bit needs a 64-bit
    // operand, as shifting a 32-bit one that far is undefined.
    r.buttons = (1u << 0) | (1u << 9) | (std::uint64_t{1} << 40);
    PadReport d = decode_generic(r, table);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.buttons, kSquare | kStart);
    EXPECT_EQ(d.lx, 127); // no X axis: centred
    EXPECT_EQ(d.ly, 127);

    r = {};
    r.has_hat = true;
    // This hat counts from 1, so its minimum is subtracted before the direction is looked up: 3
    // becomes 2, right. 0 and 9 fall outside the declared range and give no direction.
    r.hat_min = 1;
    r.hat_max = 8;
    const std::pair<std::int32_t, std::uint32_t> hats[] = {{1, kUp}, {3, kRight}, {8, kUp | kLeft}, {0, 0}, {9, 0}};
    for (const auto &[value, buttons] : hats) {
        r.hat = value;
        EXPECT_EQ(decode_generic(r, table).buttons, buttons) << value;
    }
    // The hat is still declared but has no value, which must read as no direction.
    r.hat.reset();
    EXPECT_EQ(decode_generic(r, table).buttons, 0u);

    r = {};
    r.has_x = true;
    r.x = 1023;
    r.x_min = 0;
    r.x_max = 1023;
    r.has_y = true; // present but unreadable
    r.y_min = 0;
    r.y_max = 1023;
    d = decode_generic(r, table);
    EXPECT_EQ(d.lx, 255);
    EXPECT_EQ(d.ly, 127);
}

TEST(PadReports, PositionalPads) {
    using B = PadButton;
    const std::uint32_t faces =
        pad_button_bit(B::south) | pad_button_bit(B::west) | pad_button_bit(B::back) | pad_button_bit(B::dpad_left);
    // Y is flipped end for end, which takes -32768 to 32767 and -1 to 0. That is why -1 is the Y
    // value that lands on 128, as 0 does for X.
    const PadReport known = decode_known_pad(faces, 0, -1);
    EXPECT_EQ(known.buttons, kCross | kSquare | kSelect | kLeft);
    EXPECT_EQ(known.lx, 128);
    EXPECT_EQ(known.ly, 128);
    EXPECT_EQ(decode_known_pad(0, -32768, 32767).lx, 0);
    EXPECT_EQ(decode_known_pad(0, -32768, 32767).ly, 0);
    EXPECT_EQ(decode_known_pad(0, 32767, -32768).ly, 255);
    // Guide and the stick click have no PSP counterpart and are dropped.
    EXPECT_EQ(decode_known_pad(pad_button_bit(B::guide) | pad_button_bit(B::left_stick), 0, 0).buttons, 0u);

    const std::uint16_t word = xinput_buttons(pad_button_bit(B::south) | pad_button_bit(B::east) |
                                              pad_button_bit(B::start) | pad_button_bit(B::dpad_down));
    EXPECT_EQ(word, 0x1000 | 0x2000 | 0x0010 | 0x0002);
    // The mapping goes by position: 0x1000, the south button, is cross and 0x2000, the east one,
    // is circle. The next check covers the remaining eight bits of the twelve that are mapped.
    EXPECT_EQ(xinput_to_psp(word), kCircle | kCross | kStart | kDown);
    EXPECT_EQ(xinput_to_psp(0x0020 | 0x0100 | 0x0200 | 0x4000 | 0x8000 | 0x0001 | 0x0004 | 0x0008),
              kSelect | kL | kR | kSquare | kTriangle | kUp | kLeft | kRight);
}

} // namespace
} // namespace orv
