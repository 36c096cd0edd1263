/*
 * Device snapshots are published to the process-wide GamepadHub, keys are set in KeyboardState,
 * and the merged HostPad is checked along with the style chosen for on-screen glyphs. A publish
 * replaces the whole set of devices, and a read merges what the last publish held. read_host_pad
 * then joins the hub with the keyboard bindings. The builders at the top fill only the PadState
 * fields that their kind of device needs, so the raw HID path and the positional path are tested
 * apart.
 */
#include "host/shell/input.hpp"

#include "host/platform/key_map.hpp"
#include "host/shell/pad_reports.hpp"
#include "host/shell/settings.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace psp;
using platform::PadState;

// Each test runs in a process of its own (CTest), so the process-wide hub,
// map and key state start fresh.
PadState generic_pad(std::uint64_t id, std::uint64_t buttons, std::optional<std::int32_t> x = 0,
                     std::optional<std::int32_t> y = 0) {
    // 0x1234:0x0001 is no known pad, so the bits in buttons go through the generic table. An axis
    // given as nullopt stands for a device without that axis.
    PadState pad;
    pad.id = id;
    pad.vendor = 0x1234;
    pad.product = 0x0001;
    pad.buttons = buttons;
    pad.axis_x = x;
    pad.axis_y = y;
    return pad;
}

PadState controller_pad(std::uint64_t id, std::uint16_t vendor, std::uint16_t product, std::uint32_t positional) {
    PadState pad;
    pad.id = id;
    pad.vendor = vendor;
    pad.product = product;
    pad.controller = true;
    pad.positional = positional;
    pad.stick_y = -1; // SDL's centre
    return pad;
}

// Overwrites the centre value of stick_y left by controller_pad, so a test that gives no stick
// gets exactly 0 on both axes.
PadState xbox_pad(std::uint64_t id, std::uint32_t positional, std::int16_t x = 0, std::int16_t y = 0) {
    PadState pad = controller_pad(id, 0x045E, 0x028E, positional);
    pad.xbox = true;
    pad.stick_x = x;
    pad.stick_y = y;
    return pad;
}

// Makes a mask for the positional field. The buttons field of a generic pad takes raw button
// numbers instead, such as 1u << 9.
constexpr std::uint32_t bit(PadButton b) { return pad_button_bit(b); }

TEST(PadIdentity, KnownKindsByVendorAndProduct) {
    struct Case {
        std::uint16_t vendor, product;
        PadKind kind;
        InputStyle style;
    };
    // The last two rows hold a known vendor with an unlisted product, and a listed product under
    // the wrong vendor. Both must come out generic, so a match needs the pair and not one half of
    // it.
    const Case cases[] = {
        {0x054C, 0x05C4, PadKind::dualshock4, InputStyle::playstation},
        {0x054C, 0x09CC, PadKind::dualshock4, InputStyle::playstation},
        {0x054C, 0x0BA0, PadKind::dualshock4, InputStyle::playstation},
        {0x054C, 0x0CE6, PadKind::dualsense, InputStyle::playstation},
        {0x054C, 0x0DF2, PadKind::dualsense, InputStyle::playstation},
        {0x057E, 0x2006, PadKind::switch_pro, InputStyle::nintendo},
        {0x057E, 0x2007, PadKind::switch_pro, InputStyle::nintendo},
        {0x057E, 0x2009, PadKind::switch_pro, InputStyle::nintendo},
        {0x057E, 0x2017, PadKind::switch_pro, InputStyle::nintendo},
        {0x054C, 0x0268, PadKind::generic, InputStyle::generic},
        {0x057E, 0x05C4, PadKind::generic, InputStyle::generic},
    };
    for (const Case &c : cases) {
        // The failure text prints the ids in decimal: 0x054C shows as 1356.
        const PadIdentity id = identify_pad(c.vendor, c.product);
        EXPECT_EQ(id.kind, c.kind) << c.vendor << ":" << c.product;
        EXPECT_EQ(id.style, c.style) << c.vendor << ":" << c.product;
    }
}

