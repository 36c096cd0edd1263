// The interrupt-enable flag's system functions, the vblank sub-interrupt
// registry, and the cache and kernel memory helpers registered with them. No
// interrupt preempts translated code: the flag only tells the scheduler
// whether it may switch threads or run callbacks, and the diagnostics record
// how the game drives it.
#include <string>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// Game variables read for diagnosis only.
constexpr std::uint32_t kCriticalDepthWord = 0x08AF4400;
constexpr std::uint32_t kCriticalMaskWord = 0x08AF443C;
// Applies to suspend and resume separately, each with its own counter.
constexpr std::uint32_t kCallLogLimit = 32;
constexpr std::size_t kTransitionLimit = 32;
constexpr std::uint32_t kVblankInterrupt = 30;
constexpr std::uint32_t kLastVblankSub = 15;
constexpr std::uint32_t kErrorSubInterruptRegistered = 0x80020067;
constexpr std::uint32_t kErrorSubInterruptMissing = 0x80020068;
constexpr std::uint32_t kDcacheInvalidateNid = 0x34B9FA9E;

// Reads 0 for an unmapped address, so a diagnosis never fails on it; a logged 0 can therefore also
// mean that the word was not mapped.
std::uint32_t diagnostic_word(const strata::GuestMemory &memory, std::uint32_t address) {
    return memory.contains(address, 4) ? memory.load32(address) : 0;
}

std::string flag(bool value) { return value ? "1" : "0"; }

// Interrupt number in the upper half, sub-interrupt in the lower: 30 and 2 give 0x1E0002. The
// ordered map thus keeps one interrupt's handlers together in ascending order, which
// pump_ge_interrupts relies on for its range walk.
std::uint32_t sub_interrupt_key(const strata::AllegrexContext &ctx) { return ctx.gpr[4] << 16 | ctx.gpr[5]; }

// The display's vblank count now, which the sub-interrupt pump counts from.
std::uint64_t current_vblank_count(BootstrapServices &services) { return services.vblank_count_now(); }

} // namespace

// The new state is passed in because the callers record before they change interrupts_enabled.
void BootstrapServices::record_interrupt_transition(const strata::AllegrexContext &ctx, bool enabled,
                                                    const char *label) {
    // The oldest entry makes room, so the list holds the latest 32 transitions.
    if (interrupt_transitions.size() >= kTransitionLimit) {
        interrupt_transitions.pop_front();
    }
    const strata::GuestMemory &memory = runtime.memory();
    interrupt_transitions.push_back(std::string(label) + " elapsed_us=" + std::to_string(now_us()) +
                                    " uid=" + std::to_string(current_uid()) + " ra=" + strata::hex32(ctx.gpr[31]) +
                                    " arg=" + strata::hex32(ctx.gpr[4]) + " enabled=" + flag(enabled) +
                                    " callback_depth=" + std::to_string(callback_depth) +
                                    " cri_depth=" + std::to_string(diagnostic_word(memory, kCriticalDepthWord)) +
                                    " cri_saved_mask=" + std::to_string(diagnostic_word(memory, kCriticalMaskWord)));
}

// Overwrites the oldest slot of a fixed ring. Suspend and resume call it before acting, so enabled
// and result show the state on entry to those calls; post_import_hook calls it after a system
// call.
void BootstrapServices::record_interrupt_snapshot(const strata::AllegrexContext &ctx,
                                                  InterruptObservation observation) {
    // Once frozen, the ring stays as it was at the anomaly; later calls would otherwise overwrite
    // the history.
    if (interrupt_snapshots_frozen) {
        return;
    }
    const strata::GuestMemory &memory = runtime.memory();
    InterruptSnapshot &snapshot = interrupt_snapshots[interrupt_snapshot_next];
    snapshot.observation = static_cast<std::uint32_t>(observation);
    snapshot.uid = current_uid();
    snapshot.pc = ctx.pc;
    snapshot.ra = ctx.gpr[31];
    snapshot.result = ctx.gpr[2];
    snapshot.args = {ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]};
    snapshot.cri_depth = diagnostic_word(memory, kCriticalDepthWord);
    snapshot.cri_saved_mask = diagnostic_word(memory, kCriticalMaskWord);
    snapshot.callback_depth = callback_depth;
    snapshot.enabled = interrupts_enabled;
    interrupt_snapshot_next = (interrupt_snapshot_next + 1) % interrupt_snapshots.size();
    // The count stops at the ring's size, which is how the report in cpu_resume_interrupts tells a
    // full ring from a partly filled one.
    if (interrupt_snapshot_count < interrupt_snapshots.size()) {
        ++interrupt_snapshot_count;
    }
}

