// The graphics turn and the GE interrupt pump: vertical-blank ticks (logic
// pacing and the vblank sub-interrupt handlers) and GE finish callbacks,
// delivered between guest calls on the guest thread. Each handler runs as a
// nested guest call on the one 16 KiB interrupt stack, with interrupts
// disabled and the callback depth raised; handlers never nest, so one stack
// serves them all.
#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/thread_handlers.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kVblankInterrupt = 30;
constexpr std::uint32_t kInterruptStackSize = 0x4000;
constexpr std::uint32_t kInterruptStackTop = 0x3FF0;
} // namespace

void BootstrapServices::pump_graphics(strata::AllegrexContext &ctx) {
    // The display-list slice (GE queue, renderer, draw-sync wake-ups and the
    // heartbeat after it) joins here with the GE library; without a queued
    // list a turn only delivers interrupts.
    pump_ge_interrupts(ctx);
}

void BootstrapServices::pump_ge_interrupts(strata::AllegrexContext &ctx) {
    if (callback_depth != 0 || !interrupts_enabled || runtime.stopped()) {
        return;
    }
    const std::uint64_t v = vblank_count_now();
    if (v == last_vblank_delivered) {
        return;
    }
    // However many vertical blanks passed, this is one tick.
    last_vblank_delivered = v;
    const bool second_tick = vblank_ticks % 2 == 1;
    ++vblank_ticks;
    if (second_tick) {
        if (logic_rate.fps == 30) {
            logic_rate.step30();
        } else if (vblank_wait_paced) {
            vblank_wait_paced = false;
        } else {
            logic_rate.pace(now_us());
        }
    }

    // Handlers may register or release others: each next one is looked up
    // afresh, in ascending sub-interrupt order.
    const std::uint32_t first = kVblankInterrupt << 16;
    const std::uint32_t end = (kVblankInterrupt + 1) << 16;
    std::uint32_t key = first;
    for (auto it = sub_interrupts.lower_bound(first); it != sub_interrupts.end() && it->first < end;
         it = sub_interrupts.upper_bound(key)) {
        key = it->first;
        if (!it->second.enabled) {
            continue;
        }
        if (!ensure_interrupt_stack()) {
            runtime.stop("Cannot allocate ENCORE vblank interrupt stack");
            return;
        }
        const EncoreSubInterrupt handler = it->second;
        if (!run_interrupt_handler(ctx, handler.handler, key & 0xFFFF, handler.argument, 0)) {
            runtime.stop("ENCORE vblank callback did not return");
            return;
        }
    }
    // GE finish callbacks are delivered here once the GE library queues them.
}

bool BootstrapServices::ensure_interrupt_stack() {
    if (ge_interrupt_stack != 0) {
        return true;
    }
    const std::uint32_t id = guest_arena.allocate(GuestArena::kHighest, kInterruptStackSize, 0);
    const GuestArena::Block *block = guest_arena.find(id);
    if (block == nullptr) {
        return false;
    }
    ge_interrupt_stack = block->address;
    return true;
}

bool BootstrapServices::run_interrupt_handler(strata::AllegrexContext &ctx, std::uint32_t handler, std::uint32_t a0,
                                              std::uint32_t a1, std::uint32_t a2) {
    const bool enabled_before = interrupts_enabled;
    interrupts_enabled = false;
    ++callback_depth;
    bool returned = false;
    if (!runtime.memory().contains(ge_interrupt_stack, kInterruptStackSize)) {
        runtime.stop("Invalid native interrupt stack");
    } else {
        const strata::AllegrexContext saved = ctx;
        ctx.gpr[29] = (ge_interrupt_stack & ~0xFu) + kInterruptStackTop;
        returned = run_native_callback(runtime, ctx, handler, a0, a1, a2, ge_interrupt_stack).ok;
        ctx = saved;
    }
    --callback_depth;
    interrupts_enabled = enabled_before;
    return returned;
}

} // namespace orv
