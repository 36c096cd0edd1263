/*
 * Reads game pads through SDL and offers virtual ones that SDL treats as devices. PadReader keeps
 * one Open per attached pad; each refresh updates SDL, drops detached pads, opens new ones and
 * then copies out every pad's state. The choice between the controller and joystick APIs is made
 * once, at opening, and decides which PadState fields are filled. VirtualPad feeds input in at the
 * SDL end, so it reaches refresh by the same path as a real device.
 */
#include "host/platform/pads.hpp"

#include <SDL.h>

#include <algorithm>
#include <array>

namespace orv::platform {

namespace {

struct HatEntry {
    Uint8 mask;
    std::int32_t position;
};
// SDL's hat bitmasks against positions 0..7 clockwise from up.
constexpr std::array<HatEntry, 8> kHats{{{SDL_HAT_UP, 0},
                                         {SDL_HAT_RIGHTUP, 1},
                                         {SDL_HAT_RIGHT, 2},
                                         {SDL_HAT_RIGHTDOWN, 3},
                                         {SDL_HAT_DOWN, 4},
                                         {SDL_HAT_LEFTDOWN, 5},
                                         {SDL_HAT_LEFT, 6},
                                         {SDL_HAT_LEFTUP, 7}}};

// Centred and the impossible combinations are 8.
std::int32_t hat_position(Uint8 mask) {
    // The whole mask must match, so up and down together find no entry and give 8.
    for (const HatEntry &entry : kHats) {
        if (entry.mask == mask) return entry.position;
    }
    return 8;
}

// The inverse of hat_position, for VirtualPad; anything outside 0..7, 8 included, becomes centred.
Uint8 hat_mask(std::int32_t position) {
    for (const HatEntry &entry : kHats) {
        if (entry.position == position) return entry.mask;
    }
    return SDL_HAT_CENTERED;
}

bool xbox_type(SDL_GameControllerType type) {
    return type == SDL_CONTROLLER_TYPE_XBOX360 || type == SDL_CONTROLLER_TYPE_XBOXONE;
}

} // namespace

// One opened pad, held by unique_ptr so that its SDL handle is closed exactly once. When
// controller is set, joystick is borrowed from it and goes with it.
struct PadReader::Open {
    SDL_JoystickID id = -1;
    SDL_GameController *controller = nullptr;
    SDL_Joystick *joystick = nullptr; // owned only when controller is null
    PadState state;

    ~Open() {
        if (controller) {
            SDL_GameControllerClose(controller);
        } else if (joystick) {
            SDL_JoystickClose(joystick);
        }
    }
};

PadReader::PadReader(std::function<bool(std::uint16_t, std::uint16_t)> known) : known_(std::move(known)) {
    // Both hints are set before the subsystems start, so they already hold for the first pad
    // opened.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // Positional buttons: A is the south button on every pad, whatever it says.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // On failure available_ stays false: refresh then returns an empty list and the destructor
    // skips the matching quit.
    available_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) == 0;
}

