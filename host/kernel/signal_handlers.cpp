// ThreadManForUser's event flags and semaphores: create, signal, wait, poll,
// inspect, cancel and delete. A wait that cannot be satisfied at once parks
// the thread through block_wait; wake_waiters applies the same pattern and
// count rules when the object changes. The internal audio completion event is
// the scheduler's own and is refused to the guest as if it did not exist.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/status_record.hpp"
#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kErrorPollFailed = 0x800201AF;
constexpr std::uint32_t kErrorSemaZero = 0x800201AD;
constexpr std::uint32_t kErrorSemaOverflow = 0x800201AE;
constexpr std::uint32_t kErrorBadAddress = 0x80000103;
constexpr std::uint32_t kErrorBadSize = 0x80000104;
// Both sizes follow from the record layouts below: the last word of the event record starts at 48
// and ends at 52, that of the semaphore record starts at 52 and ends at 56.
constexpr std::uint32_t kEventStatusSize = 52;
constexpr std::uint32_t kSemaStatusSize = 56;

// The internal audio event gives the same null as an unknown uid, so each handler that looks a
// flag up here answers kErrorNoEventFlag for it without a check of its own.
EventFlag *find_event(BootstrapServices &services, std::uint32_t uid) {
    if (uid == kAudioCompletionEvent) {
        return nullptr;
    }
    const auto flag = services.kernel_signals.events.find(uid);
    return flag == services.kernel_signals.events.end() ? nullptr : &flag->second;
}

// The pointer refers into the semaphore table and is not to be used once that entry is erased.
Semaphore *find_semaphore(BootstrapServices &services, std::uint32_t uid) {
    const auto sema = services.kernel_signals.semaphores.find(uid);
    return sema == services.kernel_signals.semaphores.end() ? nullptr : &sema->second;
}

// Counts by scanning the thread table, since the waiters reported in a status record are not kept
// as a number in the object. Kind and uid must both match.
std::uint32_t waiting_threads(const BootstrapServices &services, WaitKind kind, std::uint32_t uid) {
    return static_cast<std::uint32_t>(
        std::count_if(services.threads.begin(), services.threads.end(), [&](const auto &entry) {
            return entry.second.wait_kind == kind && entry.second.wait_object == uid;
        }));
}

} // namespace

bool run_callbacks_before_wait(BootstrapServices &services, strata::AllegrexContext &ctx) {
    return services.dispatch_callbacks(ctx, nullptr);
}

// Leaves the object itself alone: the delete handlers erase it first, and cancel_sema sets the new
// count first. The threads are only woken here; the switch, if one is due, comes from the caller's
// maybe_preempt.
std::uint32_t end_all_waits(BootstrapServices &services, WaitKind kind, std::uint32_t object, std::uint32_t result) {
    std::uint32_t ended = 0;
    for (auto &[uid, thread] : services.threads) {
        if (thread.wait_kind == kind && thread.wait_object == object) {
            services.wake(thread, result);
            ++ended;
        }
    }
    return ended;
}

// ---- event flags ------------------------------------------------------------

void create_event_flag(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                       std::uint32_t) {
    // Options are not modelled, so a nonzero pointer stops the run instead of being ignored.
    if (ctx.gpr[7] != 0) {
        runtime.stop("CreateEventFlag options not implemented");
        return;
    }
    const std::string name = services.guest_name(ctx.gpr[4]);
    // The uid is taken before creation is known to succeed, so a refused call uses one up and
    // leaves a gap in the numbering.
    const std::uint32_t uid = services.next_object_uid++;
    const std::uint32_t result = services.kernel_signals.create_event(uid, name, ctx.gpr[5], ctx.gpr[6]);
    // Nonzero is an error code and goes to the guest as it is; on success the guest gets the uid
    // instead of the zero.
    if (result != 0) {
        ctx.gpr[2] = result;
        return;
    }
    services.log("CreateEventFlag uid=" + std::to_string(uid) + " name=" + name);
    ctx.gpr[2] = uid;
}