// Holds one site per uid: a later lock of the same uid replaces the earlier entry.
void BootstrapServices::note_mutex_lock(std::uint32_t uid, const strata::AllegrexContext &ctx) {
    mutex_lock_sites[uid] = LockSite{current_uid(), ctx.gpr[31], ctx.pc, now_us(), callback_depth, interrupts_enabled};
}

// Returns the former state for the game to hand back to resume. That makes pairs nest: the outer
// suspend returns 1 and the inner 0, so the inner resume leaves interrupts disabled and the outer
// one enables them.
void cpu_suspend_interrupts(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                            std::uint32_t) {
    services.record_interrupt_snapshot(ctx, BootstrapServices::InterruptObservation::Suspend);
    const bool previous = services.interrupts_enabled;
    // Only a real change is a transition; a nested suspend leaves just its snapshot.
    if (previous) {
        services.record_interrupt_transition(ctx, false, "CpuSuspendIntrTransition");
    }
    services.interrupts_enabled = false;
    strata::GuestMemory::memory_barrier();
    ctx.gpr[2] = previous ? 1 : 0;
    // The counter goes on rising after the first 32 calls, so it still gives the full number of
    // suspends.
    if (services.interrupt_suspend_calls++ < kCallLogLimit) {
        services.log("CpuSuspendIntr previous=" + flag(previous));
    }
}

void cpu_resume_interrupts(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                           std::uint32_t) {
    services.record_interrupt_snapshot(ctx, BootstrapServices::InterruptObservation::Resume);
    // Only bit 0 of the argument counts: 1 and 3 enable, 0 and 2 disable.
    const bool enable = (ctx.gpr[4] & 1) != 0;
    // Calls made inside a callback are left out, and the frozen flag keeps the report to a single
    // occurrence.
    if (services.interrupts_enabled && !enable && services.callback_depth == 0 &&
        !services.interrupt_snapshots_frozen) {
        // Restoring "disabled" while enabled means a suspend was lost: keep the
        // history that led here and report it once.
        services.interrupt_snapshots_frozen = true;
        const std::uint32_t count = services.interrupt_snapshot_count;
        services.log("InterruptRestoreAnomaly elapsed_us=" + std::to_string(services.now_us()) +
                     " snapshots=" + std::to_string(count));
        const std::uint32_t capacity = static_cast<std::uint32_t>(services.interrupt_snapshots.size());
        // In a full ring the next slot to be written holds the oldest entry; before that the
        // entries start at 0. With a full ring and next at 3, the report runs from slot 3 to the
        // end and then from 0 to 2.
        const std::uint32_t oldest = count < capacity ? 0 : services.interrupt_snapshot_next;
        for (std::uint32_t i = 0; i < count; ++i) {
            const BootstrapServices::InterruptSnapshot &s = services.interrupt_snapshots[(oldest + i) % capacity];
            services.log(
                "InterruptImportHistory index=" + std::to_string(i) + " observation=" + std::to_string(s.observation) +
                " uid=" + std::to_string(static_cast<std::int32_t>(s.uid)) + " pc=" + strata::hex32(s.pc) +
                " ra=" + strata::hex32(s.ra) + " result=" + strata::hex32(s.result) +
                " a0=" + strata::hex32(s.args[0]) + " a1=" + strata::hex32(s.args[1]) +
                " a2=" + strata::hex32(s.args[2]) + " a3=" + strata::hex32(s.args[3]) + " enabled=" + flag(s.enabled) +
                " callback_depth=" + std::to_string(s.callback_depth) + " cri_depth=" + std::to_string(s.cri_depth) +
                " cri_saved_mask=" + std::to_string(s.cri_saved_mask));
        }
    }
    strata::GuestMemory::memory_barrier();
    // Must come before the assignment below, or the two values would always be equal and no
    // transition would be recorded.
    if (enable != services.interrupts_enabled) {
        services.record_interrupt_transition(ctx, enable, "CpuResumeIntrTransition");
    }
    services.interrupts_enabled = enable;
    if (services.interrupt_resume_calls++ < kCallLogLimit) {
        services.log("CpuResumeIntr enabled=" + flag(enable));
    }
}

