// The per-thread sampling signal: it reads the interrupted function, and the
// host's blocking calls on the sampled thread go on as if it never came.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/platform/stack_trace.hpp"
#include "host/platform/thread_sampler.hpp"
#include "host/platform/wait_timer.hpp"

namespace {

using orv::platform::ThreadId;
using orv::platform::ThreadSampler;

// The spinning threads of two tests share this flag. Each test sets it to true before it starts
// its thread and to false before the join, because the spin has no other way out and the join
// would never return.
std::atomic<bool> spinning{true};

// noinline keeps this a function of its own, so a sample taken in the loop resolves to this name
// and not to the caller's.
[[gnu::noinline]] void spin_for_sampler() {
    std::uint64_t rounds = 0;
    while (spinning.load(std::memory_order_relaxed)) ++rounds;
    // Hands the counter to an empty asm statement, so the compiler has to treat its value as used
    // and keep the counting.
    asm volatile("" : : "r"(rounds));
}

// Runs `body` on a thread of its own while that thread is sampled at full
// speed until `body` returns.
template <typename Body>
std::uint64_t sampled_while(Body body) {
    // Zero stands for "not published yet". The sampler needs the worker's own id, so the caller
    // yields until the worker has stored it.
    std::atomic<ThreadId> id{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        id = orv::platform::current_thread_id();
        body();
        done = true;
    });
    while (id.load() == 0) std::this_thread::yield();
    ThreadSampler sampler(id.load());
    std::uint64_t samples = 0;
    ThreadSampler::Frames frames{};
    while (!done.load()) {
        // A sample with no frames is not counted, so the result says how often the worker's stack
        // was really read while `body` ran.
        if (sampler.sample(frames) != 0) ++samples;
    }
    worker.join();
    return samples;
}

TEST(ThreadSampler, ReadsTheInterruptedFunction) {
    // Set again here because an earlier test in the same process leaves the flag false, and the
    // spinner would then return at once.
    spinning = true;
    std::atomic<ThreadId> id{0};
    std::thread spinner([&] {
        id = orv::platform::current_thread_id();
        spin_for_sampler();
    });
    while (id.load() == 0) std::this_thread::yield();
    ThreadSampler sampler(id.load());
    ASSERT_TRUE(sampler.valid());
    ThreadSampler::Frames frames{};
    const orv::platform::Symbolizer symbols;
    std::size_t count = 0;
    // The first samples may still land before the spin starts.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        count = sampler.sample(frames);
        // frames[0] is the innermost frame, the code the signal interrupted. The loop ends at the
        // first sample that lands in the spin, or gives up after 1000 attempts.
        if (count != 0 && symbols.function_name(frames[0]) == "(anonymous namespace)::spin_for_sampler") break;
    }
    // The spinner is stopped and joined before the checks below, since a failing ASSERT leaves the
    // test at once and destroying a joinable std::thread ends the process.
    spinning = false;
    spinner.join();
    // More than one frame shows that the walk went on from the interrupted function to its caller.
    ASSERT_GT(count, 1u);
    EXPECT_EQ(symbols.function_name(frames[0]), "(anonymous namespace)::spin_for_sampler");
}

[[gnu::noinline]] void recurse_then_spin(int depth) {
    if (depth == 0) {
        spin_for_sampler();
    } else {
        recurse_then_spin(depth - 1);
    }
    asm volatile("" ::: "memory"); // not a tail call: every level keeps its frame
}

TEST(ThreadSampler, DeepStackIsCutToItsInnermost32Frames) {
    spinning = true;
    std::atomic<ThreadId> id{0};
    std::thread spinner([&] {
        id = orv::platform::current_thread_id();
        // Depth 40 makes 41 nested calls, from 40 down to 0, and the spin is one more. That is
        // deeper than the 32 frames a sample can hold.
        recurse_then_spin(40);
    });
    while (id.load() == 0) std::this_thread::yield();
    ThreadSampler sampler(id.load());
    ThreadSampler::Frames frames{};
    std::size_t count = 0;
    // Until the sample lands in the spinning leaf, below all 40 levels.
    const orv::platform::Symbolizer symbols;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        count = sampler.sample(frames);
        if (count != 0 && symbols.function_name(frames[0]) == "(anonymous namespace)::spin_for_sampler") break;
    }
    spinning = false;
    spinner.join();
    ASSERT_EQ(symbols.function_name(frames[0]), "(anonymous namespace)::spin_for_sampler");
    EXPECT_EQ(count, ThreadSampler::kMaxFrames);
    for (std::size_t i = 1; i < count; ++i) {
        // Frames after the first hold return addresses, which point past the call. Subtracting one
        // puts the address back inside the calling function. With 32 frames kept, indexes 1 to 31
        // must all fall in the recursion.
        EXPECT_EQ(symbols.function_name(frames[i] - 1), "(anonymous namespace)::recurse_then_spin") << i;
    }
}

TEST(ThreadSampler, MissingThreadGivesNoSample) {
    ThreadSampler sampler(0x7FFFFFF0);
    EXPECT_FALSE(sampler.valid());
    ThreadSampler::Frames frames{};
    // Sampling through an invalid sampler is allowed and reports zero frames.
    EXPECT_EQ(sampler.sample(frames), 0u);
}

TEST(ThreadSampler, WaitTimerSleepsItsWholeTimeWhileSampled) {
    std::chrono::steady_clock::duration slept{};
    const std::uint64_t samples = sampled_while([&] {
        orv::platform::WaitTimer timer;
        const auto start = std::chrono::steady_clock::now();
        timer.wait_for(100000);
        slept = std::chrono::steady_clock::now() - start;
    });
    // Without at least one sample the check on the sleep would prove nothing, as no signal would
    // have reached the timer.
    EXPECT_GT(samples, 0u);
    EXPECT_GE(slept, std::chrono::microseconds(100000));
}

TEST(ThreadSampler, PipeReadAndConditionWaitGoOnAfterTheSignal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::mutex mutex;
    std::condition_variable ready;
    bool flag = false;
    // Starts at a value read() does not return, so a read that never ran differs from an error
    // (-1) and from end of file (0).
    ssize_t got = -2;
    char byte = 0;
    std::thread feeder([&] {
        // The two pauses of 50 ms give the worker time to block, first in the condition wait and
        // then in the read, so that signals arrive during both.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        ready.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const char one = 'x';
        EXPECT_EQ(write(fds[1], &one, 1), 1);
    });
    const std::uint64_t samples = sampled_while([&] {
        std::unique_lock lock(mutex);
        // The predicate covers a wakeup without a notification as well as a flag that was set
        // before the wait began.
        ready.wait(lock, [&] { return flag; });
        lock.unlock();
        got = read(fds[0], &byte, 1); // no EINTR loop: SA_RESTART restarts it
    });
    feeder.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 'x');
}

} // namespace
