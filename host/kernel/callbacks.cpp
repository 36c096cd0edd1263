// Guest callbacks: the nested call that runs them on the stack of the thread
// they belong to, the dispatch of a thread's notified callbacks at its
// callback points, the callbacks of threads parked in callback-enabled waits,
// and the callback handlers. A callback may not block, exit its thread or
// dispatch callbacks itself; such requests stop the run.
#include <string>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/thread_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// The frame plus alignment takes at most 15 + 256 = 271 bytes below the interrupted sp, so a stack
// that passes the 512-byte margin keeps at least 241 bytes free for the callback's own pushes.
constexpr std::uint32_t kFrameBytes = 256;
constexpr std::uint32_t kFloorMargin = 512;

constexpr std::uint32_t kErrorBadCallbackEntry = 0x80020192;
constexpr std::uint32_t kErrorNoCallback = 0x800201A1;
constexpr std::uint32_t kErrorInsideCallback = 0x80020064;

} // namespace

// Each pass of the loop invokes the guest function at ctx.pc, until the return address planted in
// ra shows up as pc. On success ctx is exactly as it was before the call and only v0 comes back.
// On every failure the run is stopped and ctx may still hold the callback's registers.
NativeCallbackResult run_native_callback(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t entry,
                                         std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                         std::uint32_t stack_floor) {
    // The whole context is kept, not just the callee-saved registers, because the interrupted code
    // did not make this call and expects no register to change. Guest memory the callback writes
    // is not rolled back.
    const strata::AllegrexContext saved = ctx;
    const strata::RuntimeExecutionContextToken token = strata::capture_runtime_execution_context();
    const std::uint32_t sp = ctx.gpr[29];
    // The 64-bit sum cannot wrap for a floor near the top of the address space. Passing this test
    // also means sp is at least 512, so the subtraction in the memory check cannot underflow.
    if (static_cast<std::uint64_t>(sp) < static_cast<std::uint64_t>(stack_floor) + kFloorMargin ||
        !runtime.memory().contains(sp - kFloorMargin, kFloorMargin)) {
        runtime.stop("Callback stack frame outside owner stack");
        return {};
    }
    // Rounds down to 16 bytes before reserving the frame: sp 0x0890123C becomes 0x08901230, then
    // 0x08901130.
    ctx.gpr[29] = (sp & ~15u) - kFrameBytes;
    ctx.gpr[31] = kCallbackReturnAddress;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.pc = entry;
    // The budget counts invoked functions, not instructions or time, and ends a callback that
    // keeps jumping without returning.
    for (std::uint32_t budget = kNativeCallbackBudget; budget != 0; --budget) {
        // Tested before the return address, so a callback that stopped the run is a failure even
        // if it also returned.
        if (runtime.stopped()) {
            return {};
        }
        if (ctx.pc == kCallbackReturnAddress) {
            const std::uint32_t v0 = ctx.gpr[2];
            ctx = saved;
            return {true, v0};
        }
        // If the callback switched tasks, restoring the saved registers would put them into the
        // wrong thread, so the run stops instead.
        if (!strata::runtime_execution_context_matches(token)) {
            runtime.stop("Callback task changed while isolated frame was active");
            return {};
        }
        const std::uint32_t pc = ctx.pc;
        if (!runtime.invoke_isolated_aot(pc, ctx)) {
            runtime.stop("Missing native callback entry " + strata::hex32(pc));
            return {};
        }
    }
    if (!runtime.stopped()) {
        runtime.stop("Native callback dispatch budget exhausted");
    }
    return {};
}

bool BootstrapServices::forget_callback(std::uint32_t uid) {
    // An unknown uid leaves all registrations untouched.
    if (callbacks.erase(uid) == 0) {
        return false;
    }
    // One callback may occupy several slots, so the loop goes through all of them. Zero marks a
    // free slot; object uids are handed out from 2 upward.
    for (std::uint32_t &slot : power_callback_slots) {
        if (slot == uid) {
            slot = 0;
        }
    }
    std::erase(memory_stick_callbacks, uid);
    if (umd_callback_uid == uid) {
        umd_callback_uid = 0;
    }
    if (exit_callback_uid == uid) {
        exit_callback_uid = 0;
    }
    return true;
}