TEST(NativeKeyboard, LatchesBoundKeysAndIgnoresRepeats) {
    NativeKeyboard keyboard;
    keyboard.down(0x5A, false); // Z: cross
    keyboard.down(0x41, true);  // A repeated: ignored
    keyboard.down(0x70, false); // F1: unbound
    EXPECT_EQ(keyboard.bits(), kCross);
    // A fresh press of the same key does latch. Bits stay set without a key-up until clear or take
    // removes them, so clearing cross leaves square for take.
    keyboard.down(0x41, false);
    keyboard.clear(kCross);
    EXPECT_EQ(keyboard.bits(), kSquare);
    EXPECT_EQ(keyboard.take(), kSquare);
    EXPECT_EQ(keyboard.bits(), 0u);
}

TEST(GamepadHub, GenericPadThroughTheGenericTable) {
    GamepadHub &hub = GamepadHub::instance();
    const PadState pads[] = {generic_pad(7, (1u << 0) | (1u << 9), std::nullopt, std::nullopt)};
    hub.publish(pads);
    const HostPad pad = hub.read();
    EXPECT_EQ(pad.buttons, kSquare | kStart);
    EXPECT_EQ(pad.lx, 128); // 127 from the missing axis is centred: the merge keeps 128
    EXPECT_EQ(hub.style(), InputStyle::generic);
}

TEST(GamepadHub, LaterDeviceOverridesDeflectedSticksAndButtonsCombine) {
    GamepadHub &hub = GamepadHub::instance();
    // The array is out of id order on purpose: merging goes by id, not by position. Pad 2 pushes X
    // to 255 over the 0 of pad 1, but its Y is centred, so the 255 of pad 1 stays.
    const PadState both[] = {generic_pad(2, 1u << 1, 32767, 0), generic_pad(1, 1u << 2, -32768, 32767)};
    hub.publish(both);
    HostPad pad = hub.read();
    EXPECT_EQ(pad.buttons, kCross | kCircle);
    EXPECT_EQ(pad.lx, 255); // id 2 comes after id 1
    EXPECT_EQ(pad.ly, 255);

    const PadState centred[] = {generic_pad(2, 0, 0, 0), generic_pad(1, 0, -32768, 32767)};
    hub.publish(centred);
    pad = hub.read();
    EXPECT_EQ(pad.lx, 0);
    EXPECT_EQ(pad.ly, 255);

    // An empty publish unplugs everything, and nothing of the former sticks or buttons may linger
    // in the next read.
    hub.publish({});
    EXPECT_EQ(hub.device_count(), 0u);
    EXPECT_EQ(hub.read(), HostPad{});
}

TEST(GamepadHub, KnownPadsUseTheirStyleRemap) {
    // The first index picks the style and the second a button of that style. The result is a mask,
    // so one button can press several guest buttons or, with 0, none.
    ButtonMap &map = ButtonMap::instance();
    // playstation: cross on CIRCLE; the south button then produces nothing.
    map.remap[2][13] |= kCross;
    map.remap[2][14] = 0;
    GamepadHub &hub = GamepadHub::instance();
    const PadState ds4[] = {controller_pad(3, 0x054C, 0x05C4, bit(PadButton::south))};
    hub.publish(ds4);
    EXPECT_EQ(hub.read().buttons, 0u);
    const PadState ds4_east[] = {controller_pad(3, 0x054C, 0x05C4, bit(PadButton::east) | bit(PadButton::dpad_up))};
    hub.publish(ds4_east);
    EXPECT_EQ(hub.read().buttons, kCircle | kCross | kUp);
    EXPECT_EQ(hub.style(), InputStyle::playstation);

    // The changes to the playstation row must not leak here: south on this pad still gives cross.
    const PadState pro[] = {controller_pad(4, 0x057E, 0x2009, bit(PadButton::south) | bit(PadButton::start))};
    hub.publish(pro);
    EXPECT_EQ(hub.device_count(), 1u);
    EXPECT_EQ(hub.read().buttons, kCross | kStart);
    EXPECT_EQ(hub.style(), InputStyle::nintendo);
}

