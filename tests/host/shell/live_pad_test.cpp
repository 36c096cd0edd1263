// A live pad reaching the guest's controller records: SDL virtual pads read
// by the UI thread, handed to the hub, sampled by the pad source and written
// by the controller calls, all under SDL's dummy video driver.

#include "host/platform/pads.hpp"
#include "host/platform/window.hpp"
#include "host/shell/controller_calls.hpp"
#include "host/shell/native_input.hpp"
#include "host/shell/native_window.hpp"
#include "host/shell/pad_reports.hpp"

#include "strata/guest_memory"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace orv {
namespace {

using namespace psp;

constexpr std::uint32_t kDest = 0x08800000;

class LivePad : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        input.start();
        state.memory = &memory;
        state.window = &input.keyboard;
        calls.window = &input.keyboard;
        controls.timed_pad_source = [this](std::uint64_t time) { return host_pad_source(state, time); };
    }
    void TearDown() override {
        on_ui([this] { pad.reset(); });
        input.stop();
    }

    static void on_ui(const std::function<void()> &task) { platform::UiThread::instance().call(task); }

    // Reads one record through the blocking read until it shows `buttons`;
    // bounded, so a pad that never arrives fails instead of hanging.
    std::uint32_t read_until(std::uint32_t buttons) {
        std::uint32_t seen = 0;
        for (int attempt = 0; attempt < 200 && seen != buttons; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now += 16683;
            const CtrlOutcome outcome = calls.read_buffer_positive(memory, kDest, 1, now);
            if (outcome.kind == CtrlOutcome::Kind::result && outcome.value == 1) seen = memory.load32(kDest + 4);
        }
        return seen;
    }

    NativeInput input;
    strata::GuestMemory memory{strata::GuestMemory::kRamSize32};
    NativeControls controls;
    PadSourceState state;
    std::uint32_t cycle = 0;
    std::uint32_t mode = 0;
    ControllerCalls calls{controls, cycle, mode, nullptr};
    std::optional<platform::VirtualPad> pad;
    std::uint64_t now = 1000;
};

TEST_F(LivePad, KnownControllerReachesTheRecords) {
    on_ui([this] {
        pad.emplace(true, 0x054C, 0x05C4); // DualShock 4
        pad->set_button(static_cast<int>(PadButton::south), true);
        pad->set_button(static_cast<int>(PadButton::dpad_right), true);
    });
    ASSERT_TRUE(pad->attached());
    EXPECT_EQ(read_until(kCross | kRight), kCross | kRight);
    EXPECT_EQ(GamepadHub::instance().style(), InputStyle::playstation);

    calls.set_sampling_mode(1);
    on_ui([this] {
        pad->set_button(static_cast<int>(PadButton::south), false);
        pad->set_axis(0, -32768);
    });
    EXPECT_EQ(read_until(kRight), kRight);
    EXPECT_EQ(memory.load8(kDest + 8), 0); // lx: full left
    EXPECT_EQ(memory.load8(kDest + 9), 128);
}

TEST_F(LivePad, GenericJoystickAndTheKeyLatch) {
    on_ui([this] {
        pad.emplace(false, 0x1234, 0x0001);
        pad->set_button(9, true); // HID button 10: start
        pad->set_hat(4);          // down
    });
    ASSERT_TRUE(pad->attached());
    EXPECT_EQ(read_until(kStart | kDown), kStart | kDown);

    // A key that went down and up between two samples still reaches the guest.
    platform::WindowEvent key;
    key.kind = platform::WindowEvent::Kind::key_down;
    key.keycode = 'z';
    WindowHooks::shared().key_down(key);
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 1, now), 1u);
    EXPECT_EQ(memory.load32(kDest + 4), kStart | kDown | kCross);
    EXPECT_EQ(input.keyboard.bits(), 0u); // the peek returned it
    EXPECT_EQ(GamepadHub::instance().device_count(), 1u);
}

} // namespace
} // namespace orv
