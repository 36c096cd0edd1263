/*
 * Turns a wait in microseconds into an absolute monotonic deadline and sleeps until it; a failing
 * clock call ends in fail, which reads errno, so errno must still hold the cause.
 */
#include "host/platform/wait_timer.hpp"

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>

namespace orv::platform {

namespace {

constexpr long kNanosecondsPerSecond = 1000000000L;

} // namespace

WaitTimer::WaitTimer() {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
        fail("Create native scheduler timer");
    }
    high_resolution_ = resolution.tv_sec == 0 && resolution.tv_nsec <= 1000;
}

void WaitTimer::wait_for(std::uint64_t microseconds) {
    if (microseconds == 0) {
        return;
    }
    if (microseconds > kMaxWaitMicroseconds) {
        throw std::invalid_argument("Native scheduler wait exceeds one minute");
    }
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        fail("Arm native scheduler timer");
    }
    deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
    deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000L;
    // Both parts are below one second, so one carry is enough: 10.7 s plus 1500000 us gives 11 s
    // and 1200000000 ns, which becomes 12.2 s.
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_nsec -= kNanosecondsPerSecond;
        deadline.tv_sec += 1;
    }
    // The deadline is absolute, so a sleep cut short by a signal resumes with
    // exactly the time left.
    for (;;) {
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0) {
            return;
        }
        if (result != EINTR) {
            // clock_nanosleep returns its error instead of setting errno, where fail looks for it.
            errno = result;
            fail("Wait for native scheduler timer");
        }
    }
}

void WaitTimer::fail(std::string_view message) {
    // Saved first, since building the text may change errno.
    const int error = errno;
    std::string text(message);
    text += " system error=";
    text += std::to_string(error);
    throw std::runtime_error(text);
}

} // namespace orv::platform
