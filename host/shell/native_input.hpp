#pragma once
// The keyboard and the game pads on the UI thread.
//
// While started, the UI thread reads the pads every few milliseconds
// (platform::PadReader) and hands them to GamepadHub under its lock, and
// publishes SDL's keyboard state for read_host_pad. The game window's key
// hooks feed the key latch (`keyboard`, the NativeKeyboard the pad source and
// the controller calls use) and empty it when the window loses the focus.
// One NativeInput at a time; stop (or destruction) ends the polling and
// closes the pads on the UI thread.

#include "host/shell/input.hpp"

namespace orv {

class NativeInput {
public:
    static constexpr int kPollPeriodMs = 5;

    NativeInput() = default;
    ~NativeInput();
    NativeInput(const NativeInput &) = delete;
    NativeInput &operator=(const NativeInput &) = delete;

    // Installs the window's key hooks and starts the pad polling; throws
    // std::runtime_error when the UI thread cannot start.
    void start();
    void stop();

    NativeKeyboard keyboard;

private:
    bool started_ = false;
};

} // namespace orv
