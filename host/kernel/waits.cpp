// Blocking waits: a handler parks its guest thread with block_wait and returns
// at once; the wait ends in wake (through wake_waiters, a poll of the
// heartbeat, or the deadline), which writes the result into the parked
// thread's v0 and makes it ready. With no thread ready the idle wait sleeps
// towards the next deadline, 1 ms at most at a time.
#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/progress_report.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// Tags for trace records: one carries the microseconds an idle sleep took, the other packs the
// thread, kind and timeout of a new wait.
constexpr std::uint64_t kTraceIdle = 10;
constexpr std::uint64_t kTraceBlock = 12;
// Upper bound of one idle sleep, so input, network polls and the window are served about every
// millisecond even when the next deadline is far off.
constexpr std::uint64_t kIdleSliceUs = 1000;
constexpr std::uint64_t kMenuPollUs = 2000;
constexpr std::uint64_t kMinimumTimeoutUs = 25;
// Attribute bit of semaphores and mutexes that makes wake_waiters order by thread priority before
// arrival.
constexpr std::uint32_t kPriorityOrder = 0x100;

// PSP results of the re-tests.
constexpr std::uint32_t kErrorSecondWaiter = 0x800201B0;

} // namespace

// Parks the current thread and hands the processor to another one. The handler that called this
// must simply return: the result reaches the guest later, when wake writes it into the saved
// context. A nonzero timeout_us takes precedence over the value at timeout_address, and with
// neither the wait has no deadline.
void BootstrapServices::block_wait(strata::AllegrexContext &ctx, WaitKind kind, std::uint32_t object,
                                   std::uint32_t value, std::uint32_t mode, std::uint32_t out_address,
                                   std::uint32_t timeout_address, std::uint64_t timeout_us, bool allow_callbacks) {
    // Checked before the thread's state is touched, so a wait attempted inside a callback stops
    // the run without leaving a half-parked thread.
    if (callback_depth != 0) {
        runtime.stop("Blocking wait inside callback requires asynchronous callback frames");
        return;
    }
    Thread *thread = find_thread(current_uid());
    if (thread == nullptr) {
        runtime.stop("Wait outside registered worker");
        return;
    }
    // The uid fills the upper 32 bits, the kind starts at bit 16 and the timeout in milliseconds
    // takes the low 16. A timeout of 70,000,000 us is 70000 ms and is recorded as 65535, so it
    // cannot spill into the kind.
    trace(kTraceBlock, static_cast<std::uint64_t>(thread->uid) << 32 | static_cast<std::uint64_t>(kind) << 16 |
                           std::min<std::uint64_t>(timeout_us / 1000, 0xFFFF));
    const strata::GuestMemory &memory = runtime.memory();
    // wake writes through these pointers long after the call has returned, so they are checked
    // here while the wait can still be refused. Zero means the caller passed none.
    if ((out_address != 0 && !memory.contains(out_address, 4)) ||
        (timeout_address != 0 && !memory.contains(timeout_address, 4))) {
        runtime.stop("Invalid wait output or timeout pointer");
        return;
    }
    if (kind == WaitKind::EventFlag) {
        const EventFlag &flag = kernel_signals.events.at(object);
        // A flag without the multiple-waiter attribute holds one waiter at a time. The refusal
        // comes before anything is parked, so the calling thread keeps running with the error in
        // v0.
        if ((flag.attributes & KernelSignals::kMultipleWaiters) == 0 && !threads.empty()) {
            for (const auto &[uid, other] : threads) {
                if (other.wait_kind == WaitKind::EventFlag && other.wait_object == object) {
                    ctx.gpr[2] = kErrorSecondWaiter;
                    return;
                }
            }
        }
    }
    ctx.gpr[2] = 0;
    thread->context = ctx;
    // The thread resumes at the return address, as if the call had just finished. The saved v0 of
    // 0 is only provisional, since wake replaces it.
    thread->context.pc = ctx.gpr[31];
    thread->ready = false;
    thread->wait_kind = kind;
    thread->callbacks_allowed = allow_callbacks;
    thread->wait_object = object;
    thread->wait_value = value;
    thread->wait_mode = mode;
    thread->wait_out = out_address;
    thread->wait_timeout_ptr = timeout_address;
    // The counter grows with every park and every wake, which gives waiters of equal rank
    // first-come order.
    thread->sequence = ++wait_sequence;

    const std::uint64_t now = now_us();
    if (timeout_us != 0) {
        thread->deadline_us = now + timeout_us;
    } else if (timeout_address != 0) {
        std::uint32_t t = memory.load32(timeout_address);
        if (kind == WaitKind::LwMutex) {
            // Lightweight mutexes round short timeouts in steps: 3 becomes 25, 100 becomes 250 and
            // 251 stays 251. The signed comparison also turns 0xFFFFFFFF, read as -1, into 25.
            const auto signed_t = static_cast<std::int32_t>(t);
            t = signed_t < 4 ? 25u : signed_t <= 250 ? 250u : t;
        }
        // Other kinds wait at least 25 us, so a guest timeout of 0 still gives a deadline in the
        // future.
        thread->deadline_us = now + std::max<std::uint64_t>(t, kMinimumTimeoutUs);
    } else {
        // Zero marks a wait without a deadline; the timeout pass and the idle wait both skip it.
        thread->deadline_us = 0;
    }
    // Must follow the assignments above, because the count is taken from the threads' wait_kind
    // and wait_object and has to include this one.
    if (kind == WaitKind::LwMutex) {
        update_lw_waiters(object);
    }
    log("Wait uid=" + std::to_string(thread->uid) + " kind=" + std::to_string(static_cast<std::uint32_t>(kind)) +
        " object=" + std::to_string(object));
    dispatch_next(ctx);
}

