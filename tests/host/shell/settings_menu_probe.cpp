// The settings menu over the real game window, for settings_menu_screenshot.py.
//
// settings_menu_probe run ROOT: configures the preferences from ROOT's
// settings file, attaches the menu and the keyboard and pads, opens the game
// window through the display controller with a grey frame, prints "READY",
// then reads commands from standard input until "quit" or its end: "pad
// down" attaches a virtual generic pad holding Start and Select (HID buttons
// 10 and 9), "pad up" releases them; each answers "OK" once the menu's pad
// timer has seen it and the window repainted.
// settings_menu_probe check ROOT: a fresh start's view of the same files:
// prints "volume=", "window_size=" and the keyboard label of cross from the
// bindings file.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "host/graphics/native_display.hpp"
#include "host/platform/pads.hpp"
#include "host/shell/bindings.hpp"
#include "host/shell/native_input.hpp"
#include "host/shell/settings.hpp"
#include "host/shell/settings_menu.hpp"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_menu_probe run|check ROOT\n");
        return 1;
    }
    const std::string mode = argv[1];
    orv::EncorePreferences::configure(argv[2], "");
    if (mode == "check") {
        orv::ButtonMap map;
        for (const std::string &problem : map.load(orv::EncorePreferences::controls)) {
            std::cout << "problem=" << problem << "\n";
        }
        std::cout << "volume=" << orv::EncorePreferences::volume.load() << "\n"
                  << "window_size=" << orv::EncorePreferences::window_size.load() << "\n"
                  << "cross=" << map.label(orv::InputStyle::keyboard, 0x4000) << std::endl;
        return 0;
    }
    orv::EncoreSettingsMenu menu;
    orv::SettingsMenuAttachment attachment(menu);
    orv::NativeInput input;
    input.start();
    strata::GuestMemory memory(0x2000000u);
    orv::NativeDisplay display(memory, true);
    if (display.set_mode(0, 480, 272) != 0) {
        return 1;
    }
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 480; ++x) {
            memory.store32(strata::GuestMemory::kVramBase + (512 * y + x) * 4, 0xFF808080u);
        }
    }
    if (display.set_buffer(strata::GuestMemory::kVramBase, 512, 3, 0) != 0) {
        return 1;
    }
    orv::NativeWindow::sync();
    orv::NativeWindow::sync();
    std::cout << "READY" << std::endl;
    std::optional<orv::platform::VirtualPad> pad;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        const bool down = line == "pad down";
        orv::platform::UiThread::instance().call([&] {
            if (!pad) pad.emplace(false, 0x1234, 0x0001);
            pad->set_button(8, down);
            pad->set_button(9, down);
        });
        // The pad polling (5 ms) and the menu's timer (25 ms) take it up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        orv::NativeWindow::sync();
        std::cout << "OK" << std::endl;
    }
    orv::platform::UiThread::instance().call([&] { pad.reset(); });
    return 0;
}
