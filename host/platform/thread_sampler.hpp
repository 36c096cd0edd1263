#pragma once
// Reads another thread's host call stack while it runs: sample() sends the
// thread SIGPROF with tgkill; the signal handler, on that thread, walks the
// interrupted context with libunwind's local unwinder (made for use inside a
// signal handler) and only copies the addresses into a preallocated slot,
// while the sampling thread waits for it. The handler is installed with
// SA_RESTART, so system calls the signal interrupts restart; the host's own
// timed waits (the wait timer's clock_nanosleep towards an absolute deadline,
// sleep_for, condition waits) resume as well.
// One sample is in flight per process at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::platform {

using ThreadId = std::int64_t;

// The calling thread's system identifier (gettid).
ThreadId current_thread_id();

class ThreadSampler {
public:
    static constexpr std::size_t kMaxFrames = 32;
    using Frames = std::array<std::uintptr_t, kMaxFrames>;

    // Installs the signal handler on first use; valid() tells whether the
    // thread exists in this process.
    explicit ThreadSampler(ThreadId thread);
    bool valid() const { return valid_; }

    // The target's stack, innermost first (the interrupted instruction, then
    // return addresses), into `frames`; returns the frame count, 0 when the
    // thread could not be interrupted (gone, or no answer within 100 ms).
    std::size_t sample(Frames &frames);

private:
    ThreadId thread_;
    bool valid_ = false;
};

} // namespace orv::platform