void delete_event_flag(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    // Looked up through find_event rather than erased directly, so that the guest cannot delete
    // the internal audio event.
    if (find_event(services, uid) == nullptr) {
        ctx.gpr[2] = kErrorNoEventFlag;
        return;
    }
    services.kernel_signals.events.erase(uid);
    // The flag is gone by now, so the waiters end with kWaitObjectDeleted, without their patterns
    // being tested.
    const std::uint32_t released = end_all_waits(services, WaitKind::EventFlag, uid, kWaitObjectDeleted);
    services.log("EncoreDeleteEventFlag uid=" + std::to_string(uid) + " released_waiters=" + std::to_string(released));
    ctx.gpr[2] = 0;
    services.maybe_preempt(ctx, true);
}

// Adds bits and lets wake_waiters test the parked threads against the new pattern. With bits 0x1
// set, a call with 0x4 leaves 0x5 for that test, less whatever a woken waiter's mode clears.
void set_event_flag(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    EventFlag *flag = find_event(services, ctx.gpr[4]);
    if (flag == nullptr) {
        ctx.gpr[2] = kErrorNoEventFlag;
        return;
    }
    flag->bits |= ctx.gpr[5];
    // The result is stored before any switch: maybe_preempt saves this context, and after it the
    // live registers may belong to another thread.
    ctx.gpr[2] = 0;
    services.wake_waiters(WaitKind::EventFlag, ctx.gpr[4]);
    services.maybe_preempt(ctx, true);
}

// No waiter is tested and no switch follows. With bits 0xF set, an argument of 0x3 leaves 0x3, and
// an argument of 0 clears the whole flag.
void clear_event_flag(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    EventFlag *flag = find_event(services, ctx.gpr[4]);
    if (flag == nullptr) {
        ctx.gpr[2] = kErrorNoEventFlag;
        return;
    }
    flag->bits &= ctx.gpr[5]; // a1 names the bits that stay
    ctx.gpr[2] = 0;
}

// Ends in one of three ways: a refusal with an error code, an immediate success that applies the
// pattern's effect on the flag, or block_wait, which parks the thread and leaves its result to be
// set on waking.
void wait_event_flag(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                     std::uint32_t with_callbacks) {
    // Callbacks run before the arguments are read and the flag is looked up, so the wait sees a
    // flag they set, cleared or deleted.
    if (with_callbacks != 0 && !run_callbacks_before_wait(services, ctx)) {
        return;
    }
    const std::uint32_t uid = ctx.gpr[4];
    const std::uint32_t bits = ctx.gpr[5];
    const std::uint32_t mode = ctx.gpr[6];
    const std::uint32_t out = ctx.gpr[7];
    std::uint32_t result = 0;
    std::uint32_t reported = 0;
    EventFlag *flag = nullptr;
    // The order of the checks decides which error wins: an illegal mode hides a zero pattern, and
    // both hide an unknown uid.
    if ((mode & ~KernelSignals::kLegalModeBits) != 0) {
        result = kErrorIllegalMode;
    } else if (bits == 0) {
        result = kErrorZeroBits;
    } else if ((flag = find_event(services, uid)) == nullptr) {
        result = kErrorNoEventFlag;
    } else {
        const PatternTest test = KernelSignals::pattern_test(flag->bits, bits, mode);
        if (!test.passed) {
            services.block_wait(ctx, WaitKind::EventFlag, uid, bits, mode, out, ctx.gpr[8], 0, with_callbacks != 0);
            // Nothing may touch ctx after block_wait, as it may already hold another thread's
            // registers.
            return;
        }
        flag->bits = test.after;
        reported = test.reported;
    }
    // Reached by refusals too, which store 0 through the pointer because reported was not set. A
    // null pointer means the caller does not want the pattern.
    if (out != 0) {
        if (!runtime.memory().contains(out, 4)) {
            runtime.stop(with_callbacks != 0 ? "WaitEventFlagCB invalid output pointer"
                                             : "WaitEventFlag invalid output pointer");
            return;
        }
        runtime.memory().store32(out, reported);
    }
    ctx.gpr[2] = result;
}