bool BootstrapServices::dispatch_callbacks(strata::AllegrexContext &ctx, std::uint32_t *counter) {
    // The depth is shared by all threads, so a callback of one thread also bars dispatch for
    // another.
    if (callback_depth != 0) {
        runtime.stop("Nested callback dispatch requires asynchronous callback frames");
        return false;
    }
    // Ad-hoc control events join here with the ad-hoc network component.
    if (runtime.stopped()) {
        return false;
    }
    const std::uint32_t owner = current_uid();
    // The uids are collected first because a callback may create or delete callbacks, which would
    // disturb a walk over the map. They run in ascending uid order.
    std::vector<std::uint32_t> due;
    for (const auto &[uid, callback] : callbacks) {
        if (callback.owner_uid == owner && callback.notify_count != 0) {
            due.push_back(uid);
        }
    }
    if (due.empty()) {
        return true;
    }
    // The boot context has no record; its callbacks run on the boot stack.
    const std::uint32_t floor = owner == kBootThreadUid ? kBootStackFloor : threads.at(owner).stack_base;
    for (const std::uint32_t uid : due) {
        // Looked up again since a callback earlier in the list may have deleted this one.
        const auto found = callbacks.find(uid);
        if (found == callbacks.end()) {
            continue;
        }
        Callback &callback = found->second;
        // Copied and cleared before the call, so a notification arriving while the callback runs
        // stays pending for a later dispatch. Notifications merge: notify(5) then notify(9) gives
        // one call with count 2 and argument 9. The callback may also delete itself, so nothing
        // after the call may use the reference.
        const std::uint32_t count = callback.notify_count;
        const std::uint32_t argument = callback.notify_argument;
        const std::uint32_t entry = callback.entry;
        const std::uint32_t common = callback.common_argument;
        callback.notify_count = 0;
        callback.notify_argument = 0;
        ++callback_depth;
        const NativeCallbackResult result = run_native_callback(runtime, ctx, entry, count, argument, common, floor);
        --callback_depth;
        if (!result.ok) {
            return false;
        }
        log("CallbackExecuted uid=" + std::to_string(uid) + " notifications=" + std::to_string(count) +
            " argument=" + strata::hex32(argument) + " result=" + std::to_string(result.v0));
        if (counter != nullptr) {
            ++*counter;
        }
        // A nonzero result is the guest's request to delete the callback, along with its
        // registrations.
        if (result.v0 != 0) {
            forget_callback(uid);
        }
    }
    return true;
}

