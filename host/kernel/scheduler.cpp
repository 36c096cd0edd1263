// Guest threads on the one host thread that runs guest code: picking the next
// thread, the switch, preemption, the end and deletion of a thread, and the
// stack of a new one. A switch overwrites the live context and changes the
// runtime's thread identity, which unwinds every chained call to the dispatch
// loop; whoever calls the scheduler has saved the outgoing context already and
// must not touch the live one afterwards.
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// Per-thread interrupt state unless the environment asks for one shared state.
bool global_interrupt_state() {
    // Read from the environment once, at the first call. The variable's mere presence counts, so
    // an empty value also selects the shared state.
    static const bool set = std::getenv("ORV_GLOBAL_INTERRUPT_STATE") != nullptr;
    return set;
}

constexpr std::uint64_t kTraceSwitch = 9;
constexpr std::uint32_t kMaskedSwitchLogLimit = 32;

} // namespace

// A zero end time turns tracing off before the clock is read. The window is half open: with start
// 100 and end 200, an event at 100 is recorded and one at 200 is not.
void BootstrapServices::trace(std::uint64_t kind, std::uint64_t value) {
    if (trace_end_us == 0) {
        return;
    }
    const std::uint64_t now = now_us();
    if (now >= trace_start_us && now < trace_end_us) {
        scheduler_trace.push_back(SchedulerTraceRecord{now, kind, value});
    }
}

// Null is an ordinary answer: the boot context has no record, and a thread that deleted itself has
// lost its record while its uid is still the current one.
Thread *BootstrapServices::find_thread(std::uint32_t uid) {
    const auto it = threads.find(uid);
    return it == threads.end() ? nullptr : &it->second;
}

// Keeps the best runnable thread: lowest priority number first, then lowest sequence. Of the
// priority/sequence pairs 32/7, 32/5 and 40/1, the second wins. Null when no thread can run.
Thread *BootstrapServices::pick() {
    Thread *best = nullptr;
    for (auto &[uid, thread] : threads) {
        if (!thread.ready || thread.terminated || thread.suspended) {
            continue;
        }
        if (best == nullptr || thread.priority < best->priority ||
            (thread.priority == best->priority && thread.sequence < best->sequence)) {
            best = &thread;
        }
    }
    return best;
}

// Charges the time since slice_start_us to the running thread: a slice begun at 1000 and closed at
// 1250 adds 250. The start moves on even when no thread is charged, so idle time is not billed to
// the next one.
void BootstrapServices::account_running() {
    const std::uint64_t now = now_us();
    if (running_uid != 0) {
        if (Thread *running = find_thread(running_uid)) {
            running->run_us += now - slice_start_us;
        }
    }
    slice_start_us = now;
}

void BootstrapServices::dispatch_next(strata::AllegrexContext &ctx) {
    if (!global_interrupt_state()) {
        if (Thread *current = find_thread(current_uid())) {
            current->interrupts_enabled = interrupts_enabled;
        }
        if (!interrupts_enabled) {
            ++masked_blocks;
        }
        // The outgoing thread's flag is saved by now, so interrupts can be on while timeouts are
        // pumped and the host idles; switch_to then loads the next thread's own state.
        interrupts_enabled = true;
    }
    // Must come before running_uid is cleared, or the last slice would be lost.
    account_running();
    running_uid = 0;
    pump_timeouts(ctx);
    Thread *next = pick();
    if (next == nullptr) {
        next = idle_wait(ctx);
        if (next == nullptr) {
            return;
        }
    }
    switch_to(ctx, *next);
}

void BootstrapServices::switch_to(strata::AllegrexContext &ctx, Thread &next) {
    if (!interrupts_enabled) {
        // Every masked switch is counted, but only the first 32 are logged. The message needs the
        // old identity, pc and ra, so it is built before the context is replaced.
        if (masked_switches++ < kMaskedSwitchLogLimit) {
            log("MaskedContextSwitch previous_uid=" + std::to_string(strata::runtime_thread_uid()) + " next_uid=" +
                std::to_string(next.uid) + " pc=" + strata::hex32(ctx.pc) + " ra=" + strata::hex32(ctx.gpr[31]));
        }
    }
    if (!global_interrupt_state()) {
        interrupts_enabled = next.interrupts_enabled;
    }
    // Cleared so that pick does not offer the thread that is already running; maybe_preempt sets
    // it again when the thread has to give way.
    next.ready = false;
    ctx = next.context;
    running_uid = next.uid;
    slice_start_us = now_us();
    trace(kTraceSwitch, next.uid);
    strata::set_runtime_thread_identity(static_cast<std::int32_t>(next.uid), next.name);
    log("Schedule uid=" + std::to_string(next.uid) + " name=" + next.name);
}