// Makes the same test as wait_event_flag but does not park the thread: a pattern that is not met
// gives kErrorPollFailed.
void poll_event_flag(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                     std::uint32_t) {
    const std::uint32_t bits = ctx.gpr[5];
    const std::uint32_t mode = ctx.gpr[6];
    const std::uint32_t out = ctx.gpr[7];
    EventFlag *flag = nullptr;
    // The pointer is checked first, so a bad one is reported ahead of any other error and before
    // the flag can change. Unlike the waiting call, this one answers with an error code instead of
    // stopping the run.
    if (out != 0 && !runtime.memory().contains(out, 4)) {
        ctx.gpr[2] = kErrorBadAddress;
    } else if ((mode & ~KernelSignals::kLegalModeBits) != 0) {
        ctx.gpr[2] = kErrorIllegalMode;
    } else if (bits == 0) {
        ctx.gpr[2] = kErrorZeroBits;
    } else if ((flag = find_event(services, ctx.gpr[4])) == nullptr) {
        ctx.gpr[2] = kErrorNoEventFlag;
    } else {
        const PatternTest test = KernelSignals::pattern_test(flag->bits, bits, mode);
        flag->bits = test.after;
        // The pattern is stored whether or not the test passed; the refusals above leave the
        // guest's word untouched.
        if (out != 0) {
            runtime.memory().store32(out, test.reported);
        }
        ctx.gpr[2] = test.passed ? 0 : kErrorPollFailed;
    }
}

void refer_event_flag_status(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                             std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    const std::uint32_t address = ctx.gpr[5];
    strata::GuestMemory &memory = runtime.memory();
    const EventFlag *flag = find_event(services, uid);
    if (flag == nullptr) {
        ctx.gpr[2] = kErrorNoEventFlag;
        return;
    }
    // The first word must be readable before the size can be taken from it.
    if (!memory.contains(address, 4)) {
        ctx.gpr[2] = kErrorBadAddress;
        return;
    }
    const std::uint32_t size = memory.load32(address);
    // The caller's first word limits the copy: a size of 20 gets the first 20 bytes, a size of 100
    // gets all 52. A size below 4 is refused, as it would not even cover the size word.
    const std::uint32_t copied = std::min(size, kEventStatusSize);
    if (size < 4 || !memory.contains(address, copied)) {
        ctx.gpr[2] = kErrorBadSize;
        return;
    }
    StatusRecord record(kEventStatusSize);
    // Holds the full record size even when fewer bytes are copied, so the guest's own size word is
    // overwritten with 52.
    record.word(0, kEventStatusSize);
    record.name(4, flag->name);
    record.word(36, flag->attributes);
    record.word(40, flag->initial_pattern);
    record.word(44, flag->bits);
    record.word(48, waiting_threads(services, WaitKind::EventFlag, uid));
    record.store(memory, address, copied);
    ctx.gpr[2] = 0;
}

// ---- semaphores -------------------------------------------------------------

void create_sema(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    if (ctx.gpr[8] != 0) {
        runtime.stop("CreateSema options not implemented");
        return;
    }
    const std::string name = services.guest_name(ctx.gpr[4]);
    const std::uint32_t uid = services.next_object_uid++;
    // Initial and maximum counts are passed as signed values. The handlers below compare them as
    // signed too, which lets them reject negative requests.
    const std::uint32_t result = services.kernel_signals.create_semaphore(
        uid, name, ctx.gpr[5], static_cast<std::int32_t>(ctx.gpr[6]), static_cast<std::int32_t>(ctx.gpr[7]));
    if (result != 0) {
        ctx.gpr[2] = result;
        return;
    }
    services.log("CreateSema uid=" + std::to_string(uid) + " name=" + name);
    ctx.gpr[2] = uid;
}

