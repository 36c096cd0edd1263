// The heartbeat's window reader that encore_boot installs, over a real game
// window (SDL's offscreen driver): no window, then the frames the display
// hands in as the window counts them, and the window's presenter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/graphics/native_display.hpp"
#include "host/shell/boot_session.hpp"
#include "host/shell/native_window.hpp"
#include "host/shell/settings.hpp"
#include "strata/guest_memory"

namespace {

TEST(BootWindowProgress, ReadsTheDisplaysWindowOnceItExists) {
    const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "boot_window_progress";
    std::filesystem::remove_all(root);
    orv::EncorePreferences::configure(root, "");
    orv::WindowHooks::shared() = {};

    strata::GuestMemory memory(0x2000000u);
    orv::NativeDisplay display(memory, true);
    const orv::WindowProgressReader read = orv::window_progress_reader(display);
    const orv::WindowProgress before = read();
    EXPECT_FALSE(before.present);
    EXPECT_EQ(before.presenter, "none");
    EXPECT_EQ(before.presented_frames, 0u);

    // The first mode set makes the window; each new buffer is a game frame.
    ASSERT_EQ(display.set_mode(0, 480, 272), 0u);
    ASSERT_NE(display.window, nullptr);
    const std::uint32_t buffers[] = {strata::GuestMemory::kVramBase, strata::GuestMemory::kVramBase + 0x44000};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(display.set_buffer(buffers[i % 2], 512, 3, 0), 0u);
    }
    orv::NativeWindow::sync();
    const orv::WindowProgress during = read();
    EXPECT_TRUE(during.present);
    EXPECT_FALSE(during.minimized);
    EXPECT_EQ(during.presented_frames, display.window->frames.load());
    EXPECT_EQ(during.presented_frames, 3u);
    EXPECT_EQ(during.presenter, display.window->presenter());
    EXPECT_EQ(during.presenter, "gdi");
    EXPECT_EQ(during.latency_count, 0u);
    EXPECT_EQ(display.window->take_latency().samples, 0u);

    display.window.reset();
    EXPECT_FALSE(read().present);
    std::filesystem::remove_all(root);
}

} // namespace