// A new handler starts disabled and gets no ticks until enable_sub_interrupt. Unsupported
// arguments stop the run instead of returning an error to the game, while a slot already taken is
// an ordinary error code.
void register_sub_interrupt(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                            std::uint32_t) {
    const std::uint32_t handler = ctx.gpr[6];
    // The handler must be a mapped address on a multiple of 4, since it is later run as guest
    // code.
    if (ctx.gpr[4] != kVblankInterrupt || ctx.gpr[5] > kLastVblankSub || (handler & 3) != 0 ||
        !runtime.memory().contains(handler, 4)) {
        runtime.stop("ENCORE unsupported subinterrupt registration");
        return;
    }
    // try_emplace leaves an existing entry untouched, so a second registration changes neither the
    // first handler nor its argument or enabled state.
    const auto [entry, inserted] = services.sub_interrupts.try_emplace(
        sub_interrupt_key(ctx), BootstrapServices::EncoreSubInterrupt{handler, ctx.gpr[7], false});
    if (!inserted) {
        ctx.gpr[2] = kErrorSubInterruptRegistered;
        return;
    }
    services.log("EncoreRegisterVblank address=" + strata::hex32(handler));
    ctx.gpr[2] = 0;
}

void enable_sub_interrupt(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto entry = services.sub_interrupts.find(sub_interrupt_key(ctx));
    if (entry == services.sub_interrupts.end()) {
        ctx.gpr[2] = kErrorSubInterruptMissing;
        return;
    }
    // This mark is shared by all sub-interrupts, not kept per handler, and pump_ge_interrupts also
    // bases its logic-rate ticks on it.
    entry->second.enabled = true;
    // Vblanks before the enabling are not delivered.
    services.last_vblank_delivered = current_vblank_count(services);
    ctx.gpr[2] = 0;
}

// May be called from a running vblank handler: the pump works on a copy of the entry and finds the
// next one by key, so erasing the current entry does not upset its walk.
void release_sub_interrupt(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                           std::uint32_t) {
    ctx.gpr[2] = services.sub_interrupts.erase(sub_interrupt_key(ctx)) != 0 ? 0 : kErrorSubInterruptMissing;
}

// No cache contents are moved here; the range is checked and a memory barrier issued. The NID
// chooses only the name in the log line, and gpr 2 is left as it was.
void dcache_range(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                  std::uint32_t nid) {
    const std::uint32_t address = ctx.gpr[4];
    const std::uint32_t size = ctx.gpr[5];
    // An empty range passes whatever its address, and is still logged.
    if (size != 0 && !runtime.memory().contains(address, size)) {
        runtime.stop("Dcache range outside mapped memory");
        return;
    }
    strata::GuestMemory::memory_barrier();
    services.log(std::string(nid == kDcacheInvalidateNid ? "DcacheWritebackInvalidateRange" : "DcacheWritebackRange") +
                 " address=" + strata::hex32(address) + " size=" + std::to_string(size));
}

// Pending drawing to video memory is finished before the kernel helpers touch
// it, once the renderer is a member; until then nothing draws.
void kernel_memset(BootstrapServices &, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t destination = ctx.gpr[4];
    // Only the low byte is used, as in C's memset: 0x1FF fills with 0xFF.
    const auto fill = static_cast<std::uint8_t>(ctx.gpr[5] & 0xFF);
    const std::uint32_t size = ctx.gpr[6];
    // With size 0 the destination is not checked, but it is still returned.
    if (size != 0) {
        strata::GuestMemory &memory = runtime.memory();
        if (!memory.contains(destination, size)) {
            runtime.stop("KernelMemset invalid destination");
            return;
        }
        // Zero fills avoid the temporary buffer, which is as large as the whole range.
        if (fill == 0) {
            memory.zero(destination, size);
        } else {
            const std::vector<std::uint8_t> bytes(size, fill);
            memory.copy_in(destination, bytes);
        }
    }
    ctx.gpr[2] = destination;
}

void kernel_memcpy(BootstrapServices &, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t destination = ctx.gpr[4];
    const std::uint32_t source = ctx.gpr[5];
    const std::uint32_t size = ctx.gpr[6];
    if (size != 0) {
        strata::GuestMemory &memory = runtime.memory();
        // Both ranges are checked before any byte is written, so a bad source leaves the
        // destination unchanged.
        if (!memory.contains(destination, size) || !memory.contains(source, size)) {
            runtime.stop("KernelMemcpy invalid memory range");
            return;
        }
        // Through a buffer, so overlapping ranges behave like a move.
        std::vector<std::uint8_t> bytes(size);
        memory.copy_out(source, bytes);
        memory.copy_in(destination, bytes);
    }
    // Returns the destination as C's memcpy does, also for size 0; after a stop gpr 2 keeps its
    // old value.
    ctx.gpr[2] = destination;
}

} // namespace orv
