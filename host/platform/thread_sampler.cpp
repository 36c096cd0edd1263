/*
 * Samples another thread's stack by signalling it and letting the handler walk the stack on that
 * thread. Sampler and handler meet in one process-wide slot whose state goes from idle to
 * requested, writing, done and back to idle. slot_mutex keeps samplers apart, while the handler
 * takes no part in it and relies on the atomics. The constructor installs the handler before a
 * signal can be sent.
 */
#include "host/platform/thread_sampler.hpp"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace orv::platform {

namespace {

enum State : int { kIdle, kRequested, kWriting, kDone };

// The plain fields frames and count are owned by the handler in kWriting and by the sampler once
// it has seen kDone.
struct Slot {
    std::atomic<int> state{kIdle};
    // A late signal of an abandoned request must not answer another thread's.
    std::atomic<long> target{0};
    std::uintptr_t frames[ThreadSampler::kMaxFrames];
    std::size_t count = 0;
};

Slot slot;
std::mutex slot_mutex;

void on_sample_signal(int, siginfo_t *, void *context) {
    // The interrupted code may be about to read errno, so the handler puts it back on both ways
    // out.
    const int saved_errno = errno;
    int expected = kRequested;
    if (slot.target.load(std::memory_order_acquire) != syscall(SYS_gettid) ||
        !slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        errno = saved_errno;
        return;
    }
    // The walk starts from the interrupted context itself: its first frame is
    // the interrupted instruction, the others are return addresses.
    std::size_t count = 0;
    unw_cursor_t cursor;
    // If the walk cannot start, count stays 0 and the request is still marked done, so the sampler
    // need not wait for its timeout.
    if (unw_init_local2(&cursor, static_cast<unw_context_t *>(context), UNW_INIT_SIGNAL_FRAME) == 0) {
        do {
            unw_word_t ip = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
            slot.frames[count++] = static_cast<std::uintptr_t>(ip);
        } while (count < ThreadSampler::kMaxFrames && unw_step(&cursor) > 0);
    }
    slot.count = count;
    errno = saved_errno;
    // Must come last: the release store publishes frames and count to the sampler's acquire load.
    slot.state.store(kDone, std::memory_order_release);
}

void install_handler() {
    static const bool installed = [] {
        // The first walk sets up libunwind's caches, which must not happen
        // inside the handler.
        unw_context_t context;
        unw_cursor_t cursor;
        if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) unw_step(&cursor);
        struct sigaction action {};
        action.sa_sigaction = &on_sample_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGPROF, &action, nullptr) == 0;
    }();
    (void)installed;
}

long send_signal(ThreadId thread, int signal) { return syscall(SYS_tgkill, getpid(), thread, signal); }

} // namespace

ThreadId current_thread_id() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

ThreadSampler::ThreadSampler(ThreadId thread) : thread_(thread) {
    install_handler();
    // Signal 0 delivers nothing and only checks that the thread exists in this process.
    valid_ = thread > 0 && send_signal(thread, 0) == 0;
}

std::size_t ThreadSampler::sample(Frames &frames) {
    if (!valid_) return 0;
    std::lock_guard lock(slot_mutex);
    slot.target.store(static_cast<long>(thread_), std::memory_order_relaxed);
    slot.state.store(kRequested, std::memory_order_release);
    if (send_signal(thread_, SIGPROF) != 0) {
        slot.state.store(kIdle, std::memory_order_relaxed);
        return 0;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        if (slot.state.load(std::memory_order_acquire) == kDone) break;
        if (std::chrono::steady_clock::now() >= give_up) {
            // Withdraw the request unless the handler has already taken it.
            int expected = kRequested;
            // If this exchange fails, the handler has claimed the slot. The loop then waits for
            // kDone, because leaving would free a slot still being written.
            if (slot.state.compare_exchange_strong(expected, kIdle)) return 0;
        }
        std::this_thread::yield();
    }
    const std::size_t count = slot.count;
    // Copied while the mutex is still held; entries of frames from count onwards keep their old
    // values.
    for (std::size_t i = 0; i < count; ++i) frames[i] = slot.frames[i];
    slot.state.store(kIdle, std::memory_order_relaxed);
    return count;
}

} // namespace orv::platform