// Switches only to a thread of strictly better priority; an equal one has to wait. Nothing happens
// inside a callback, on the boot context or with interrupts off. Handlers set gpr 2 before calling
// this, because the context saved here is what the thread later resumes with.
void BootstrapServices::maybe_preempt(strata::AllegrexContext &ctx, bool after_import) {
    const std::uint32_t uid = current_uid();
    if (callback_depth != 0 || uid == kBootThreadUid || !interrupts_enabled) {
        return;
    }
    Thread *running = find_thread(uid);
    if (running == nullptr) {
        return;
    }
    const Thread *candidate = pick();
    if (candidate == nullptr || candidate->priority >= running->priority) {
        return;
    }
    running->preempt_count += 1;
    running->context = ctx;
    // Stopped inside a system call: resume after it, as if the stub returned,
    // so the handler never runs twice.
    if (after_import && import_stub_addresses.contains(ctx.pc)) {
        running->context.pc = ctx.gpr[31];
    }
    const WaitKind previous_kind = running->wait_kind;
    running->wait_kind = WaitKind::None;
    running->callbacks_allowed = false;
    running->ready = true;
    // A fresh sequence puts the preempted thread behind those of its priority that were already
    // ready.
    running->sequence = ++wait_sequence;
    if (previous_kind == WaitKind::LwMutex) {
        update_lw_waiters(running->wait_object);
    }
    dispatch_next(ctx);
}

// Records the exit, wakes the threads waiting for this one to end, then gives up the processor.
// The record stays in the table with its exit status until delete_worker removes it.
void BootstrapServices::finish_worker(strata::AllegrexContext &ctx, std::uint32_t status, const std::string &reason) {
    if (callback_depth != 0) {
        runtime.stop("Thread exit inside callback requires asynchronous callback teardown");
        return;
    }
    Thread *thread = find_thread(current_uid());
    if (thread == nullptr) {
        runtime.stop("Thread exit outside registered worker");
        return;
    }
    thread->exit_status = status;
    thread->ready = false;
    thread->terminated = true;
    thread->wait_kind = WaitKind::None;
    thread->callbacks_allowed = false;
    thread->deadline_us = 0;
    thread->wait_timeout_ptr = 0;
    thread->context = ctx;
    log(reason + " uid=" + std::to_string(thread->uid) + " status=" + strata::hex32(status));
    wake_waiters(WaitKind::ThreadEnd, thread->uid);
    dispatch_next(ctx);
}

void BootstrapServices::delete_worker(strata::AllegrexContext &ctx, bool self_delete) {
    const std::uint32_t uid = ctx.gpr[4];
    // Uid 0 is refused, and so is the caller's own uid unless this is the self-deleting call.
    if (uid == 0 || (!self_delete && uid == current_uid())) {
        ctx.gpr[2] = kErrorNotDormant;
        return;
    }
    const auto it = threads.find(uid);
    if (it == threads.end()) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    Thread &thread = it->second;
    // A thread that was never started may be deleted as well as one that has ended.
    if (thread.started && !thread.terminated) {
        ctx.gpr[2] = kErrorNotDormant;
        return;
    }
    if (thread.stack_block == 0 || guest_arena.release(thread.stack_block) != 0) {
        throw std::runtime_error("Native thread stack allocation identity lost");
    }
    // The uids are collected first, so that forget_callback does not change the callback table
    // while it is being walked.
    std::vector<std::uint32_t> owned;
    for (const auto &[callback_uid, callback] : callbacks) {
        if (callback.owner_uid == uid) {
            owned.push_back(callback_uid);
        }
    }
    for (const std::uint32_t callback_uid : owned) {
        forget_callback(callback_uid);
    }
    // Copied out because the erase below destroys the record that thread refers to.
    const std::uint32_t released = thread.stack_size;
    threads.erase(it);
    end_all_waits(*this, WaitKind::ThreadEnd, uid, kWaitObjectDeleted);
    log("DeleteThread uid=" + std::to_string(uid) + " released_stack=" + std::to_string(released));
    ctx.gpr[2] = 0;
    if (self_delete) {
        dispatch_next(ctx);
    } else {
        maybe_preempt(ctx, true);
    }
}

// Clears and fills the top 256 bytes and starts the stack pointer just below them. For base
// 0x09000000 and size 0x1000, the uid goes to 0x09000FC0, the base to 0x09000FC8, and gpr 29 and
// 26 become 0x09000F00. The 512-byte minimum leaves at least 256 bytes for the thread itself.
void initialize_thread_stack(strata::GuestMemory &memory, strata::AllegrexContext &ctx, std::uint32_t uid,
                             std::uint32_t stack_base, std::uint32_t stack_size) {
    if (stack_size < 512 || !memory.contains(stack_base, stack_size)) {
        throw std::invalid_argument("Invalid thread stack extent");
    }
    const std::uint32_t top = stack_base + stack_size;
    // Clearing comes before the stores, which lie inside the cleared area. The rest of the stack
    // keeps its old contents, apart from the uid in its lowest word.
    memory.zero(top - 256, 256);
    memory.store32(top - 64, uid);
    memory.store32(top - 56, stack_base);
    memory.store32(top - 8, 0xFFFFFFFFu);
    memory.store32(top - 4, 0xFFFFFFFFu);
    memory.store32(stack_base, uid);
    ctx.gpr[29] = top - 256;
    ctx.gpr[26] = top - 256;
}

} // namespace orv
