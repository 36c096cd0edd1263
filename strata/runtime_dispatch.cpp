// The dispatch loop: look up the function for ctx.pc, call it, repeat until a
// stop or the budget; plus the stop protocol and the guest-context error text.

#include <cstdio>

#include "strata/hex.hpp"
#include "strata/internal/runtime_diagnostics.hpp"
#include "strata/internal/runtime_internal.hpp"

namespace strata {

namespace {

// Indexed by register number, as the register dump in rethrow_with_guest_context relies on.
constexpr const char *kRegisterNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                            "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                            "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

void write_stderr(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

// Only records the request: the dispatch loop tests stopped_ after the current function returns. A
// second call replaces the first reason.
void Runtime::stop(std::string reason) {
    stopped_ = true;
    stop_reason_ = std::move(reason);
}

void Runtime::unsupported(std::uint32_t pc, std::uint32_t instruction, const std::string &what) {
    stop("Unsupported Allegrex instruction " + hex32(instruction) + " at " + hex32(pc) + ": " + what);
}

void Runtime::arithmetic_overflow(std::uint32_t pc, std::uint32_t instruction) {
    stop("Allegrex arithmetic overflow for " + hex32(instruction) + " at " + hex32(pc));
}

// Clears the last stop first, so a stopped runtime can be run again from a new pc. When
// run_selected returns true, it has handled the run and the normal loop is skipped.
void Runtime::run(std::uint32_t pc, std::uint64_t budget) {
    stopped_ = false;
    stop_reason_.clear();
    cpu_.pc = pc;
    // The dispatch diagnostics (counted PCs, profile window, diagnostic loop)
    // are chosen here from the environment; without them the normal loop runs.
    if (DispatchDiagnostics::run_selected(*this, budget)) {
        return;
    }
    run_normal_loop(budget);
}

void Runtime::run_normal_loop(std::uint64_t budget) {
    // Settings, the heartbeat hook and its interval are read once per run; the pre- and
    // post-dispatch hooks are read again on each pass, so they may change while the loop runs.
    const detail::DispatchSettings settings = detail::read_dispatch_settings();
    const std::uint64_t progress_every = settings.progress_every;
    const RuntimeHeartbeatHook heartbeat = detail::g_heartbeat_hook;
    // Without a hook the interval becomes 0, so the single test in the loop covers both
    // conditions.
    const std::uint64_t heartbeat_every = heartbeat != nullptr ? detail::g_heartbeat_interval : 0;
    const bool starvation = detail::g_starvation_hook != nullptr && detail::g_starvation_interval != 0;
    std::uint64_t next_progress = progress_every;
    std::uint64_t next_heartbeat = heartbeat_every;
    std::uint64_t n = 0;

    // A zero budget dispatches nothing and, by the same test after the loop, sets no stop reason.
    if (budget != 0 && !stopped_) {
        for (;;) {
            // The address is kept because the function moves cpu_.pc, while the hooks, the error
            // text and the strict check need the one that was dispatched.
            const std::uint32_t p = cpu_.pc;
            thread_switched_ = false;
            const std::int32_t uid = g_runtime_thread_uid;

            RecompiledFunction function = nullptr;
            // The unit table is tried first with the masked address; an address without a unit, or
            // a unit without a wrapper, falls back to lookup_function.
            if (const std::uint32_t k = unit_of(p & GuestMemory::kAddressMask); k != kNoUnit) {
                function = unit_wrappers_[k];
            }
            if (function == nullptr) {
                function = lookup_function(p);
                if (function == nullptr) [[unlikely]] {
                    stop("No recompiled function registered at " + hex32(p));
                    break;
                }
            }

            g_runtime_dispatch_pc = p;
            detail::count_pc_hit(p);
            if (const RuntimeDispatchHook pre = detail::g_pre_dispatch_hook; pre != nullptr) {
                pre(*this, cpu_, p, uid);
            }
            try {
                function(*this, cpu_);
            } catch (const Error &error) {
                rethrow_with_guest_context(error, p);
            }
            // Receives the uid from before the call, so the hook can tell whether the thread
            // changed. A function that stopped the runtime skips it.
            if (const RuntimeDispatchHook post = detail::g_post_dispatch_hook; post != nullptr && !stopped_) {
                post(*this, cpu_, p, uid);
            }
            // n is raised only at the end of the pass, so n + 1 is the dispatch just done; with an
            // interval of 1000 the lines appear at 1000, 2000 and so on.
            if (progress_every != 0 && n + 1 >= next_progress) [[unlikely]] {
                write_stderr("[progress] dispatch=" + std::to_string(n + 1) + " pc=" + hex32(cpu_.pc) + "\n");
                next_progress += progress_every;
            }
            if (heartbeat_every != 0 && n + 1 >= next_heartbeat) [[unlikely]] {
                heartbeat(n + 1, cpu_.pc);
                next_heartbeat += heartbeat_every;
            }
            if (starvation) {
                // Runs even when the function just stopped the runtime.
                const std::uint64_t interval = g_runtime_starvation_interval_fast;
                if (interval != 0 && ++starvation_counter_ >= interval && detail::g_starvation_hook != nullptr) {
                    // Subtracting keeps the surplus. If the interval drops from 200 to 100 while
                    // the counter is at 150, the next pass counts 151, calls the hook and leaves
                    // 51.
                    starvation_counter_ -= interval;
                    const std::int32_t uid_before = g_runtime_thread_uid;
                    const std::uint64_t generation_before = g_runtime_thread_switch_generation_fast;
                    detail::g_starvation_hook(*this, cpu_);
                    // Both are compared because a new generation marks a switch even when the uid
                    // is the same.
                    if (g_runtime_thread_uid != uid_before ||
                        g_runtime_thread_switch_generation_fast != generation_before) {
                        thread_switched_ = true;
                    }
                }
            }
            // Compared after the hooks have run, so a pc moved by one of them counts as progress.
            // A guest function that jumps to its own start trips this check.
            if (settings.strict_pc_progress && !stopped_ && cpu_.pc == p) [[unlikely]] {
                const FunctionEntry *entry = lookup_entry(p);
                stop("Recompiled function returned without changing PC: " +
                     (entry != nullptr ? entry->name : std::string("unknown")) + " at " + hex32(p));
            }
            ++n;
            if (n >= budget || stopped_) {
                break;
            }
        }
    }

    if (detail::env_present("STRATA_REPORT_DISPATCH_COUNT")) {
        write_stderr("[dispatch-count] executed=" + std::to_string(n) + " chained=" + std::to_string(chained_calls_) +
                     " total=" + std::to_string(n + chained_calls_) + " pc=" + hex32(cpu_.pc) + "\n");
    }
    // Reached without a stop only when the budget ran out; a reason set by the last dispatch is
    // kept.
    if (budget != 0 && !stopped_) {
        stop("Dispatch limit reached at " + hex32(cpu_.pc));
    }
}

// Never returns: it throws a new Error with the old text first. The name belongs to the dispatched
// address, while guest_pc shows the value cpu_.pc held when the error was caught.
void Runtime::rethrow_with_guest_context(const Error &error, std::uint32_t dispatched_pc) const {
    const FunctionEntry *entry = lookup_entry(dispatched_pc);
    const auto &gpr = cpu_.gpr;
    std::string text = error.what();
    text += " while executing ";
    text += entry != nullptr ? entry->name : std::string("unknown");
    text += " dispatch=" + hex32(dispatched_pc);
    text += " guest_pc=" + hex32(cpu_.pc);
    text += " (a0=" + hex32(gpr[4]) + ", a1=" + hex32(gpr[5]) + ", a2=" + hex32(gpr[6]) + ", a3=" + hex32(gpr[7]) +
            ", sp=" + hex32(gpr[29]) + ", ra=" + hex32(gpr[31]) + ")";
    text += "\n  gpr:";
    for (std::size_t i = 0; i < 32; ++i) {
        // Starts a new row at registers 0, 8, 16 and 24.
        if (i % 8 == 0) {
            text += "\n   ";
        }
        text += " ";
        text += kRegisterNames[i];
        text += "=" + hex32(gpr[i]);
    }
    text += "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)";
    throw Error(text);
}

} // namespace strata
