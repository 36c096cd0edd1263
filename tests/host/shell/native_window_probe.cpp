// Opens the game window through the display controller and shows a test
// pattern of one pixel format, for screenshots of the real window taken by
// native_window_screenshot.py. Prints "READY" once the frame is painted, then
// waits for a line on standard input (or its end) and exits.
//
// The pattern: 16 x 16 blocks, block (bx, by) holding value
// pattern_value(bx, by, format), never black in any format.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "host/graphics/native_display.hpp"

namespace {

std::uint32_t pattern_value(std::uint32_t bx, std::uint32_t by, std::uint32_t format) {
    const std::uint32_t h = (bx * 2654435761u) ^ (by * 40503u * 65537u);
    switch (format) {
    case 0: return (h & 0xFFFFu) | 0x0400u;                     // green never 0
    case 1: return (h & 0x7FFFu) | 0x0200u | ((bx & 1u) << 15); // alpha bit alternates; shown opaque
    case 2: return (h & 0xFFFFu) | 0x0080u;
    default: return (h & 0xFFFFFFFFu) | 0x00008000u;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: native_window_probe FORMAT [dialog]\n");
        return 1;
    }
    const auto format = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const bool dialog = argc == 3 && std::string(argv[2]) == "dialog";
    orv::EncorePreferences::fps = dialog;
    strata::GuestMemory memory(0x2000000u);
    orv::NativeDisplay display(memory, true);
    if (display.set_mode(0, 480, 272) != 0) {
        return 1;
    }
    const std::uint32_t size = format == 3 ? 4 : 2;
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 480; ++x) {
            const std::uint32_t address = strata::GuestMemory::kVramBase + (512 * y + x) * size;
            const std::uint32_t v = pattern_value(x / 16, y / 16, format);
            if (size == 4) {
                memory.store32(address, v);
            } else {
                memory.store16(address, static_cast<std::uint16_t>(v));
            }
        }
    }
    if (display.set_buffer(strata::GuestMemory::kVramBase, 512, format, 0) != 0) {
        return 1;
    }
    if (dialog) {
        display.begin_text_input(u"\u30CB\u30C3\u30AF\u30CD\u30FC\u30E0 (m\u00E1x. 8)", u"Jugador", 8);
    }
    orv::NativeWindow::sync();
    orv::NativeWindow::sync();
    std::cout << "READY" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    if (dialog && line == "outcome") {
        // The player's answer comes from the X server (typed by the test).
        for (int tries = 0; tries < 3000; ++tries) {
            if (auto outcome = display.take_text_input()) {
                std::cout << "OUTCOME accepted=" << (outcome->accepted ? 1 : 0)
                          << " text=" << orv::platform::utf16_to_utf8(outcome->text) << std::endl;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::cout << "OUTCOME none" << std::endl;
        return 1;
    }
    return 0;
}