// Ends a wait of any kind: delivers pending output, the result and the remaining time, then marks
// the thread ready. It does not switch threads; the woken one runs when it is next picked.
void BootstrapServices::wake(Thread &thread, std::uint32_t result) {
    if (thread.wait_kind == WaitKind::Codec) {
        // Decoded output is held back until the wait ends, so the guest sees the bytes appear
        // together with the completion. A codec wait without an entry breaks that pairing and
        // throws.
        const auto entry = codec_writes.find(thread.uid);
        if (entry == codec_writes.end()) {
            throw std::runtime_error("Codec completion lost its task output");
        }
        strata::GuestMemory &memory = runtime.memory();
        for (const CodecWrite &write : entry->second) {
            for (std::size_t i = 0; i < write.bytes.size(); ++i) {
                memory.store8(write.address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(write.bytes[i]));
            }
        }
        codec_writes.erase(entry);
    }
    thread.context.gpr[2] = result;
    if (thread.wait_timeout_ptr != 0) {
        const std::uint64_t now = now_us();
        // The guest's timeout word receives the time left. With a deadline of 5000 and now at 3200
        // it gets 1800; a deadline already passed gives 0 instead of wrapping around.
        const std::uint64_t left = thread.deadline_us > now ? thread.deadline_us - now : 0;
        runtime.memory().store32(thread.wait_timeout_ptr,
                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0xFFFFFFFFu)));
    }
    // Kept because wait_kind is cleared below, and the lightweight mutex count must be refreshed
    // after that, or this thread would still be counted as waiting.
    const WaitKind ended = thread.wait_kind;
    thread.wake_count += 1;
    thread.wait_kind = WaitKind::None;
    thread.callbacks_allowed = false;
    thread.ready = true;
    // A fresh number places the thread by the time it became ready, no longer by the time it began
    // to wait.
    thread.sequence = ++wait_sequence;
    if (ended == WaitKind::LwMutex) {
        update_lw_waiters(thread.wait_object);
    }
}

