// The host wait timer: the argument limits, and that a sleep interrupted by
// signals still lasts its whole time (a lower bound only, which no load on the
// machine can break).
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/platform/wait_timer.hpp"

namespace {

using orv::platform::WaitTimer;
using Clock = std::chrono::steady_clock;

// Atomic because the handler adds to it on the sleeping thread while the test reads it from its
// own.
std::atomic<int> g_signals{0};

void count_signal(int) { g_signals.fetch_add(1); }

TEST(WaitTimer, ZeroReturnsAtOnceAndPastAMinuteIsRefused) {
    WaitTimer timer;
    timer.wait_for(0);
    try {
        // One microsecond past the limit is the smallest refused wait, and it has to throw before
        // any sleeping starts or the test would take a minute.
        timer.wait_for(WaitTimer::kMaxWaitMicroseconds + 1);
        FAIL() << "a wait past one minute was accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Native scheduler wait exceeds one minute");
    }
}

TEST(WaitTimer, ReportsTheMonotonicClockAsHighResolution) { EXPECT_TRUE(WaitTimer().high_resolution()); }

TEST(WaitTimer, FailureTextCarriesTheSystemError) {
    // The failure text takes its number from errno, so errno is set right before the call, with
    // nothing between that could change it.
    errno = 22;
    try {
        WaitTimer::fail("Arm native scheduler timer");
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Arm native scheduler timer system error=22");
    }
}

TEST(WaitTimer, SleepInterruptedBySignalsStillLastsItsTime) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: every signal interrupts the sleep
    struct sigaction previous {};
    // The previous action is kept so that it can be put back once the sleeper has been joined.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    constexpr std::uint64_t kWaitUs = 150000;
    std::atomic<bool> done{false};
    std::chrono::microseconds waited{0};
    std::thread sleeper([&] {
        WaitTimer timer;
        const auto start = Clock::now();
        timer.wait_for(kWaitUs);
        // `waited` is a plain variable: the sleeper writes it, and the test reads it only after
        // the join, which orders the two.
        waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        done = true;
    });
    const pthread_t handle = sleeper.native_handle();
    while (!done.load()) {
        // One signal about every 5 ms gives up to some 30 interruptions in a wait of 150 ms. A
        // timer that returned on the first one would measure far less than kWaitUs.
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    // Restored only after the join, when no more signals are sent. The default action of SIGUSR1
    // ends the process, so an earlier restore could kill the test run.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_signals.load(), 0);
    EXPECT_GE(waited.count(), static_cast<long long>(kWaitUs));
}

} // namespace
