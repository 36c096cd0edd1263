/*
 * Implements a small import library on the scheduler: handlers take arguments from a0 onward,
 * return results in v0 and call into the shared BootstrapServices whenever the caller may lose the
 * CPU. A test registers the library, creates threads and semaphores, and load_first_worker puts
 * the first ready thread on the CPU; after that the handlers' scheduler calls decide who runs.
 * Ready threads are stamped from the growing wait_sequence, which orders them by when they became
 * ready. An immediate result must be in v0 before a call that can switch threads.
 */
#include "tests/host/kernel/test_kernel_library.hpp"

#include "strata/hex.hpp"

namespace orv::test {

namespace {

constexpr std::uint32_t kStackSize = 0x4000;

void yield(BootstrapServices &services, strata::AllegrexContext &ctx) {
    Thread *self = services.find_thread(current_uid());
    if (self == nullptr) {
        services.runtime.stop("KernelTest yield outside a thread");
        return;
    }
    ctx.gpr[2] = 0;
    // The saved copy must already hold the 0 in v0, and its PC is set to ra so that the thread
    // resumes behind its import call. All of this precedes dispatch_next, which works on the live
    // registers.
    self->context = ctx;
    self->context.pc = ctx.gpr[31];
    self->ready = true;
    // A fresh, higher number puts the caller behind threads of its priority that were ready
    // earlier.
    self->sequence = ++services.wait_sequence;
    services.dispatch_next(ctx);
}

void signal_sema(BootstrapServices &services, strata::AllegrexContext &ctx) {
    Semaphore &sema = services.kernel_signals.semaphores.at(ctx.gpr[4]);
    sema.count += static_cast<std::int32_t>(ctx.gpr[5]);
    ctx.gpr[2] = 0;
    // The count is raised first so that waiters are weighed against the new value; the preemption
    // check follows once they have been woken. An unknown uid throws from at().
    services.wake_waiters(WaitKind::Semaphore, sema.uid);
    services.maybe_preempt(ctx, true);
}

void wait_end(BootstrapServices &services, strata::AllegrexContext &ctx) {
    const Thread &target = services.threads.at(ctx.gpr[4]);
    // A thread that has already ended would never wake a new waiter, so its stored status is
    // returned at once.
    if (target.terminated) {
        ctx.gpr[2] = target.exit_status;
        return;
    }
    services.block_wait(ctx, WaitKind::ThreadEnd, target.uid, 0, 0, 0, 0, 0, false);
}

} // namespace

std::uint32_t start_test_thread(BootstrapServices &services, std::uint32_t entry, std::uint32_t argument,
                                std::uint32_t priority, std::string name) {
    const std::uint32_t uid = services.next_object_uid++;
    // allocate returns a block id, not an address; find turns it into the block, and a null result
    // is how a failed allocation shows. No thread record exists yet at that point, though the uid
    // is already spent.
    const std::uint32_t block = services.guest_arena.allocate(GuestArena::kHighest, kStackSize, 0);
    const GuestArena::Block *stack = services.guest_arena.find(block);
    if (stack == nullptr) {
        throw std::runtime_error("KernelTest stack allocation failed");
    }
    Thread &thread = services.threads[uid];
    thread.uid = uid;
    thread.entry = entry;
    thread.priority = priority;
    thread.initial_priority = priority;
    thread.stack_base = stack->address;
    thread.stack_size = kStackSize;
    thread.stack_block = block;
    thread.name = std::move(name);
    // Starts from the current CPU state and then clears the general registers, hi and lo; whatever
    // else the context holds is inherited.
    thread.context = services.runtime.cpu();
    thread.context.gpr = {};
    thread.context.hi = thread.context.lo = 0;
    strata::GuestMemory &memory = services.runtime.memory();
    // The fill has to come before initialize_thread_stack, or it would wipe out what that call
    // lays down in the stack.
    for (std::uint32_t i = 0; i < kStackSize; i += 4) {
        memory.store32(stack->address + i, 0xFFFFFFFFu);
    }
    initialize_thread_stack(memory, thread.context, uid, stack->address, kStackSize);
    // Set after the stack setup, which also receives the context, so these values are the ones the
    // thread starts with. Returning from the entry jumps to the sentinel in ra.
    thread.context.gpr[4] = argument;
    thread.context.gpr[28] = services.module_gp;
    thread.context.gpr[31] = kThreadReturnSentinel;
    thread.context.pc = entry;
    thread.started = true;
    thread.ready = true;
    thread.sequence = ++services.wait_sequence;
    return uid;
}

bool load_first_worker(BootstrapServices &services) {
    for (auto &[uid, thread] : services.threads) {
        // Priority plays no part: a ready thread with a lower uid is taken even if a later one is
        // more urgent.
        if (!thread.ready) {
            continue;
        }
        // The running thread is not marked ready, so a later dispatch cannot pick it as a waiting
        // candidate.
        thread.ready = false;
        services.running_uid = uid;
        services.slice_start_us = services.now_us();
        services.runtime.cpu() = thread.context;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(uid), thread.name);
        return true;
    }
    return false;
}

