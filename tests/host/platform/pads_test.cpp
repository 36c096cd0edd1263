/*
 * Checks the translation of SDL key codes to virtual keys, the shared keyboard state, and the
 * reading of game pads. The pad tests plug in virtual SDL devices, set their inputs and compare
 * what PadReader reports on the next refresh. A device is reported either as a controller with
 * positional buttons or as a plain joystick with raw buttons, axes and a hat; the predicate given
 * to the reader and the device's identity decide which.
 */
#include "host/platform/key_map.hpp"
#include "host/platform/pads.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::platform {
namespace {

// The predicate handed to PadReader: just this one pair of vendor and product is known, so both
// numbers have to match.
bool known(std::uint16_t vendor, std::uint16_t product) { return vendor == 0x054C && product == 0x05C4; }

// Refreshes the reader and keeps the pads of one vendor, so other devices plugged into the machine
// do not change the counts.
std::vector<PadState> pads_of(PadReader &reader, std::uint16_t vendor) {
    std::vector<PadState> states = reader.refresh();
    std::erase_if(states, [&](const PadState &s) { return s.vendor != vendor; });
    return states;
}

TEST(KeyMap, SdlKeysToVirtualKeys) {
    struct Case {
        std::int32_t sdl;
        std::uint32_t key;
    };
    // Lower-case letters map to the upper-case codes, left and right shift share 0x10, and the
    // keypad's enter equals the main one. Function keys keep their distance: 0x3A to 0x45 becomes
    // 0x70 to 0x7B. A key without a mapping gives 0.
    const Case cases[] = {{'a', 0x41},        {'z', 0x5A},        {'0', 0x30},        {'9', 0x39},
                          {'\r', 0x0D},       {'\b', 0x08},       {'\t', 0x09},       {' ', 0x20},
                          {0x1B, 0x1B},       {'-', 0},           {'A', 0},           {0x4000003A, 0x70},
                          {0x40000045, 0x7B}, {0x40000052, 0x26}, {0x40000051, 0x28}, {0x40000050, 0x25},
                          {0x4000004F, 0x27}, {0x400000E1, 0x10}, {0x400000E5, 0x10}, {0x400000E0, 0x11},
                          {0x40000058, 0x0D}};
    for (const Case &c : cases) EXPECT_EQ(virtual_key(c.sdl), c.key) << std::hex << c.sdl;
}

TEST(KeyMap, KeyboardStateIsPublishedPerKey) {
    KeyboardState state;
    state.set(0x41, true);
    state.set(0xFF, true);
    // One past the last key: the write is ignored and reading it gives false.
    state.set(0x100, true);
    EXPECT_TRUE(state.down(0x41));
    EXPECT_TRUE(state.down(0xFF));
    EXPECT_FALSE(state.down(0x100));
    EXPECT_FALSE(state.down(0x42));
    state.set(0x41, false);
    EXPECT_FALSE(state.down(0x41));
    state.release_all();
    EXPECT_FALSE(state.down(0xFF));
}

TEST(Pads, GenericJoystickThroughTheJoystickApi) {
    PadReader reader(known);
    ASSERT_TRUE(reader.available());
    // Held in an optional so that the test can unplug the device by destroying it.
    std::optional<VirtualPad> pad(std::in_place, false, 0x1234, 0x0001);
    ASSERT_TRUE(pad->attached());
    pad->set_button(0, true);
    pad->set_button(9, true);
    // The hat is a set of direction bits: 1 for up plus 2 for right.
    pad->set_hat(3);
    pad->set_axis(0, -32768);
    pad->set_axis(1, 32767);
    std::vector<PadState> states = pads_of(reader, 0x1234);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].controller);
    EXPECT_FALSE(states[0].xbox);
    EXPECT_EQ(states[0].buttons, (1u << 0) | (1u << 9));
    EXPECT_TRUE(states[0].has_hat);
    EXPECT_EQ(states[0].hat, 3);
    EXPECT_EQ(states[0].axis_x, std::optional<std::int32_t>(-32768));
    EXPECT_EQ(states[0].axis_y, std::optional<std::int32_t>(32767));
    const std::uint64_t id = states[0].id;

    pad->set_hat(8);
    states = pads_of(reader, 0x1234);
    ASSERT_EQ(states.size(), 1u); // the same pad, not opened again
    // The id stays the same across refreshes, so a caller can follow one pad.
    EXPECT_EQ(states[0].id, id);
    EXPECT_EQ(states[0].hat, 8);

    pad.reset();
    EXPECT_TRUE(pads_of(reader, 0x1234).empty());
}

TEST(Pads, KnownPadThroughTheControllerApi) {
    PadReader reader(known);
    VirtualPad pad(true, 0x054C, 0x05C4);
    ASSERT_TRUE(pad.attached());
    pad.set_button(0, true);  // south
    pad.set_button(11, true); // dpad up
    pad.set_axis(0, 32767);
    pad.set_axis(1, 32767); // SDL: down
    const std::vector<PadState> states = pads_of(reader, 0x054C);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].controller);
    EXPECT_FALSE(states[0].xbox);
    EXPECT_EQ(states[0].positional, (1u << 0) | (1u << 11));
    EXPECT_EQ(states[0].stick_x, 32767);
    // SDL counts down as positive, so the axis is turned over. The result is -1 - 32767 = -32768,
    // not the -32767 of a plain negation; this form also keeps -32768 within 16 bits.
    EXPECT_EQ(states[0].stick_y, -32768); // up positive
}

TEST(Pads, UnknownControllerIsReadAsAJoystick) {
    PadReader reader(known);
    // The device offers the controller layout, but its product number is not known to the
    // predicate, so its raw button bits are reported.
    VirtualPad pad(true, 0x054C, 0x0268);
    ASSERT_TRUE(pad.attached());
    pad.set_button(2, true);
    const std::vector<PadState> states = pads_of(reader, 0x054C);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].controller);
    EXPECT_EQ(states[0].buttons, 1u << 2);
}

TEST(Pads, XboxControllerIsMarked) {
    PadReader reader(known);
    // The predicate rejects this vendor as well, yet the pad is read as a controller: the Xbox
    // mark does not depend on it.
    VirtualPad pad(true, 0x045E, 0x028E);
    ASSERT_TRUE(pad.attached());
    pad.set_button(1, true); // east
    const std::vector<PadState> states = pads_of(reader, 0x045E);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].controller);
    EXPECT_TRUE(states[0].xbox);
    EXPECT_EQ(states[0].positional, 1u << 1);
}

} // namespace
} // namespace orv::platform