// Re-tests the waiters of one object after its state changed. They are collected and sorted first,
// then tried in turn, and each success changes the object before the next is tried.
void BootstrapServices::wake_waiters(WaitKind kind, std::uint32_t object) {
    // The object may be gone already (deleted while its waiter ran a callback,
    // which ended the wait with the delete's result): nothing to re-test.
    const bool gone = (kind == WaitKind::EventFlag && !kernel_signals.events.contains(object)) ||
                      (kind == WaitKind::Semaphore && !kernel_signals.semaphores.contains(object)) ||
                      (kind == WaitKind::Mutex && !kernel_mutexes.mutexes.contains(object)) ||
                      (kind == WaitKind::LwMutex && !kernel_lw_mutexes.mutexes.contains(object)) ||
                      (kind == WaitKind::ThreadEnd && !threads.contains(object));
    if (gone) {
        return;
    }
    std::vector<Thread *> waiters;
    for (auto &[uid, thread] : threads) {
        // A waiter that is running a callback is passed over, since its context is in use; it
        // stays parked for a later pass.
        if (thread.wait_kind == kind && thread.wait_object == object && !thread.in_callback) {
            waiters.push_back(&thread);
        }
    }
    if (waiters.empty()) {
        return;
    }
    bool priority_order = false;
    if (kind == WaitKind::Semaphore) {
        priority_order = (kernel_signals.semaphores.at(object).attributes & kPriorityOrder) != 0;
    } else if (kind == WaitKind::Mutex) {
        priority_order = (kernel_mutexes.mutexes.at(object).attributes & kPriorityOrder) != 0;
    } else if (kind == WaitKind::LwMutex) {
        priority_order = (kernel_lw_mutexes.mutexes.at(object).attributes & kPriorityOrder) != 0;
    }
    // A lower number is the higher priority. With priorities 32, 16, 32 and sequences 5, 9, 7,
    // priority order gives sequences 9, 5, 7, while arrival order gives 5, 7, 9.
    std::stable_sort(waiters.begin(), waiters.end(), [priority_order](const Thread *a, const Thread *b) {
        if (priority_order && a->priority != b->priority) {
            return a->priority < b->priority;
        }
        return a->sequence < b->sequence;
    });

    for (Thread *waiter : waiters) {
        switch (kind) {
        case WaitKind::EventFlag: {
            const std::uint32_t mode = waiter->wait_mode;
            const std::uint32_t pattern = waiter->wait_value;
            std::uint32_t bits = 0;
            std::uint32_t result = 0;
            const auto flag = kernel_signals.events.find(object);
            // Illegal arguments end the wait with an error here, so such a waiter does not stay
            // parked on a test it could not pass.
            if ((mode & ~KernelSignals::kLegalModeBits) != 0) {
                result = kErrorIllegalMode;
            } else if (pattern == 0) {
                result = kErrorZeroBits;
            } else if (flag == kernel_signals.events.end()) {
                result = kErrorNoEventFlag;
            } else {
                const PatternTest test = KernelSignals::pattern_test(flag->second.bits, pattern, mode);
                if (!test.passed) {
                    // Continues with the next waiter: one unmet pattern does not hold back those
                    // behind it.
                    continue;
                }
                bits = test.reported;
                // Stored before the next waiter is tested, so bits cleared for this one are no
                // longer there for the others.
                flag->second.bits = test.after;
            }
            // On the error paths bits is still 0, so the guest's output word is written as 0.
            if (waiter->wait_out != 0) {
                runtime.memory().store32(waiter->wait_out, bits);
            }
            wake(*waiter, result);
            break;
        }
        case WaitKind::Semaphore: {
            const auto sema = kernel_signals.semaphores.find(object);
            if (sema == kernel_signals.semaphores.end()) {
                wake(*waiter, kErrorNoSemaphore);
                break;
            }
            const auto n = static_cast<std::int32_t>(waiter->wait_value);
            if (n <= 0 || n > sema->second.max_count) {
                wake(*waiter, kErrorIllegalCount);
            } else if (sema->second.count >= n) {
                sema->second.count -= n;
                wake(*waiter, 0);
            }
            break;
        }
        case WaitKind::Mutex: {
            const auto mutex = kernel_mutexes.mutexes.find(object);
            if (mutex == kernel_mutexes.mutexes.end()) {
                wake(*waiter, kErrorNoMutex);
                break;
            }
            // The lock call refused every count it cannot serve, and a waiter
            // never owns the mutex: the first waiter in order takes a free
            // mutex, every later one of the pass stays waiting.
            KernelMutex &m = mutex->second;
            if (m.lock_count != 0) {
                continue;
            }
            // Ownership passes to the waiter before it runs, so no other thread can take the mutex
            // between the wake and its next turn. wait_value carries the lock count it asked for.
            m.lock_count = waiter->wait_value;
            m.owner = waiter->uid;
            mutex_lock_sites[object] = LockSite{waiter->uid, waiter->context.gpr[31], waiter->context.pc,
                                                now_us(),    callback_depth,          interrupts_enabled};
            wake(*waiter, 0);
            break;
        }
        case WaitKind::LwMutex: {
            // The work area may have been rewritten by the game since the
            // wait began: acquire re-validates it and its error ends the wait.
            const KernelLwMutexes::Outcome outcome = kernel_lw_mutexes.acquire(
                kernel_lw_mutexes.mutexes.at(object).work_area, waiter->uid, waiter->wait_value);
            // Success and error both end the wait; only a mutex still held by another thread keeps
            // the waiter parked.
            if (!outcome.must_wait) {
                wake(*waiter, outcome.psp_result);
            }
            break;
        }
        case WaitKind::ThreadEnd: wake(*waiter, threads.at(object).exit_status); break;
        case WaitKind::GeListSync:
        case WaitKind::GeDrawSync: wake(*waiter, 0); break;
        default:
            // The other kinds end through polls and deadlines.
            break;
        }
    }
}