std::uint32_t create_test_semaphore(BootstrapServices &services, std::int32_t count, std::int32_t max_count,
                                    std::uint32_t attributes) {
    const std::uint32_t uid = services.next_object_uid++;
    // The record's order differs from the parameters: attributes come before the two counts.
    services.kernel_signals.semaphores[uid] = Semaphore{uid, "test sema", attributes, count, max_count};
    return uid;
}

void register_test_library(BootstrapServices &services) {
    BootstrapServices *s = &services;
    strata::Runtime &runtime = services.runtime;
    // The stored handler copies the services pointer and the body, so it outlives this function,
    // but the services must outlive any call to it.
    const auto add = [&](TestCall call, auto body) {
        runtime.register_hle(kTestLibrary, call,
                             [s, body](strata::Runtime &, strata::AllegrexContext &ctx) { body(*s, ctx); });
    };
    add(kYield, [](BootstrapServices &b, strata::AllegrexContext &ctx) { yield(b, ctx); });
    add(kStart, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        ctx.gpr[2] =
            start_test_thread(b, ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], "worker" + std::to_string(b.next_object_uid));
        b.maybe_preempt(ctx, true);
    });
    add(kDelay, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        b.block_wait(ctx, WaitKind::Delay, 0, 0, 0, 0, 0, ctx.gpr[4], false);
    });
    add(kSleep, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        b.block_wait(ctx, WaitKind::Sleep, 0, 0, 0, 0, 0, 0, false);
    });
    add(kExit,
        [](BootstrapServices &b, strata::AllegrexContext &ctx) { b.finish_worker(ctx, ctx.gpr[4], "ThreadExit"); });
    add(kFinish, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        b.runtime.stop("KernelTest finished result=" + strata::hex32(ctx.gpr[4]));
    });
    add(kNow, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        // The low word wraps after 2^32 microseconds, about 71.6 minutes.
        ctx.gpr[2] = static_cast<std::uint32_t>(b.now_us());
    });
    add(kWaitSema, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        Semaphore &sema = b.kernel_signals.semaphores.at(ctx.gpr[4]);
        const auto wanted = static_cast<std::int32_t>(ctx.gpr[5]);
        // With count 3 and 2 wanted, 1 remains and the caller goes on. With count 1 nothing is
        // taken and the caller blocks for the full amount.
        if (sema.count >= wanted) {
            sema.count -= wanted;
            ctx.gpr[2] = 0;
            return;
        }
        b.block_wait(ctx, WaitKind::Semaphore, ctx.gpr[4], ctx.gpr[5], 0, 0, ctx.gpr[6], 0, false);
    });
    add(kWaitLw, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        // Blocks without looking at any mutex state, so the caller waits even if the mutex is
        // free.
        b.block_wait(ctx, WaitKind::LwMutex, ctx.gpr[4], 1, 0, 0, ctx.gpr[5], 0, false);
    });
    add(kSignalSema, [](BootstrapServices &b, strata::AllegrexContext &ctx) { signal_sema(b, ctx); });
    add(kInterrupts, [](BootstrapServices &b, strata::AllegrexContext &ctx) {
        // The old state is read before it is replaced, so a caller can restore it by passing v0
        // back. Only bit 0 counts: 2 disables, 3 enables.
        ctx.gpr[2] = b.interrupts_enabled ? 1 : 0;
        b.interrupts_enabled = (ctx.gpr[4] & 1) != 0;
    });
    add(kWaitEnd, [](BootstrapServices &b, strata::AllegrexContext &ctx) { wait_end(b, ctx); });
}

} // namespace orv::test
