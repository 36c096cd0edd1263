/*
 * Connects the game window's key hooks and a UI-thread timer to the key latch and GamepadHub. Each
 * tick refreshes the pads, publishes them and then publishes the keyboard state. start and stop do
 * their pad work inside UI-thread calls, so opening, polling and closing do not overlap.
 */
#include "host/shell/native_input.hpp"

#include "host/platform/key_map.hpp"
#include "host/platform/pads.hpp"
#include "host/platform/window.hpp"
#include "host/shell/native_window.hpp"

#include <memory>

namespace orv {

namespace {

// The UI thread's timers are keyed by window id; SDL numbers its windows from
// 1 upwards, so this id never meets a real window.
constexpr std::uint32_t kPadPollListener = 0xFFFF0001u;

// Used only from code that runs on the UI thread, which is why it has no lock.
std::unique_ptr<platform::PadReader> &reader() {
    static std::unique_ptr<platform::PadReader> pads;
    return pads;
}

bool known_pad(std::uint16_t vendor, std::uint16_t product) {
    return identify_pad(vendor, product).kind != PadKind::generic;
}

} // namespace

NativeInput::~NativeInput() { stop(); }

void NativeInput::start() {
    if (started_) return;
    WindowHooks &hooks = WindowHooks::shared();
    // The hooks capture this object, so stop must remove them before it is destroyed.
    hooks.key_down = [this](const platform::WindowEvent &event) {
        keyboard.down(platform::virtual_key(event.keycode), event.repeat);
        GamepadHub::instance().set_style(InputStyle::keyboard);
    };
    hooks.clear_keys = [this] { keyboard.take(); };

    platform::UiThread &ui = platform::UiThread::instance();
    ui.call([&ui] {
        reader() = std::make_unique<platform::PadReader>(known_pad);
        ui.listen(kPadPollListener, [](const platform::WindowEvent &event) {
            // Other event kinds are ignored, and so is a tick that finds no reader.
            if (event.kind != platform::WindowEvent::Kind::timer || !reader()) return;
            const std::vector<platform::PadState> pads = reader()->refresh();
            GamepadHub::instance().publish(pads);
            platform::KeyboardState::instance().publish_from_sdl();
        });
        ui.add_timer(kPadPollListener, 1, kPollPeriodMs);
    });
    started_ = true;
}

void NativeInput::stop() {
    if (!started_) return;
    started_ = false;
    WindowHooks &hooks = WindowHooks::shared();
    hooks.key_down = nullptr;
    hooks.clear_keys = nullptr;
    platform::UiThread &ui = platform::UiThread::instance();
    ui.call([&ui] {
        // The listener goes before the reader it uses.
        ui.unlisten(kPadPollListener);
        reader().reset();
    });
    // Publishing an empty list comes after polling has ended, as a later tick could put the pads
    // back. It clears held buttons that would otherwise stay in the hub.
    GamepadHub::instance().publish({});
}

} // namespace orv