PadReader::~PadReader() {
    // Pads must be closed while SDL still runs; left to member destruction, they would be closed
    // after the quit below.
    open_.clear();
    if (available_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
}

std::vector<PadState> PadReader::refresh() {
    std::vector<PadState> states;
    if (!available_) return states;
    SDL_GameControllerUpdate();

    // The handle is never null here, as only pads with a joystick are stored. A pad plugged in
    // again gets a new instance id and is opened afresh below.
    std::erase_if(open_, [](const std::unique_ptr<Open> &pad) { return !SDL_JoystickGetAttached(pad->joystick); });

    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        // Device indexes shift as pads come and go, so the instance id is what identifies a pad. A
        // negative id means the index no longer names a device.
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        if (id < 0) continue;
        if (std::any_of(open_.begin(), open_.end(), [&](const auto &pad) { return pad->id == id; })) continue;
        auto pad = std::make_unique<Open>();
        pad->id = id;
        PadState &state = pad->state;
        state.id = static_cast<std::uint64_t>(id);
        state.vendor = SDL_JoystickGetDeviceVendor(index);
        state.product = SDL_JoystickGetDeviceProduct(index);
        state.xbox = xbox_type(SDL_GameControllerTypeForIndex(index));
        const bool known = state.xbox || (known_ && known_(state.vendor, state.product));
        // Both tests are needed: a pad SDL has a mapping for still goes through the joystick API
        // unless it is an Xbox type or known_ accepts its ids.
        if (known && SDL_IsGameController(index)) {
            pad->controller = SDL_GameControllerOpen(index);
            if (pad->controller) pad->joystick = SDL_GameControllerGetJoystick(pad->controller);
            state.controller = pad->controller != nullptr;
        }
        // Also the fallback when opening as a controller failed; xbox is cleared so that it is set
        // only along with controller.
        if (!pad->controller) {
            state.xbox = false;
            pad->joystick = SDL_JoystickOpen(index);
        }
        // A pad that could not be opened is dropped here and tried again at the next refresh.
        if (pad->joystick) open_.push_back(std::move(pad));
    }

    for (const auto &pad : open_) {
        PadState &state = pad->state;
        if (pad->controller) {
            // The state lives on between refreshes, so the bits are cleared before the held
            // buttons are added.
            state.positional = 0;
            for (int b = 0; b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; ++b) {
                if (SDL_GameControllerGetButton(pad->controller, static_cast<SDL_GameControllerButton>(b))) {
                    state.positional |= 1u << b;
                }
            }
            state.stick_x = SDL_GameControllerGetAxis(pad->controller, SDL_CONTROLLER_AXIS_LEFTX);
            // SDL's vertical axis is down positive; -y - 1 maps its range onto itself.
            const Sint16 down = SDL_GameControllerGetAxis(pad->controller, SDL_CONTROLLER_AXIS_LEFTY);
            // Up at -32768 becomes 32767 and down at 32767 becomes -32768, where plain negation of
            // -32768 would not fit 16 bits. A centred stick therefore reads -1, not 0.
            state.stick_y = static_cast<std::int16_t>(-static_cast<int>(down) - 1);
        } else {
            SDL_Joystick *joystick = pad->joystick;
            state.buttons = 0;
            // The mask has 64 bits and a shift beyond them is undefined, so later buttons are
            // ignored.
            const int buttons = std::min(SDL_JoystickNumButtons(joystick), 64);
            for (int b = 0; b < buttons; ++b) {
                if (SDL_JoystickGetButton(joystick, b)) state.buttons |= std::uint64_t{1} << b;
            }
            state.has_hat = SDL_JoystickNumHats(joystick) > 0;
            state.hat = state.has_hat ? hat_position(SDL_JoystickGetHat(joystick, 0)) : 8;
            const int axes = SDL_JoystickNumAxes(joystick);
            // A missing axis stays empty rather than 0, so callers can tell it from a centred one.
            state.axis_x.reset();
            state.axis_y.reset();
            if (axes > 0) state.axis_x = SDL_JoystickGetAxis(joystick, 0);
            if (axes > 1) state.axis_y = SDL_JoystickGetAxis(joystick, 1);
        }
        states.push_back(state);
    }
    return states;
}

// SDL counts subsystem starts, so this one can live beside a PadReader. If a step up to the attach
// fails, device_index_ stays negative, joystick_ stays null and the setters do nothing.
VirtualPad::VirtualPad(bool controller, std::uint16_t vendor, std::uint16_t product) {
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return;
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = controller ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    desc.naxes = controller ? SDL_CONTROLLER_AXIS_MAX : 2;
    desc.nbuttons = controller ? SDL_CONTROLLER_BUTTON_MAX : 12;
    desc.nhats = controller ? 0 : 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    if (controller) {
        // One bit per control tells SDL which ones exist: with 6 axes, (1 << 6) - 1 = 0x3F.
        desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    }
    desc.name = controller ? "orv virtual controller" : "orv virtual joystick";
    device_index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (device_index_ < 0) {
        // Balances the start above, since the destructor returns early for a pad that never
        // attached.
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
        return;
    }
    instance_ = SDL_JoystickGetDeviceInstanceID(device_index_);
    joystick_ = SDL_JoystickOpen(device_index_);
}

VirtualPad::~VirtualPad() {
    if (device_index_ < 0) return;
    if (joystick_) SDL_JoystickClose(static_cast<SDL_Joystick *>(joystick_));
    // The index from the constructor may have shifted since, so the device is found again by its
    // instance id before detaching.
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
        if (SDL_JoystickGetDeviceInstanceID(index) == instance_) {
            SDL_JoystickDetachVirtual(index);
            break;
        }
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
}

// SDL applies virtual input at its next update, so a change shows up in the next refresh.
void VirtualPad::set_button(int button, bool down) {
    if (joystick_) SDL_JoystickSetVirtualButton(static_cast<SDL_Joystick *>(joystick_), button, down ? 1 : 0);
}

void VirtualPad::set_axis(int axis, std::int16_t value) {
    if (joystick_) SDL_JoystickSetVirtualAxis(static_cast<SDL_Joystick *>(joystick_), axis, value);
}

void VirtualPad::set_hat(std::int32_t position) {
    if (joystick_) SDL_JoystickSetVirtualHat(static_cast<SDL_Joystick *>(joystick_), 0, hat_mask(position));
}

} // namespace orv::platform
