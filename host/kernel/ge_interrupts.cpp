// The graphics turn and the GE interrupt pump: vertical-blank ticks (logic
// pacing and the vblank sub-interrupt handlers) and GE finish callbacks,
// delivered between guest calls on the guest thread. Each handler runs as a
// nested guest call on the one 16 KiB interrupt stack, with interrupts
// disabled and the callback depth raised; handlers never nest, so one stack
// serves them all.
#include "host/kernel/bootstrap_services.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kVblankInterrupt = 30;
constexpr std::uint32_t kInterruptStackSize = 0x4000;
constexpr std::uint32_t kInterruptStackTop = 0x3FF0;
constexpr std::uint32_t kCallbackFrame = 256;
constexpr std::uint32_t kCallbackStackNeed = 512;
constexpr std::uint32_t kNestedCallBudget = 10000;

// Runs the guest function at `entry` until it returns to
// kCallbackReturnAddress (at most kNestedCallBudget translated functions) and
// restores the caller's registers. Stands in for orv::run_native_callback of
// the callback work, which takes its place once it lands.
bool nested_guest_call(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t entry, std::uint32_t a0,
                       std::uint32_t a1, std::uint32_t a2, std::uint32_t floor) {
    const strata::AllegrexContext saved = ctx;
    const strata::RuntimeExecutionContextToken token = strata::capture_runtime_execution_context();
    const std::uint32_t sp = ctx.gpr[29];
    if (std::uint64_t{sp} < std::uint64_t{floor} + kCallbackStackNeed ||
        !runtime.memory().contains(sp - kCallbackStackNeed, kCallbackStackNeed)) {
        runtime.stop("Callback stack frame outside owner stack");
        return false;
    }
    ctx.gpr[29] = (sp & ~0xFu) - kCallbackFrame;
    ctx.gpr[31] = kCallbackReturnAddress;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.pc = entry;
    for (std::uint32_t budget = kNestedCallBudget; budget > 0; --budget) {
        if (runtime.stopped()) {
            return false;
        }
        if (ctx.pc == kCallbackReturnAddress) {
            ctx = saved;
            return true;
        }
        if (!strata::runtime_execution_context_matches(token)) {
            runtime.stop("Callback task changed while isolated frame was active");
            return false;
        }
        const std::uint32_t pc = ctx.pc;
        if (!runtime.invoke_isolated_aot(pc, ctx)) {
            runtime.stop("Missing native callback entry " + strata::hex32(pc));
            return false;
        }
    }
    if (!runtime.stopped()) {
        runtime.stop("Native callback dispatch budget exhausted");
    }
    return false;
}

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
        returned = nested_guest_call(runtime, ctx, handler, a0, a1, a2, ge_interrupt_stack);
        ctx = saved;
    }
    --callback_depth;
    interrupts_enabled = enabled_before;
    return returned;
}

} // namespace orv
