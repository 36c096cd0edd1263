// Chained calls between translated functions, the starvation boundary, the
// hook slots and nested one-shot calls for the kernel's callback runner.

#include "strata/internal/runtime_internal.hpp"

namespace strata {

// Sends direct chained calls that reach chained_direct_slow through invoke_chained_unit, where
// hooks and PC counting take place. Installing a chained-call hook or loading counted PCs sets it;
// passing a null hook later leaves it set.
bool g_runtime_chain_observers_active = false;
// The starvation interval, or 0 while no starvation hook is installed, so that hot paths need one
// test to learn that nothing is due.
std::uint64_t g_runtime_starvation_interval_fast = 0;

namespace detail {

RuntimeHeartbeatHook g_heartbeat_hook = nullptr;
std::uint64_t g_heartbeat_interval = 0;
RuntimeStarvationHook g_starvation_hook = nullptr;
std::uint64_t g_starvation_interval = 0;
RuntimeDispatchHook g_pre_dispatch_hook = nullptr;
RuntimeDispatchHook g_post_dispatch_hook = nullptr;
RuntimeChainedCallHook g_pre_chained_call_hook = nullptr;
RuntimeChainedCallHook g_post_chained_call_hook = nullptr;
RuntimePostImportHook g_post_import_hook = nullptr;

// Set by the first load, which keeps the counted-PC list from being parsed again at each run.
bool g_counted_pcs_loaded = false;
std::uint64_t g_counted_pc_size = 0;
std::array<std::uint32_t, kMaxCountedPcs> g_counted_pcs{};
std::array<std::uint64_t, kMaxCountedPcs> g_counted_pc_hits{};

} // namespace detail

void set_runtime_heartbeat_hook(RuntimeHeartbeatHook hook, std::uint64_t interval) {
    // An interval of 0 uninstalls the hook whatever pointer is passed.
    detail::g_heartbeat_hook = interval != 0 ? hook : nullptr;
    detail::g_heartbeat_interval = interval;
}

void set_runtime_starvation_hook(RuntimeStarvationHook hook, std::uint64_t interval) {
    detail::g_starvation_hook = interval != 0 ? hook : nullptr;
    detail::g_starvation_interval = interval;
    // Must follow every change of hook or interval: the accounting code reads this copy, not the
    // pair above.
    g_runtime_starvation_interval_fast = detail::g_starvation_hook != nullptr ? interval : 0;
}

void set_runtime_pre_dispatch_hook(RuntimeDispatchHook hook) { detail::g_pre_dispatch_hook = hook; }

void set_runtime_post_dispatch_hook(RuntimeDispatchHook hook) { detail::g_post_dispatch_hook = hook; }

void set_runtime_pre_chained_call_hook(RuntimeChainedCallHook hook) {
    detail::g_pre_chained_call_hook = hook;
    if (hook != nullptr) {
        g_runtime_chain_observers_active = true;
    }
}

void set_runtime_post_chained_call_hook(RuntimeChainedCallHook hook) {
    detail::g_post_chained_call_hook = hook;
    if (hook != nullptr) {
        g_runtime_chain_observers_active = true;
    }
}

void set_runtime_post_import_hook(RuntimePostImportHook hook) { detail::g_post_import_hook = hook; }

// The shared second half of invoke_chained_call and invoke_chained_unit: hooks,
// the depth, the call, counting, and the thread-switch and starvation checks.
// Inlined into both: the register-target call is on the hot path.
[[gnu::always_inline]] inline bool Runtime::chained_call_tail(std::uint32_t target, AllegrexContext &ctx,
                                                              GuestMemory::AotFastView *view,
                                                              RecompiledFunction wrapper, UnitEntryFunction entry) {
    // Copied before the guard takes over chain_depth_, so both hooks of one call receive the same
    // depth.
    const std::uint32_t depth = chain_depth_;
    // Taken before the pre hook, so a thread switch inside a hook is noticed just like one inside
    // the call.
    const std::uint64_t generation = g_runtime_thread_switch_generation_fast;
    if (const RuntimeChainedCallHook pre = detail::g_pre_chained_call_hook; pre != nullptr) {
        pre(*this, ctx, target, depth);
    }
    DepthGuard guard(chain_depth_);
    // Callers pass exactly one of entry and wrapper, and choose entry only with a non-null view,
    // which makes the dereference below valid.
    if (entry != nullptr) {
        entry(*this, ctx, 0, *view);
    } else {
        wrapper(*this, ctx);
    }
    if (const RuntimeChainedCallHook post = detail::g_post_chained_call_hook; post != nullptr) {
        post(*this, ctx, target, depth);
    }
    if (count_dispatch_work_) {
        ++chained_calls_;
    }
    const std::uint64_t interval = g_runtime_starvation_interval_fast;
    // After a switch the work is still counted, but the starvation hook is not run here even if
    // the interval has been reached; a later accounting step finds the counter still high.
    if (g_runtime_thread_switch_generation_fast != generation) {
        if (interval != 0) {
            ++starvation_counter_;
        }
        return false;
    }
    // The order matters: the counter moves only while an interval is set. With an interval of
    // 1000, the calls that bring it to 1 through 999 return here and the next one reaches the
    // hook.
    if (interval == 0 || ++starvation_counter_ < interval || detail::g_starvation_hook == nullptr) {
        return true;
    }
    return call_starvation_hook(ctx, interval);
}

// Runs the function at ctx.pc as a nested call. True means it ran and the same guest thread goes
// on. False means either that nothing ran and ctx.pc still holds the target, or that the target
// ran and the guest thread changed.
bool Runtime::invoke_chained_call(AllegrexContext &ctx, GuestMemory::AotFastView *view) {
    const std::uint32_t target = ctx.pc;
    detail::count_pc_hit(target);
    // Each chained call nests another host call, so the limit bounds host stack use.
    if (chain_depth_ >= chain_depth_limit_) {
        return false;
    }
    const std::uint32_t m = target & GuestMemory::kAddressMask;
    RecompiledFunction wrapper = nullptr;
    UnitEntryFunction entry = nullptr;
    if (const std::uint32_t k = unit_of(m); k != kNoUnit && unit_wrappers_[k] != nullptr) {
        // The direct entry skips the unit's wrapper, so an overridden unit has to take the
        // wrapper, as does a caller without a memory view.
        if (view != nullptr && unit_overridden_[k] == 0 && unit_entries_[k] != nullptr) {
            entry = unit_entries_[k];
        } else {
            wrapper = unit_wrappers_[k];
        }
    } else {
        // Only unit wrappers sit in the chainable table; import wrappers and
        // hand-registered functions always go back through the dispatch loop.
        wrapper = lookup_chainable(m);
        if (wrapper == nullptr) {
            return false;
        }
    }
    return chained_call_tail(target, ctx, view, wrapper, entry);
}

// Like invoke_chained_call, but the caller supplies the unit instead of having it derived from the
// address; there is no fallback to the chainable table.
bool Runtime::invoke_chained_unit(AllegrexContext &ctx, std::uint32_t unit, GuestMemory::AotFastView *view) {
    const std::uint32_t target = ctx.pc;
    detail::count_pc_hit(target);
    if (chain_depth_ >= chain_depth_limit_) {
        return false;
    }
    // The range test stands first because the last test indexes unit_wrappers_ with unit.
    if (unit >= kUnitCount || !units_enabled_ || unit_wrappers_[unit] == nullptr) {
        return false;
    }
    RecompiledFunction wrapper = nullptr;
    UnitEntryFunction entry = nullptr;
    if (view != nullptr && unit_entries_[unit] != nullptr) {
        entry = unit_entries_[unit];
    } else {
        wrapper = unit_wrappers_[unit];
    }
    return chained_call_tail(target, ctx, view, wrapper, entry);
}

bool Runtime::chained_direct_slow(std::uint32_t unit, std::uint32_t target, AllegrexContext &ctx,
                                  GuestMemory::AotFastView *view) {
    // Both calls below take their target from ctx.pc, not from an argument.
    ctx.pc = target;
    if (g_runtime_chain_observers_active || !units_enabled_) {
        // With units disabled this returns false and the dispatch loop finds the
        // target through the dense table.
        return invoke_chained_unit(ctx, unit, view);
    }
    return invoke_chained_call(ctx, view);
}

// Settles a due boundary: takes the interval off the counter, runs the hook and
// reports whether the running guest thread is still the one that was running.
bool Runtime::call_starvation_hook(AllegrexContext &ctx, std::uint64_t interval) {
    // Keeps the surplus and stops at 0. With an interval of 1000, a counter of 1003 becomes 3,
    // while one of 400, possible when run_starvation_boundary forces the hook early, becomes 0.
    starvation_counter_ -= starvation_counter_ < interval ? starvation_counter_ : interval;
    const std::int32_t uid = g_runtime_thread_uid;
    const std::uint64_t generation = g_runtime_thread_switch_generation_fast;
    detail::g_starvation_hook(*this, ctx);
    // The generation also reveals a switch away and back again, after which the uid alone would
    // look unchanged.
    if (g_runtime_thread_uid != uid || g_runtime_thread_switch_generation_fast != generation) {
        thread_switched_ = true;
        return false;
    }
    return true;
}

// Runs the hook without asking whether the counter has reached the interval.
bool Runtime::run_starvation_boundary(AllegrexContext &ctx) {
    const std::uint64_t interval = g_runtime_starvation_interval_fast;
    if (detail::g_starvation_hook == nullptr || interval == 0) {
        return true;
    }
    return call_starvation_hook(ctx, interval);
}

bool Runtime::account_dispatch_work(AllegrexContext &ctx, bool allow_boundary) {
    const std::uint64_t interval = g_runtime_starvation_interval_fast;
    if (interval == 0) {
        return true;
    }
    ++starvation_counter_;
    // When the boundary is not allowed, the counter simply keeps growing. With an interval of 100,
    // a refused boundary at 100 is settled by the next permitted call at 101, which leaves 1.
    if (starvation_counter_ >= interval && allow_boundary && detail::g_starvation_hook != nullptr) {
        return call_starvation_hook(ctx, interval);
    }
    return true;
}

// Calls one function directly, without hooks, depth or starvation accounting. ctx is changed in
// place, so a caller that needs the old registers must save them first; on false it is untouched.
bool Runtime::invoke_isolated_aot(std::uint32_t pc, AllegrexContext &ctx) {
    const RecompiledFunction function = lookup_function(pc);
    if (function == nullptr) {
        return false;
    }
    ctx.pc = pc;
    function(*this, ctx);
    // Register 0 reads as zero on MIPS, but translated code may have written to its slot.
    ctx.gpr[0] = 0;
    return true;
}

} // namespace strata