// Recounts the waiters from the thread table instead of adjusting a number, so it may be called
// after any change and repeated without harm.
void BootstrapServices::update_lw_waiters(std::uint32_t uid) {
    std::uint32_t count = 0;
    for (const auto &[thread_uid, thread] : threads) {
        if (thread.wait_kind == WaitKind::LwMutex && thread.wait_object == uid) {
            ++count;
        }
    }
    const auto mutex = kernel_lw_mutexes.mutexes.find(uid);
    if (mutex == kernel_lw_mutexes.mutexes.end()) {
        return;
    }
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t work = mutex->second.work_area;
    // The count at offset 12 is written only while the word at offset 16 still holds this uid. If
    // the game has reused the memory for something else, it is left alone.
    if (memory.load32(work + 16) == uid) {
        memory.store32(work + 12, count);
    }
}

// One round of housekeeping: menu pause, devices, diagnostics, network polls, then deadlines. Any
// step may stop the run, so the stop state is tested again between them.
void BootstrapServices::pump_timeouts(strata::AllegrexContext &ctx) {
    if (menu_open != nullptr && menu_open->load()) {
        const auto paused_at = clock_->steady_now();
        // The whole emulation is held in this loop while the menu is open. Closing the window also
        // leaves it, otherwise the run could not end from the menu.
        while (!window_is_closed()) {
            clock_->wait_for(kMenuPollUs);
            if (!menu_open->load()) {
                break;
            }
        }
        // Guest time and every deadline stand still while the menu is open.
        time_origin += clock_->steady_now() - paused_at;
        if (window_is_closed()) {
            runtime.stop("Native game window closed");
            return;
        }
    }
    // Read after the pause correction and used for the whole pass, so every deadline is judged
    // against the same moment.
    const std::uint64_t now = now_us();
    // The devices first, so the diagnostics and the waits of this pass see
    // the frame and the samples of now.
    display.update(now);
    controls.update(now);
    if (runtime.stopped()) {
        return;
    }

    frame_profile_step(*this, now);
    // A limit of 0 means none; the same holds for the result stop below.
    if (max_runtime_us != 0 && now >= max_runtime_us) {
        runtime.stop("Diagnostic runtime limit reached");
        return;
    }
    if (result_stop_at_us != 0 && now >= result_stop_at_us) {
        runtime.stop("Result screen reached");
        return;
    }
    progress_step(*this, ctx, now, window_progress, std::cout);
    progress_capture_step(*this, now);
    pump_controls();
    if (runtime.stopped()) {
        return;
    }

    for (auto &[uid, thread] : threads) {
        if (thread.wait_kind != WaitKind::NetCall || thread.in_callback) {
            continue;
        }
        const auto poll = net_call_polls.find(uid);
        if (poll == net_call_polls.end()) {
            continue;
        }
        // An empty result means the call is still in progress and the thread stays parked. Polls
        // come before the deadlines, so a result that arrives just as the time runs out wins over
        // the timeout.
        if (const std::optional<std::uint32_t> result = poll->second()) {
            net_call_polls.erase(poll);
            wake(thread, *result);
        }
    }
    if (window_is_closed()) {
        runtime.stop("Native game window closed");
        return;
    }

    for (auto &[uid, thread] : threads) {
        // A deadline equal to now has expired. Threads inside a callback keep theirs until a later
        // pass.
        if (thread.wait_kind == WaitKind::None || thread.wait_kind == WaitKind::CtrlRead || thread.in_callback ||
            thread.deadline_us == 0 || thread.deadline_us > now) {
            continue;
        }
        std::uint32_t result = kWaitTimeout;
        switch (thread.wait_kind) {
        // For a delay, reaching the deadline is the normal end, so it returns 0 and not the
        // timeout error.
        case WaitKind::Delay: result = 0; break;
        case WaitKind::NetCall:
            // The poll must go with the wait, or it would remain registered under this uid for a
            // later network wait.
            net_call_polls.erase(uid);
            result = kNetCallTimeout;
            break;
        // A codec wait uses its deadline as the completion time and carries its result in
        // wait_mode; wake then copies the output to the guest.
        case WaitKind::Codec: result = thread.wait_mode; break;
        default: break;
        }
        wake(thread, result);
    }
}

