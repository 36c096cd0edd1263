// The scheduler's chances to run: the runtime calls these after system calls
// and at starvation boundaries; both may switch threads, which the runtime
// notices by the changed thread identity.
#include "host/kernel/bootstrap_services.hpp"

namespace orv {

namespace {

// Game variables read for diagnosis only.
constexpr std::uint32_t kCriticalDepthWord = 0x08AF4400;
constexpr std::uint32_t kCriticalMaskWord = 0x08AF443C;

std::uint32_t diagnostic_word(const strata::GuestMemory &memory, std::uint32_t address) {
    return memory.contains(address, 4) ? memory.load32(address) : 0;
}

} // namespace

void BootstrapServices::record_interrupt_snapshot(const strata::AllegrexContext &ctx,
                                                  InterruptObservation observation) {
    if (interrupt_snapshots_frozen) {
        return;
    }
    const strata::GuestMemory &memory = runtime.memory();
    InterruptSnapshot &snapshot = interrupt_snapshots[interrupt_snapshot_next];
    snapshot.observation = static_cast<std::uint32_t>(observation);
    snapshot.uid = static_cast<std::uint32_t>(strata::runtime_thread_uid());
    snapshot.pc = ctx.pc;
    snapshot.ra = ctx.gpr[31];
    snapshot.result = ctx.gpr[2];
    snapshot.args = {ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]};
    snapshot.cri_depth = diagnostic_word(memory, kCriticalDepthWord);
    snapshot.cri_saved_mask = diagnostic_word(memory, kCriticalMaskWord);
    snapshot.callback_depth = callback_depth;
    snapshot.enabled = interrupts_enabled;
    interrupt_snapshot_next = (interrupt_snapshot_next + 1) % interrupt_snapshots.size();
    if (interrupt_snapshot_count < interrupt_snapshots.size()) {
        ++interrupt_snapshot_count;
    }
}

void post_import_hook(strata::Runtime &, strata::AllegrexContext &ctx) {
    BootstrapServices *services = active_services;
    if (services == nullptr) {
        return;
    }
    services->record_interrupt_snapshot(ctx, BootstrapServices::InterruptObservation::AfterImport);
    if (services->callback_depth != 0) {
        return;
    }
    services->dispatch_waiting_callbacks(ctx, true, false);
    services->pump_timeouts(ctx);
    services->pump_ge_interrupts(ctx);
    services->maybe_preempt(ctx, true);
}

void starvation_hook(strata::Runtime &, strata::AllegrexContext &ctx) {
    BootstrapServices *services = active_services;
    if (services == nullptr || services->callback_depth != 0) {
        return;
    }
    services->dispatch_waiting_callbacks(ctx, false, false);
    services->pump_timeouts(ctx);
    services->pump_graphics(ctx);
    services->maybe_preempt(ctx, false);
}

} // namespace orv