void delete_sema(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    // Erase doubles as the lookup: zero erased entries means the uid was unknown.
    if (services.kernel_signals.semaphores.erase(uid) == 0) {
        ctx.gpr[2] = kErrorNoSemaphore;
        return;
    }
    const std::uint32_t released = end_all_waits(services, WaitKind::Semaphore, uid, kWaitObjectDeleted);
    services.log("DeleteSema uid=" + std::to_string(uid) + " released_waiters=" + std::to_string(released));
    ctx.gpr[2] = 0;
    services.maybe_preempt(ctx, true);
}

// Adds n only if the whole of it fits: with count 3 and maximum 4, a signal of 2 is refused and
// the count stays 3. Waiters are woken only after a successful change.
void signal_sema(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    Semaphore *sema = find_semaphore(services, ctx.gpr[4]);
    const auto n = static_cast<std::int32_t>(ctx.gpr[5]);
    if (sema == nullptr) {
        ctx.gpr[2] = kErrorNoSemaphore;
    } else if (n < 1) {
        ctx.gpr[2] = kErrorIllegalCount;
    } else if (static_cast<std::int64_t>(sema->count) + n > sema->max_count) {
        ctx.gpr[2] = kErrorSemaOverflow;
    } else {
        sema->count += n;
        ctx.gpr[2] = 0;
        services.wake_waiters(WaitKind::Semaphore, ctx.gpr[4]);
        services.maybe_preempt(ctx, true);
    }
}

// Takes n at once if the count covers it, otherwise parks the thread with its request. There is no
// partial taking: with count 2 and n 3, the count stays 2 while the thread waits.
void wait_sema(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
               std::uint32_t with_callbacks) {
    if (with_callbacks != 0 && !run_callbacks_before_wait(services, ctx)) {
        return;
    }
    const std::uint32_t uid = ctx.gpr[4];
    const auto n = static_cast<std::int32_t>(ctx.gpr[5]);
    Semaphore *sema = find_semaphore(services, uid);
    std::uint32_t result = 0;
    if (sema == nullptr) {
        result = kErrorNoSemaphore;
    } else if (n < 1 || n > sema->max_count) {
        result = kErrorIllegalCount;
    } else if (sema->count >= n) {
        sema->count -= n;
    } else {
        services.block_wait(ctx, WaitKind::Semaphore, uid, ctx.gpr[5], 0, 0, ctx.gpr[6], 0, with_callbacks != 0);
        return;
    }
    ctx.gpr[2] = result;
    // The CB variant leaves no diagnostic line, and its successes are not counted.
    if (with_callbacks != 0) {
        return;
    }
    // Every refusal, and one success in 65536, leave a line.
    if (result == 0 && (++services.wait_sema_successes & 0xFFFF) != 0) {
        return;
    }
    services.log("WaitSemaDiagnostic uid=" + std::to_string(current_uid()) + " object=" + std::to_string(uid) +
                 " requested=" + std::to_string(n) + " result=" + strata::hex32(result) +
                 " remaining=" + (sema != nullptr ? std::to_string(sema->count) : std::string("missing")) + " ra=" +
                 strata::hex32(ctx.gpr[31]) + " interrupts_enabled=" + (services.interrupts_enabled ? "1" : "0"));
}

void poll_sema(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto n = static_cast<std::int32_t>(ctx.gpr[5]);
    Semaphore *sema = nullptr;
    // The count is checked before the uid here, so n of 0 on an unknown semaphore gives
    // kErrorIllegalCount, where wait_sema would answer kErrorNoSemaphore.
    if (n < 1) {
        ctx.gpr[2] = kErrorIllegalCount;
    } else if ((sema = find_semaphore(services, ctx.gpr[4])) == nullptr) {
        ctx.gpr[2] = kErrorNoSemaphore;
    } else if (n > sema->max_count) {
        ctx.gpr[2] = kErrorIllegalCount;
    } else if (sema->count < n) {
        ctx.gpr[2] = kErrorSemaZero;
    } else {
        sema->count -= n;
        ctx.gpr[2] = 0;
    }
}

