// Mutexes, whose whole state the kernel holds, and lightweight mutexes, whose
// lock state lives in the game's own 32-byte work area: create, lock, unlock
// and delete. A lock that cannot be taken parks the thread; unlocking re-tests
// the waiters through wake_waiters, which hands the lock to the first in the
// object's order.
#include <limits>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kErrorNoName = 0x80020001;
constexpr std::uint32_t kErrorNotOwner = 0x800201C5;
constexpr std::uint32_t kErrorCountOverflow = 0x800201C6;
constexpr std::uint32_t kErrorUnlockUnderflow = 0x800201C7;
constexpr std::uint32_t kErrorRecursion = 0x800201C8;
// Attribute bits the two create handlers let through. A bit outside this mask stops the run: 0x100
// passes, while 0x1000 leaves a non-zero remainder after the mask.
constexpr std::uint32_t kHandlerAttributes = 0x300;

// Shared by lock and unlock. Zero and negative counts are refused for every mutex, and a count
// above 1 needs the recursive attribute: n = 2 on a plain mutex is an illegal count even if the
// mutex is free.
bool count_allowed(std::int32_t n, std::uint32_t attributes) {
    return n >= 1 && (n == 1 || (attributes & KernelMutexes::kRecursive) != 0);
}

void log_refusal(BootstrapServices &services, const char *call, std::uint32_t uid, std::uint32_t thread,
                 std::uint32_t code) {
    services.log(std::string(call) + " uid=" + std::to_string(uid) + " thread=" + std::to_string(thread) +
                 " result=" + strata::hex32(code));
}

} // namespace

// Guest arguments arrive in gpr[4] (name), gpr[5] (attributes), gpr[6] (initial count) and gpr[7]
// (options); gpr[2] takes the uid or an error code. The two stop paths end the run instead of
// answering the guest, so they leave gpr[2] alone.
void create_mutex(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    if (ctx.gpr[7] != 0) {
        runtime.stop("CreateMutex options not implemented");
        return;
    }
    if ((ctx.gpr[5] & ~kHandlerAttributes) != 0) {
        runtime.stop("CreateMutex unsupported attribute behavior");
        return;
    }
    // The uid is used up before create can refuse. If 7 is refused, the next object gets 8, so
    // gaps in the numbering are normal.
    const std::uint32_t uid = services.next_object_uid++;
    const std::string name = services.guest_name(ctx.gpr[4]);
    const std::uint32_t result =
        services.kernel_mutexes.create(uid, name, ctx.gpr[5], static_cast<std::int32_t>(ctx.gpr[6]), current_uid());
    if (result != 0) {
        ctx.gpr[2] = result;
        return;
    }
    services.log("CreateMutex uid=" + std::to_string(uid) + " name=" + name);
    ctx.gpr[2] = uid;
}

void delete_mutex(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    // The entry goes first, so by the time the waiters are ended the uid no longer names a mutex.
    // erase returns the number of entries removed, and 0 therefore means an unknown uid.
    if (services.kernel_mutexes.mutexes.erase(uid) == 0) {
        ctx.gpr[2] = kErrorNoMutex;
        return;
    }
    // The lock site stays for the stall report.
    end_all_waits(services, WaitKind::Mutex, uid, kWaitObjectDeleted);
    ctx.gpr[2] = 0;
    services.maybe_preempt(ctx, true);
}

void lock_mutex(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                std::uint32_t with_callbacks) {
    // Callbacks run before the mutex is looked up, so the checks below see any change they made to
    // it. On false the handler leaves without touching the mutex or gpr[2].
    if (with_callbacks != 0 && !run_callbacks_before_wait(services, ctx)) {
        return;
    }
    const std::uint32_t uid = ctx.gpr[4];
    const auto n = static_cast<std::int32_t>(ctx.gpr[5]);
    const std::uint32_t thread = current_uid();
    const auto mutex = services.kernel_mutexes.mutexes.find(uid);
    std::uint32_t code = 0;
    if (mutex == services.kernel_mutexes.mutexes.end()) {
        code = kErrorNoMutex;
    } else {
        KernelMutex &m = mutex->second;
        const auto count = static_cast<std::int32_t>(m.lock_count);
        const bool recursive = (m.attributes & KernelMutexes::kRecursive) != 0;
        if (!count_allowed(n, m.attributes)) {
            code = kErrorIllegalCount;
        } else if (n > std::numeric_limits<std::int32_t>::max() - count) {
            // The limit is tested by subtraction because count + n could itself overflow. With
            // count = 2147483646 and n = 2, only 1 is left, so the lock is refused. This comes
            // before the ownership tests and so applies to non-owners too.
            code = kErrorCountOverflow;
        } else if (m.owner == thread && !recursive) {
            // A second lock by the owner of a plain mutex must fail here. Parked, the thread would
            // be waiting for an unlock that only it can make.
            code = kErrorRecursion;
        } else if (count == 0 || m.owner == thread) {
            // Serves both a first lock (0 + n) and a recursive one: a count of 2 locked again with
            // n = 3 becomes 5, and needs as much unlocking before the mutex is free.
            m.lock_count = static_cast<std::uint32_t>(count + n);
            m.owner = thread;
            services.note_mutex_lock(uid, ctx);
            ctx.gpr[2] = 0;
            return;
        } else {
            // gpr[2] stays unwritten, as the lock has neither succeeded nor failed yet. The wanted
            // count goes into the wait so that it is known when the waiter is re-tested.
            services.block_wait(ctx, WaitKind::Mutex, uid, ctx.gpr[5], 0, 0, ctx.gpr[6], 0, with_callbacks != 0);
            return;
        }
    }
    log_refusal(services, with_callbacks != 0 ? "LockMutexCB" : "LockMutex", uid, thread, code);
    ctx.gpr[2] = code;
}