// Lends ctx and the thread identity to each parked thread in turn, then gives them back to the
// running thread. Nothing happens on the boot context or while interrupts are disabled.
void BootstrapServices::dispatch_waiting_callbacks(strata::AllegrexContext &ctx, bool after_import, bool any_priority) {
    const std::uint32_t current = current_uid();
    const Thread *running = current == kBootThreadUid ? nullptr : find_thread(current);
    if (running == nullptr || !interrupts_enabled) {
        return;
    }
    const std::uint32_t running_priority = running->priority;
    std::vector<std::uint32_t> candidates;
    for (const auto &[uid, thread] : threads) {
        // A lower number is the better priority: with the running thread at 32, a parked thread at
        // 24 qualifies and one at 32 does not, unless any_priority is set.
        if (thread.suspended || thread.wait_kind == WaitKind::None || !thread.callbacks_allowed || thread.in_callback ||
            (!any_priority && thread.priority >= running_priority)) {
            continue;
        }
        for (const auto &[callback_uid, callback] : callbacks) {
            if (callback.owner_uid == uid && callback.notify_count != 0) {
                candidates.push_back(uid);
                break;
            }
        }
    }
    if (candidates.empty()) {
        return;
    }
    strata::AllegrexContext saved = ctx;
    const std::string saved_name = strata::runtime_thread_name();
    // Stopped inside a system call: it counts as returned.
    if (after_import && import_stub_addresses.contains(saved.pc)) {
        saved.pc = saved.gpr[31];
    }
    for (const std::uint32_t uid : candidates) {
        // Callbacks of an earlier candidate may have ended this thread's wait or removed the
        // thread.
        Thread *parked = find_thread(uid);
        if (parked == nullptr || parked->wait_kind == WaitKind::None || !parked->callbacks_allowed) {
            continue;
        }
        const std::uint64_t now = now_us();
        // With the deadline at 5000 and now at 3000, 2000 remain; if the callbacks finish at 3700
        // the new deadline is 5700. An expired deadline leaves 0 and so becomes due at once, while
        // a deadline of 0 means no time-out and stays 0.
        const std::uint64_t remaining = parked->deadline_us > now ? parked->deadline_us - now : 0;
        const WaitKind kind = parked->wait_kind;
        const std::uint32_t object = parked->wait_object;
        parked->in_callback = true;
        ctx = parked->context;
        // dispatch_callbacks selects callbacks and the stack floor by current_uid(), so the
        // identity must name the parked thread before the call.
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(uid), parked->name);
        // The run has stopped here, so the running thread's context is not put back.
        if (!dispatch_callbacks(ctx, nullptr)) {
            return;
        }
        parked = &threads.at(uid);
        parked->in_callback = false;
        if (parked->wait_kind == WaitKind::None) {
            // Its wait ended while the callbacks ran (the object was deleted
            // or the wait cancelled): it keeps that result.
            const std::uint32_t result = parked->context.gpr[2];
            parked->context = ctx;
            parked->context.gpr[2] = result;
        } else {
            parked->context = ctx;
            if (parked->deadline_us != 0) {
                // Time spent in the callbacks does not count against the wait.
                parked->deadline_us = now_us() + remaining;
            }
        }
        ctx = saved;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(current), saved_name);
        // Uses the kind and object copied before the callbacks ran, since the thread's own wait
        // fields may have changed by now.
        if (kind != WaitKind::Delay) {
            wake_waiters(kind, object);
        }
    }
}

// ---- handlers -------------------------------------------------------------

void callback_create(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t entry = ctx.gpr[5];
    // Checked before the uid is taken, so a rejected entry uses up no uid and leaves no record.
    if ((entry & 3u) != 0 || !runtime.memory().contains(entry, 4)) {
        ctx.gpr[2] = kErrorBadCallbackEntry;
        return;
    }
    std::string name = s.guest_name(ctx.gpr[4]);
    const std::uint32_t uid = s.next_object_uid++;
    BootstrapServices::Callback &callback = s.callbacks[uid];
    callback.uid = uid;
    callback.entry = entry;
    callback.common_argument = ctx.gpr[6];
    // Only the creating thread runs the callback, whichever thread notifies it.
    callback.owner_uid = current_uid();
    callback.name = name.substr(0, 31);
    s.log("CreateCallback uid=" + std::to_string(uid) + " name=" + callback.name + " entry=" + strata::hex32(entry));
    ctx.gpr[2] = uid;
}

void callback_delete(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = s.forget_callback(ctx.gpr[4]) ? 0 : kErrorNoCallback;
}

void callback_notify(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto found = s.callbacks.find(ctx.gpr[4]);
    if (found == s.callbacks.end()) {
        ctx.gpr[2] = kErrorNoCallback;
        return;
    }
    // This only records the notification; the guest function runs when its owner next reaches a
    // dispatch.
    found->second.notify(ctx.gpr[5]);
    ctx.gpr[2] = 0;
}

void callback_check(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // Answered with an error code here, because dispatch_callbacks would stop the whole run for
    // the same condition.
    if (s.callback_depth > 0) {
        ctx.gpr[2] = kErrorInsideCallback;
        return;
    }
    std::uint32_t ran = 0;
    if (!s.dispatch_callbacks(ctx, &ran)) {
        return;
    }
    // A flag, not the count: three callbacks run still give 1. The caller's registers are already
    // restored, so this write is not lost.
    ctx.gpr[2] = ran != 0 ? 1 : 0;
}

void callback_register_exit(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    if (!s.callbacks.contains(uid)) {
        ctx.gpr[2] = kErrorNoCallback;
        return;
    }
    // A later registration replaces the earlier one; forget_callback resets it to 0.
    s.exit_callback_uid = uid;
    s.log("RegisterExitCallback uid=" + std::to_string(uid));
    ctx.gpr[2] = 0;
}

} // namespace orv