// Runs until some thread can be picked, or returns null once the run is stopped. Callbacks get
// their turn first, as they may make a thread ready without any sleep.
Thread *BootstrapServices::idle_wait(strata::AllegrexContext &ctx) {
    for (;;) {
        if (runtime.stopped()) {
            return nullptr;
        }
        dispatch_waiting_callbacks(ctx, false, true);
        if (runtime.stopped()) {
            return nullptr;
        }
        if (Thread *next = pick()) {
            return next;
        }
        // The graphics pump and the display-list queue join here once the GE
        // queue exists; audio blocks and vblank handlers shorten the wait then.
        const std::uint64_t now = now_us();
        // The maximum stands for no timed event found; any real deadline is smaller and replaces
        // it.
        std::uint64_t wake_at = std::numeric_limits<std::uint64_t>::max();
        for (const auto &[uid, thread] : threads) {
            if (thread.wait_kind != WaitKind::None && thread.deadline_us != 0) {
                wake_at = std::min(wake_at, thread.deadline_us);
            }
        }
        // An enabled vblank handler runs at the next vertical blank.
        const auto vblank_handlers = sub_interrupts.lower_bound(30u << 16);
        for (auto it = vblank_handlers; it != sub_interrupts.end() && it->first < (31u << 16); ++it) {
            if (it->second.enabled) {
                const std::uint64_t next = display.vblank_time(display.vblank_count(now) + 1);
                wake_at = std::min(wake_at, now + ((next - now) & 0xFFFFFFFFu));
                break;
            }
        }
        // Nothing timed is left that could make a thread ready, so sleeping on would hang; the run
        // is stopped with a message instead.
        if (wake_at == std::numeric_limits<std::uint64_t>::max()) {
            runtime.stop("No runnable guest task and no timed wakeup; pending external event");
            return nullptr;
        }
        if (wake_at > now) {
            const auto before = clock_->steady_now();
            // A deadline 5400 us away takes at least six rounds: five of up to 1000 us and one for
            // the rest. A deadline already passed skips the sleep and goes straight to the pump.
            clock_->wait_for(std::min(wake_at - now, kIdleSliceUs));
            const auto waited =
                std::chrono::duration_cast<std::chrono::microseconds>(clock_->steady_now() - before).count();
            // The measured time is counted, not the requested one, because a host sleep can
            // overrun.
            const std::uint64_t waited_us = waited > 0 ? static_cast<std::uint64_t>(waited) : 0;
            idle_wait_us += waited_us;
            trace(kTraceIdle, waited_us);
        }
        pump_timeouts(ctx);
        if (Thread *next = pick()) {
            return next;
        }
    }
}

} // namespace orv