void refer_sema_status(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                       std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    const std::uint32_t address = ctx.gpr[5];
    strata::GuestMemory &memory = runtime.memory();
    const Semaphore *sema = find_semaphore(services, uid);
    if (sema == nullptr) {
        ctx.gpr[2] = kErrorNoSemaphore;
        return;
    }
    if (address == 0 || !memory.contains(address, 4)) {
        runtime.stop("ReferSemaStatus invalid output pointer");
        return;
    }
    const std::uint32_t size = memory.load32(address);
    // A size of 0 is a success that writes nothing. Sizes 1 to 55 stop the run, and from 56 up
    // exactly 56 bytes are written.
    if (size == 0) {
        ctx.gpr[2] = 0;
        return;
    }
    if (size < kSemaStatusSize) {
        runtime.stop("ReferSemaStatus short-buffer copy extent requires measurement");
        return;
    }
    if (!memory.contains(address, kSemaStatusSize)) {
        runtime.stop("ReferSemaStatus output outside mapped memory");
        return;
    }
    const std::uint32_t waiters = waiting_threads(services, WaitKind::Semaphore, uid);
    StatusRecord record(kSemaStatusSize);
    record.word(0, kSemaStatusSize);
    record.name(4, sema->name);
    record.word(36, sema->attributes);
    // Initial, current and maximum counts are signed in the semaphore; the casts keep their bit
    // patterns for the record.
    record.word(40, static_cast<std::uint32_t>(sema->initial_count));
    record.word(44, static_cast<std::uint32_t>(sema->count));
    record.word(48, static_cast<std::uint32_t>(sema->max_count));
    record.word(52, waiters);
    record.store(memory, address, kSemaStatusSize);
    services.log("ReferSemaStatus uid=" + std::to_string(uid) + " count=" + std::to_string(sema->count) +
                 " waiters=" + std::to_string(waiters) + " requested=" + std::to_string(size));
    ctx.gpr[2] = 0;
}

// Sets the count and ends every wait with kWaitCancelled, even one the new count could have met. A
// negative request restores the initial count: with initial 2 and maximum 4, -1 gives 2, 3 gives
// 3, and 5 is refused.
void cancel_sema(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    const auto requested = static_cast<std::int32_t>(ctx.gpr[5]);
    const std::uint32_t out = ctx.gpr[6];
    // Checked before anything changes, so a bad pointer does not leave the semaphore half
    // cancelled.
    if (out != 0 && !runtime.memory().contains(out, 4)) {
        runtime.stop("CancelSema invalid waiter output pointer");
        return;
    }
    Semaphore *sema = find_semaphore(services, uid);
    if (sema == nullptr) {
        ctx.gpr[2] = kErrorNoSemaphore;
        return;
    }
    if (requested > sema->max_count) {
        ctx.gpr[2] = kErrorIllegalCount;
        return;
    }
    sema->count = requested < 0 ? sema->initial_count : requested;
    ctx.gpr[2] = 0;
    const std::uint32_t cancelled = end_all_waits(services, WaitKind::Semaphore, uid, kWaitCancelled);
    // Has to be stored before maybe_preempt, while this call is still the one running.
    if (out != 0) {
        runtime.memory().store32(out, cancelled);
    }
    services.log("CancelSema uid=" + std::to_string(uid) + " requested=" + std::to_string(requested) +
                 " restored_count=" + std::to_string(sema->count) + " cancelled_waiters=" + std::to_string(cancelled));
    services.maybe_preempt(ctx, true);
}

} // namespace orv