TEST(GamepadHub, XboxPadsMergeAfterTheOthers) {
    GamepadHub &hub = GamepadHub::instance();
    // South sits in slot 13 of this row but in slot 14 of the playstation row, so slot numbers
    // cannot be carried from one style to another.
    ButtonMap::instance().remap[1][13] = kCircle | kTriangle; // A
    // The two stick values straddle the dead zone: 7849 is still inside and 7850 is the first
    // value outside. (7850 + 32768) / 256 rounds down to 158, the byte expected for X.
    const PadState pads[] = {generic_pad(1, 0, -32768, 0), xbox_pad(9, bit(PadButton::south), 7850, 7849)};
    hub.publish(pads);
    const HostPad pad = hub.read();
    EXPECT_EQ(pad.buttons, kCircle | kTriangle);
    EXPECT_EQ(pad.lx, 158); // the Xbox byte wins when it is not centred
    EXPECT_EQ(pad.ly, 128); // Y inside the dead zone, and 127 from the other pad is centred
    EXPECT_EQ(hub.style(), InputStyle::xbox);
}

TEST(GamepadHub, StyleFollowsNewActivityOnly) {
    GamepadHub &hub = GamepadHub::instance();
    const PadState held[] = {generic_pad(1, 1)};
    hub.publish(held);
    EXPECT_EQ(hub.style(), InputStyle::generic);
    hub.set_style(InputStyle::keyboard);
    hub.publish(held); // same buttons still held: no new activity
    EXPECT_EQ(hub.style(), InputStyle::keyboard);
    // 3 keeps bit 0 held and adds bit 1. That one new press is enough to take the style back from
    // the keyboard.
    const PadState more[] = {generic_pad(1, 3)};
    hub.publish(more);
    EXPECT_EQ(hub.style(), InputStyle::generic);
}

TEST(ReadHostPad, KeyboardBindingsAndStick) {
    platform::KeyboardState &keys = platform::KeyboardState::instance();
    keys.set(0x5A, true); // Z: cross
    keys.set(0x0D, true); // Enter: start
    keys.set(0x4A, true); // J: left
    keys.set(0x4B, true); // K: down
    HostPad pad = read_host_pad(true);
    EXPECT_EQ(pad.buttons, kCross | kStart);
    EXPECT_EQ(pad.lx, 0);
    EXPECT_EQ(pad.ly, 255);
    EXPECT_EQ(glyph_style().load(), 0);

    keys.set(0x4C, true); // J and L together centre the axis
    EXPECT_EQ(read_host_pad(true).lx, 128);

    // The keys are still held here and in the menu check below, so a neutral pad shows that input
    // is gated rather than absent.
    EXPECT_EQ(read_host_pad(false), HostPad{});
    EncorePreferences::menu_open = true;
    EXPECT_EQ(read_host_pad(true), HostPad{});
    EncorePreferences::menu_open = false;
}

TEST(ReadHostPad, PadSticksWinOverTheKeyboardAndSetTheGlyphStyle) {
    platform::KeyboardState::instance().set(0x4A, true); // J: left
    // X is centred on the pad, so the keyboard's left remains. Y is fully deflected, so the pad
    // supplies 255.
    const PadState pads[] = {generic_pad(1, 1u << 3, 0, 32767)};
    GamepadHub::instance().publish(pads);
    const HostPad pad = read_host_pad(true);
    EXPECT_EQ(pad.buttons, kTriangle);
    EXPECT_EQ(pad.lx, 0);
    EXPECT_EQ(pad.ly, 255);
    // The keyboard stick was active last.
    EXPECT_EQ(glyph_style().load(), static_cast<std::uint8_t>(InputStyle::keyboard));
    platform::KeyboardState::instance().release_all();
    // Releasing the keys alone does not count as pad activity. Button 4 in place of button 3 is a
    // new press, which moves the style to generic.
    const PadState other[] = {generic_pad(1, 1u << 4, 0, 32767)};
    GamepadHub::instance().publish(other);
    // Called for its effect: the glyph style is updated during the read.
    read_host_pad(true);
    EXPECT_EQ(glyph_style().load(), static_cast<std::uint8_t>(InputStyle::generic));
}

} // namespace
} // namespace orv
