#pragma once
// A sleep of a given number of microseconds with the finest resolution the
// host offers: clock_nanosleep on CLOCK_MONOTONIC towards an absolute
// deadline. A signal that interrupts the sleep does not shorten it: the sleep
// restarts towards the same deadline, so only the time left is waited. The
// scheduler's idle wait and the audio thread's pacing each own one timer; a
// timer is never shared between threads.

#include <cstdint>
#include <string_view>

namespace orv::platform {

class WaitTimer {
public:
    // Fails with "Create native scheduler timer" when the monotonic clock is not
    // usable. high_resolution() tells whether it resolves a microsecond or finer.
    WaitTimer();
    WaitTimer(WaitTimer &&) noexcept = default;
    WaitTimer &operator=(WaitTimer &&) noexcept = default;
    WaitTimer(const WaitTimer &) = delete;
    WaitTimer &operator=(const WaitTimer &) = delete;
    ~WaitTimer() = default;

    bool high_resolution() const { return high_resolution_; }

    // 0 returns at once; more than one minute (60,000,000) throws
    // std::invalid_argument "Native scheduler wait exceeds one minute". A
    // failing clock call fails with "Arm native scheduler timer" or "Wait for
    // native scheduler timer".
    void wait_for(std::uint64_t microseconds);

    // Throws std::runtime_error: message + " system error=" + errno (decimal).
    [[noreturn]] static void fail(std::string_view message);

    static constexpr std::uint64_t kMaxWaitMicroseconds = 60000000;

private:
    bool high_resolution_ = false;
};

} // namespace orv::platform
