/*
 * Combines key bindings and attached pads into one HostPad, with 128 as stick centre. On one side,
 * publish takes pad snapshots, decodes and remaps the non-Xbox ones at once, and stores Xbox pads
 * almost raw. On the other, read_host_pad samples the keyboard, calls GamepadHub::read to merge
 * the stored pads, and finishes the Xbox decoding there. The hub's lock guards the device map, the
 * Xbox list and the last Xbox reading, while the current style is an atomic outside it. Whichever
 * source shows fresh activity last sets that style.
 */
#include "host/shell/input.hpp"

#include "host/platform/key_map.hpp"
#include "host/shell/pad_reports.hpp"
#include "host/shell/settings.hpp"

#include <algorithm>
#include <array>

namespace orv {

namespace {

struct KnownPad {
    std::uint16_t vendor;
    std::uint16_t product;
    PadKind kind;
};
constexpr std::array<KnownPad, 9> kKnownPads{{
    {0x054C, 0x05C4, PadKind::dualshock4},
    {0x054C, 0x09CC, PadKind::dualshock4},
    {0x054C, 0x0BA0, PadKind::dualshock4},
    {0x054C, 0x0CE6, PadKind::dualsense},
    {0x054C, 0x0DF2, PadKind::dualsense},
    {0x057E, 0x2006, PadKind::switch_pro},
    {0x057E, 0x2007, PadKind::switch_pro},
    {0x057E, 0x2009, PadKind::switch_pro},
    {0x057E, 0x2017, PadKind::switch_pro},
}};

constexpr std::uint32_t kStickLeft = 0x4A, kStickRight = 0x4C, kStickUp = 0x49, kStickDown = 0x4B;

// Neither key or both keys give the centre: J alone yields 0, L alone 255, J with L 128.
std::uint8_t key_axis(bool low, bool high) { return low == high ? 128 : (low ? 0 : 255); }

} // namespace

// The atomic OR keeps bits latched by earlier presses until take or clear removes them. The scan
// runs on after a match, so every entry with this code contributes its buttons.
void NativeKeyboard::down(std::uint32_t key, bool repeat) {
    if (repeat) return;
    for (const auto &[code, buttons] : ButtonMap::instance().keys) {
        if (code == key) latch_.fetch_or(buttons);
    }
}

// Both ids must match an entry. Anything else is generic, which makes publish decode the raw
// buttons and axes instead of the positional ones.
PadIdentity identify_pad(std::uint16_t vendor, std::uint16_t product) {
    for (const KnownPad &pad : kKnownPads) {
        if (pad.vendor == vendor && pad.product == product) {
            return {pad.kind, pad.kind == PadKind::switch_pro ? InputStyle::nintendo : InputStyle::playstation};
        }
    }
    return {PadKind::generic, InputStyle::generic};
}

// Several source bits may map to the same target, since results are ORed. For example, 0x00010003
// becomes 0x00010000 | table[0] | table[1]. The style is used directly as an index, so it must
// have a table in ButtonMap.
std::uint32_t remap_buttons(InputStyle style, std::uint32_t buttons) {
    const auto &table = ButtonMap::instance().remap[static_cast<std::size_t>(style)];
    std::uint32_t result = buttons & 0xFFFF0000u;
    for (std::size_t i = 0; i < 16; ++i) {
        if (buttons & (1u << i)) result |= table[i];
    }
    return result;
}

GamepadHub &GamepadHub::instance() {
    static GamepadHub hub;
    return hub;
}

// Decides whether a source takes over the style. A button merely held does not count again on each
// poll, so it cannot take the style back from another device. A changed non-zero button word
// counts, even when it changed by releasing one of two buttons; a stick counts only when the
// source was idle before.
void GamepadHub::note_activity(InputStyle style, std::uint32_t buttons, std::uint8_t lx, std::uint8_t ly,
                               std::uint32_t previous_buttons, std::uint8_t previous_lx, std::uint8_t previous_ly) {
    const bool busy = buttons != 0 || stick_deflected(lx) || stick_deflected(ly);
    const bool was_idle = previous_buttons == 0 && !stick_deflected(previous_lx) && !stick_deflected(previous_ly);
    if (busy && (buttons != previous_buttons || was_idle)) set_style(style);
}

void GamepadHub::publish(std::span<const platform::PadState> pads) {
    const std::lock_guard guard(lock_);
    // Forgetting absent pads first means that a pad coming back under the same id is identified
    // afresh and starts with no earlier buttons.
    std::erase_if(devices_, [&](const auto &entry) {
        return std::none_of(pads.begin(), pads.end(), [&](const auto &pad) { return pad.id == entry.first; });
    });
    // The Xbox list is rebuilt on each publish and has no per-pad history. The previous state that
    // read compares with is kept for all Xbox pads together.
    xbox_.clear();
    for (const platform::PadState &pad : pads) {
        if (pad.xbox) {
            xbox_.push_back({xinput_buttons(pad.positional), pad.stick_x, pad.stick_y});
            continue;
        }
        // An existing entry keeps its identity and its last reading, so the table lookup runs only
        // when an id is new.
        auto [it, inserted] = devices_.try_emplace(pad.id);
        Device &device = it->second;
        if (inserted) {
            const PadIdentity identity = identify_pad(pad.vendor, pad.product);
            device.kind = identity.kind;
            device.style = identity.style;
        }
        PadReport report;
        // The positional layout is used only if the platform also treats the pad as a controller.
        // A known pad without that goes through the generic decoder but keeps its own style for
        // the remap below.
        if (pad.controller && device.kind != PadKind::generic) {
            report = decode_known_pad(pad.positional, pad.stick_x, pad.stick_y);
        } else {
            GenericReport generic;
            generic.buttons = pad.buttons;
            generic.has_hat = pad.has_hat;
            generic.hat = pad.hat;
            generic.has_x = pad.axis_x.has_value();
            generic.x = pad.axis_x;
            generic.x_min = -32768;
            generic.x_max = 32767;
            generic.has_y = pad.axis_y.has_value();
            generic.y = pad.axis_y;
            generic.y_min = -32768;
            generic.y_max = 32767;
            report = decode_generic(generic, ButtonMap::instance().generic);
        }
        // An undecodable report leaves the previous reading in place. A device that has had no
        // valid report stays inactive and is skipped by read.
        if (!report.valid) continue;
        std::uint32_t buttons = report.buttons;
        // Generic pads skip this table because decode_generic was already given the generic
        // bindings.
        if (device.style != InputStyle::keyboard && device.style != InputStyle::generic) {
            buttons = remap_buttons(device.style, buttons);
        }
        // Must run before the three stores below, which overwrite the previous reading it compares
        // against.
        note_activity(device.style, buttons, report.lx, report.ly, device.buttons, device.lx, device.ly);
        device.buttons = buttons;
        device.lx = report.lx;
        device.ly = report.ly;
        device.active = true;
    }
}

// Merges under the lock, so a publish cannot change the devices halfway. Each stick axis is
// overridden on its own, so x and y may come from different pads.
HostPad GamepadHub::read() {
    const std::lock_guard guard(lock_);
    HostPad result;
    for (const auto &[id, device] : devices_) {
        if (!device.active) continue;
        result.buttons |= device.buttons;
        if (stick_deflected(device.lx)) result.lx = device.lx;
        if (stick_deflected(device.ly)) result.ly = device.ly;
    }
    if (xbox_.empty()) return result;

    std::uint32_t word_bits = 0;
    std::uint8_t lx = 128, ly = 128;
    for (const XboxPad &pad : xbox_) {
        word_bits |= xinput_to_psp(pad.word);
        // An empty result leaves the centre or an earlier Xbox pad's value in place.
        if (const auto x = xinput_stick_x(pad.x)) lx = *x;
        if (const auto y = xinput_stick_y(pad.y)) ly = *y;
    }
    const std::uint32_t buttons = remap_buttons(InputStyle::xbox, word_bits);
    // Xbox activity is judged per read, not per publish, on the merged state of all Xbox pads. The
    // stored values are therefore those of the previous read that found an Xbox pad.
    note_activity(InputStyle::xbox, buttons, lx, ly, last_xinput_buttons_, last_xinput_lx_, last_xinput_ly_);
    last_xinput_buttons_ = buttons;
    last_xinput_lx_ = lx;
    last_xinput_ly_ = ly;
    result.buttons |= buttons;
    if (lx != 128) result.lx = lx;
    if (ly != 128) result.ly = ly;
    return result;
}

std::size_t GamepadHub::device_count() {
    const std::lock_guard guard(lock_);
    return devices_.size() + xbox_.size();
}

std::atomic<std::uint8_t> &glyph_style() {
    static std::atomic<std::uint8_t> style{0};
    return style;
}

// The early return comes before the style is touched, so the glyph style stays as it was while
// input is inactive or the menu is open.
HostPad read_host_pad(bool active) {
    if (!active || EncorePreferences::menu_open.load()) return {};
    const platform::KeyboardState &keys = platform::KeyboardState::instance();
    HostPad keyboard;
    for (const auto &[code, buttons] : ButtonMap::instance().keys) {
        if (keys.down(code)) keyboard.buttons |= buttons;
    }
    keyboard.lx = key_axis(keys.down(kStickLeft), keys.down(kStickRight));
    keyboard.ly = key_axis(keys.down(kStickUp), keys.down(kStickDown));

    GamepadHub &hub = GamepadHub::instance();
    // The keyboard claims the style on each call while a bound key is held. Doing so before
    // hub.read lets an Xbox pad that becomes active in the same call win.
    if (keyboard.buttons != 0 || keyboard.lx != 128 || keyboard.ly != 128) hub.set_style(InputStyle::keyboard);

    const HostPad pad = hub.read();
    HostPad result;
    result.buttons = keyboard.buttons | pad.buttons;
    // The pad wins per axis: with J held, a pad at 200 gives 200, while a centred pad gives the
    // keyboard's 0.
    result.lx = pad.lx != 128 ? pad.lx : keyboard.lx;
    result.ly = pad.ly != 128 ? pad.ly : keyboard.ly;
    glyph_style().store(static_cast<std::uint8_t>(hub.style()), std::memory_order_relaxed);
    return result;
}

} // namespace orv