void unlock_mutex(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    const auto n = static_cast<std::int32_t>(ctx.gpr[5]);
    const std::uint32_t thread = current_uid();
    const auto mutex = services.kernel_mutexes.mutexes.find(uid);
    std::uint32_t code = 0;
    // The order of the tests decides which error the guest sees. With a recursive mutex held
    // twice, unlocking 3 is an underflow for the owner but a not-owner error for another thread.
    if (mutex == services.kernel_mutexes.mutexes.end()) {
        code = kErrorNoMutex;
    } else if (!count_allowed(n, mutex->second.attributes)) {
        code = kErrorIllegalCount;
    } else if (mutex->second.lock_count == 0 || mutex->second.owner != thread) {
        code = kErrorNotOwner;
    } else if (static_cast<std::int32_t>(mutex->second.lock_count) < n) {
        code = kErrorUnlockUnderflow;
    }
    if (code != 0) {
        log_refusal(services, "UnlockMutex", uid, thread, code);
        ctx.gpr[2] = code;
        return;
    }
    KernelMutex &m = mutex->second;
    m.lock_count -= static_cast<std::uint32_t>(n);
    // The owner is cleared only at zero: a count of 3 less 1 stays owned at 2. A free mutex thus
    // has both a zero count and no owner.
    if (m.lock_count == 0) {
        m.owner = KernelMutexes::kNoOwner;
    }
    ctx.gpr[2] = 0;
    // Also after a partial recursive unlock: the waiters stay waiting then.
    services.wake_waiters(WaitKind::Mutex, uid);
    services.maybe_preempt(ctx, true);
}

// The work area takes gpr[4], which moves the other arguments up by one: name in gpr[5],
// attributes in gpr[6], initial count in gpr[7], options in gpr[8]. A null name is refused before
// a uid is used up.
void create_lw_mutex(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                     std::uint32_t) {
    if (ctx.gpr[8] != 0) {
        runtime.stop("CreateLwMutex options require native adaptation");
        return;
    }
    if ((ctx.gpr[6] & ~kHandlerAttributes) != 0) {
        runtime.stop("CreateLwMutex unsupported attribute behavior");
        return;
    }
    if (ctx.gpr[5] == 0) {
        ctx.gpr[2] = kErrorNoName;
        return;
    }
    const std::uint32_t area = ctx.gpr[4];
    const std::string name = services.guest_name(ctx.gpr[5]);
    const std::uint32_t uid = services.next_object_uid++;
    const std::uint32_t result = services.kernel_lw_mutexes.create(
        uid, area, name, ctx.gpr[6], static_cast<std::int32_t>(ctx.gpr[7]), current_uid());
    services.log("CreateLwMutex uid=" + std::to_string(uid) + " area=" + strata::hex32(area) + " name=" + name +
                 " result=" + strata::hex32(result));
    // The game finds the uid in the work area.
    ctx.gpr[2] = result;
}

void delete_lw_mutex(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                     std::uint32_t) {
    const std::uint32_t area = ctx.gpr[4];
    const KernelLwMutexes::Outcome found = services.kernel_lw_mutexes.lookup(area);
    if (found.psp_result != 0) {
        ctx.gpr[2] = found.psp_result;
        return;
    }
    services.kernel_lw_mutexes.mutexes.erase(found.uid);
    strata::GuestMemory &memory = runtime.memory();
    // The work area is the game's memory and outlives the kernel's entry, so its owner and uid
    // words are overwritten with the deleted mark and no longer name the old mutex.
    memory.store32(area + KernelLwMutexes::kCountOffset, 0);
    memory.store32(area + KernelLwMutexes::kOwnerOffset, KernelLwMutexes::kDeleted);
    memory.store32(area + KernelLwMutexes::kUidOffset, KernelLwMutexes::kDeleted);
    ctx.gpr[2] = 0;
    end_all_waits(services, WaitKind::LwMutex, found.uid, kWaitObjectDeleted);
    services.maybe_preempt(ctx, true);
}

void lock_lw_mutex(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const KernelLwMutexes::Outcome outcome = services.kernel_lw_mutexes.acquire(ctx.gpr[4], current_uid(), ctx.gpr[5]);
    // As with kernel mutexes, a parked thread gets no result here. Refusals go straight to gpr[2]
    // without a log line.
    if (outcome.must_wait) {
        services.block_wait(ctx, WaitKind::LwMutex, outcome.uid, ctx.gpr[5], 0, 0, ctx.gpr[6], 0, false);
        return;
    }
    ctx.gpr[2] = outcome.psp_result;
}

void unlock_lw_mutex(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const KernelLwMutexes::Outcome outcome = services.kernel_lw_mutexes.release(ctx.gpr[4], current_uid(), ctx.gpr[5]);
    // The result is stored before the waiters are woken and a switch is considered, so it is
    // already in the caller's registers. A failed release wakes nobody.
    ctx.gpr[2] = outcome.psp_result;
    if (outcome.psp_result != 0) {
        return;
    }
    services.wake_waiters(WaitKind::LwMutex, outcome.uid);
    services.maybe_preempt(ctx, true);
}

} // namespace orv
