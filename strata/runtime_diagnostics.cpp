// Selection of the dispatch-loop variant, counted PCs, the profile window and
// the diagnostic loop with its ring of recent dispatches.

#include "strata/internal/runtime_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include "strata/hex.hpp"
#include "strata/internal/runtime_diagnostics_probes.hpp"
#include "strata/internal/runtime_internal.hpp"

namespace strata {

namespace detail {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Variables read at every entry to run. One pass over the environment finds
// them all, so the choice costs the normal loop next to nothing.
enum Variable : std::size_t {
    // The enumerators index kVariableNames and the scanned values, so the two lists must keep the
    // same order; a new variable goes at the same place in both, before kVariableCount.
    kProfile,
    kProfileStart,
    kProfileCount,
    kTrace,
    kTracePc,
    kTraceOnError,
    kHeap,
    kRequestAlloc,
    kWorldStream,
    kWorldStreamManager,
    kWorldStreamStop,
    kFileObject,
    kFileObjectStop,
    kStrictPcProgress,
    kVariableCount
};

constexpr std::array<std::string_view, kVariableCount> kVariableNames = {
    "STRATA_PROFILE_DISPATCH",
    "STRATA_PROFILE_DISPATCH_START",
    "STRATA_PROFILE_DISPATCH_COUNT",
    "STRATA_TRACE",
    "STRATA_TRACE_PC",
    "STRATA_TRACE_ON_ERROR",
    "STRATA_HEAP_DIAG",
    "STRATA_REQUEST_ALLOC_DIAG",
    "STRATA_WORLD_STREAM_DIAG",
    "STRATA_WORLD_STREAM_MANAGER",
    "STRATA_WORLD_STREAM_STOP_AT_CALLBACK",
    "STRATA_FILE_OBJECT_DIAG",
    "STRATA_FILE_OBJECT_STOP_ON_NULL",
    "STRATA_STRICT_PC_PROGRESS",
};

// The value of each variable, or null when absent (the first entry wins, as for getenv).
std::array<const char *, kVariableCount> scan_environment() {
    std::array<const char *, kVariableCount> values{};
    constexpr std::string_view kPrefix = "STRATA_";
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The first-character test rejects most foreign entries without a call to strncmp.
        if ((*entry)[0] != 'S' || std::strncmp(*entry, kPrefix.data(), kPrefix.size()) != 0) {
            continue;
        }
        const char *equals = std::strchr(*entry, '=');
        if (equals == nullptr) {
            continue;
        }
        const std::string_view name(*entry, static_cast<std::size_t>(equals - *entry));
        for (std::size_t i = 0; i < kVariableCount; ++i) {
            // The null test keeps the first of several entries with the same name.
            if (values[i] == nullptr && name == kVariableNames[i]) {
                // Points into the environment itself, so the result must be used before anything
                // changes the environment. An empty value is still non-null and counts as present.
                values[i] = equals + 1;
                break;
            }
        }
    }
    return values;
}

// Absent and malformed values both come back as nothing, so callers cannot tell them apart.
std::optional<std::uint64_t> number(const char *value, std::uint64_t max) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return parse_auto_base(value, max);
}

} // namespace

DiagnosticSettings read_diagnostic_settings() {
    const auto values = scan_environment();
    DiagnosticSettings s;
    // Switches go by presence, not content: setting one to 0 still turns it on.
    s.profile = values[kProfile] != nullptr;
    // A malformed start becomes 0, which makes run_selected take the diagnostic loop instead of
    // the profile window.
    s.profile_start = number(values[kProfileStart], kU64Max).value_or(0);
    s.profile_count = number(values[kProfileCount], kU64Max).value_or(0);
    s.trace = values[kTrace] != nullptr;
    // A value that does not fit in 32 bits leaves trace_pc unset, so no line is traced.
    if (const auto pc = number(values[kTracePc], kU32Max)) {
        s.trace_pc = static_cast<std::uint32_t>(*pc);
    }
    s.trace_on_error = values[kTraceOnError] != nullptr;
    s.heap = values[kHeap] != nullptr;
    s.request_alloc = values[kRequestAlloc] != nullptr;
    s.world_stream = values[kWorldStream] != nullptr;
    if (const auto manager = number(values[kWorldStreamManager], kU64Max)) {
        s.world_stream_manager = static_cast<std::uint32_t>(*manager);
    }
    s.world_stream_stop_at_callback = values[kWorldStreamStop] != nullptr;
    s.file_object = values[kFileObject] != nullptr;
    s.file_object_stop_on_null = values[kFileObjectStop] != nullptr;
    s.strict_pc_progress = values[kStrictPcProgress] != nullptr;
    return s;
}

void load_counted_pcs() {
    // Set before the lookup, so a missing variable is not searched for again either.
    g_counted_pcs_loaded = true;
    const char *value = std::getenv("STRATA_COUNT_PC");
    if (value == nullptr) {
        return;
    }
    std::string_view rest(value);
    // Stops at the array's capacity; further items are ignored.
    while (g_counted_pc_size < kMaxCountedPcs && !rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // Items that are not whole numbers are skipped without a message: "0x100,,zz,0x200" loads
        // two PCs. A blank next to a comma also spoils its item, since parse_auto_base accepts
        // none.
        if (const auto pc = parse_auto_base(item, kU32Max)) {
            g_counted_pcs[g_counted_pc_size++] = static_cast<std::uint32_t>(*pc);
        }
        // No comma means this was the last item; adding 1 to npos below would wrap to 0 and the
        // loop would not advance.
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (g_counted_pc_size != 0) {
        // Direct chained calls bypass the counter unless they take the observed road.
        g_runtime_chain_observers_active = true;
    }
}

} // namespace detail

void report_counted_pcs() {
    // Lines come out in the order the PCs were listed, including those with no hits.
    for (std::uint64_t i = 0; i < detail::g_counted_pc_size; ++i) {
        detail::emit_line("[count-pc] pc=" + hex32(detail::g_counted_pcs[i]) +
                          " hits=" + std::to_string(detail::g_counted_pc_hits[i]) + "\n");
    }
}

namespace {

using ProfileCounts = std::unordered_map<std::uint32_t, std::uint64_t>;
constexpr std::size_t kProfileBuckets = 4096;
constexpr std::size_t kWindowReportRows = 30;
constexpr std::size_t kLimitReportRows = 20;

// Highest count first; equal counts by PC so that reports are reproducible.
std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted_counts(const ProfileCounts &counts) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs(counts.begin(), counts.end());
    std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return pairs;
}

// The 64 most recent dispatches of one diagnostic loop.
class DispatchRing {
public:
    static constexpr std::size_t kSize = 64;

    // Fills the slot at head_ without moving on. advance must follow before the next record, which
    // would otherwise overwrite this one, and before a dump, which takes head_ as the slot after
    // the newest.
    void record(std::uint32_t pc, const AllegrexContext &ctx, std::int32_t uid) {
        Record &r = records_[head_];
        r.pc = pc;
        // By MIPS convention registers 4 to 7 carry the arguments, 29 is the stack pointer and 31
        // the return address.
        r.a0 = ctx.gpr[4];
        r.a1 = ctx.gpr[5];
        r.a2 = ctx.gpr[6];
        r.a3 = ctx.gpr[7];
        r.sp = ctx.gpr[29];
        r.ra = ctx.gpr[31];
        r.uid = uid;
        // Copies the full fixed-size buffer, so the stored name need not end in a zero byte; dump
        // therefore measures it with strnlen.
        std::memcpy(r.name, g_runtime_thread_name, sizeof r.name);
        // Saturates at kSize: 63 becomes 64, and 64 becomes 63 + 1 again.
        count_ = std::min(count_, kSize - 1) + 1;
    }
    void advance() { head_ = (head_ + 1) % kSize; }

    void dump(const std::string &header) const {
        detail::emit_line(header + std::to_string(count_) + "\n");
        for (std::size_t i = 0; i < count_; ++i) {
            // Starts at the oldest record. After 3 dispatches head_ is 3, and (3 + 64 - 3) % 64
            // gives slot 0; after 70, head_ is 6 with 64 records held, and slot 6 is the oldest.
            const Record &r = records_[(head_ + kSize - count_ + i) % kSize];
            const std::size_t name_length = strnlen(r.name, sizeof r.name);
            detail::emit_line("[recent] uid=" + std::to_string(r.uid) + " name=" + std::string(r.name, name_length) +
                              " pc=" + hex32(r.pc) + " a0=" + hex32(r.a0) + " a1=" + hex32(r.a1) + " a2=" +
                              hex32(r.a2) + " a3=" + hex32(r.a3) + " sp=" + hex32(r.sp) + " ra=" + hex32(r.ra) + "\n");
        }
    }

private:
    struct Record {
        std::uint32_t pc, a0, a1, a2, a3, sp, ra;
        std::int32_t uid;
        char name[kRuntimeThreadNameSize];
    };
    // The eight 32-bit fields take 32 bytes, which leaves 64 for the name. A change of the name
    // size fails here.
    static_assert(sizeof(Record) == 96);

    std::array<Record, kSize> records_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

std::string strict_stop_text(const std::string &name, std::uint32_t pc) {
    return "Recompiled function returned without changing PC: " + name + " at " + hex32(pc);
}

} // namespace

// Returns true when a diagnostic variant has handled the run, and false when none is selected and
// nothing was dispatched. Settings are read afresh at each run, unlike the counted PCs, which are
// loaded once.
bool DispatchDiagnostics::run_selected(Runtime &rt, std::uint64_t budget) {
    if (!detail::g_counted_pcs_loaded) {
        detail::load_counted_pcs();
    }
    const detail::DiagnosticSettings settings = detail::read_diagnostic_settings();
    const bool loop_selected = settings.loop_only_selected();
    // The window needs a start other than 0 and no setting that only the diagnostic loop supports.
    // Profiling from the first dispatch, or together with such a setting, falls to the loop below,
    // which ignores start and count.
    if (settings.profile && settings.profile_start != 0 && !loop_selected) {
        run_profile_window(rt, settings, budget);
        return true;
    }
    if (settings.profile || loop_selected) {
        run_diagnostic_loop(rt, settings, budget);
        return true;
    }
    return false;
}

std::string DispatchDiagnostics::name_at(const Runtime &rt, std::uint32_t pc) {
    const Runtime::FunctionEntry *entry = rt.lookup_entry(pc);
    return entry != nullptr ? entry->name : std::string("unknown");
}

// Only strata::Error gains guest context here; other exceptions pass through unchanged.
void DispatchDiagnostics::call_guarded(Runtime &rt, RecompiledFunction function, std::uint32_t pc) {
    try {
        function(rt, rt.cpu_);
    } catch (const Error &error) {
        rt.rethrow_with_guest_context(error, pc);
    }
}

// The starvation boundary of the normal loop.
void DispatchDiagnostics::starvation_step(Runtime &rt) {
    const std::uint64_t interval = g_runtime_starvation_interval_fast;
    // The counter is raised only while an interval is set. It is shared with the chained calls, so
    // it can be well past the interval by the time this runs.
    if (interval == 0 || ++rt.starvation_counter_ < interval || detail::g_starvation_hook == nullptr) {
        return;
    }
    // Cannot wrap, since the counter has reached the interval here. Subtracting instead of
    // clearing carries the surplus over to the next boundary.
    rt.starvation_counter_ -= interval;
    const std::int32_t uid_before = g_runtime_thread_uid;
    const std::uint64_t generation_before = g_runtime_thread_switch_generation_fast;
    detail::g_starvation_hook(rt, rt.cpu_);
    if (g_runtime_thread_uid != uid_before || g_runtime_thread_switch_generation_fast != generation_before) {
        rt.thread_switched_ = true;
    }
}

// Performs one dispatch for the profile window. False means that no function was registered and
// nothing ran, so the caller must not count the step; a stop during or after the call still
// returns true.
bool DispatchDiagnostics::window_step(Runtime &rt, bool strict_pc_progress) {
    AllegrexContext &ctx = rt.cpu_;
    const std::uint32_t p = ctx.pc;
    // Cleared at each step so that the flag tells only of a switch during this dispatch.
    rt.thread_switched_ = false;
    // Read before the call, so the post hook is told which thread started the dispatch even if
    // another one is current by then.
    const std::int32_t uid = g_runtime_thread_uid;
    const RecompiledFunction function = rt.lookup_function(p);
    if (function == nullptr) {
        rt.stop("No recompiled function registered at " + hex32(p));
        return false;
    }
    g_runtime_dispatch_pc = p;
    detail::count_pc_hit(p);
    // The function has already been looked up, so a pre hook that changes ctx.pc does not change
    // which function runs in this step.
    if (const RuntimeDispatchHook pre = detail::g_pre_dispatch_hook; pre != nullptr) {
        pre(rt, ctx, p, uid);
    }
    call_guarded(rt, function, p);
    ctx.gpr[0] = 0;
    // Once the runtime is stopped, neither the post hook nor the starvation step runs.
    if (const RuntimeDispatchHook post = detail::g_post_dispatch_hook; post != nullptr && !rt.stopped_) {
        post(rt, ctx, p, uid);
    }
    if (!rt.stopped_) {
        starvation_step(rt);
    }
    // Compared last, after hooks and starvation handling have had their chance to change the PC. A
    // function that legitimately returns to its own entry also stops here, so the check applies
    // only when asked for.
    if (!rt.stopped_ && strict_pc_progress && ctx.pc == p) {
        rt.stop(strict_stop_text(name_at(rt, p), p));
    }
    return true;
}

void DispatchDiagnostics::run_profile_window(Runtime &rt, const detail::DiagnosticSettings &settings,
                                             std::uint64_t budget) {
    const std::uint64_t start = settings.profile_start;
    const std::uint64_t count = settings.profile_count;
    std::uint64_t end = budget;
    // The first comparison keeps start + count from wrapping. With start 1000 and count 500, a
    // budget of 10000 gives an end of 1500, while a budget of 1200 stays the end. A count of 0
    // samples up to the budget.
    if (count != 0 && start <= std::numeric_limits<std::uint64_t>::max() - count && start + count < budget) {
        end = start + count;
    }

    ProfileCounts counts;
    counts.reserve(kProfileBuckets);
    std::uint64_t steps = 0;
    // When the budget does not exceed start, the warm-up uses all of it and the sampling loop has
    // no steps left.
    const std::uint64_t warm_up = std::min(budget, start);
    while (steps < warm_up && !rt.stopped_) {
        steps += window_step(rt, settings.strict_pc_progress) ? 1 : 0;
    }
    while (steps < end && !rt.stopped_) {
        // Counted before the step, while pc is still the address about to run. An unregistered
        // address is therefore in the counts although its step is not in steps.
        ++counts[rt.cpu_.pc];
        steps += window_step(rt, settings.strict_pc_progress) ? 1 : 0;
    }

    const auto pairs = sorted_counts(counts);
    // executed includes the warm-up. If the run stopped during the warm-up, steps is below start
    // and sampled is printed as 0 rather than a wrapped difference.
    detail::emit_line("[profile-window] start=" + std::to_string(start) + " executed=" + std::to_string(steps) +
                      " sampled=" + std::to_string(steps >= start ? steps - start : 0) + " pc=" + hex32(rt.cpu_.pc) +
                      " unique=" + std::to_string(pairs.size()) + "\n");
    for (std::size_t i = 0; i < pairs.size() && i < kWindowReportRows; ++i) {
        detail::emit_line("[profile-window] " + hex32(pairs[i].first) + " count=" + std::to_string(pairs[i].second) +
                          " name=" + name_at(rt, pairs[i].first) + "\n");
    }
    // Keeps the reason of an earlier stop instead of replacing it with the completion text.
    if (!rt.stopped_) {
        rt.stop("Dispatch profile window complete at " + hex32(rt.cpu_.pc));
    }
}

void DispatchDiagnostics::run_diagnostic_loop(Runtime &rt, const detail::DiagnosticSettings &settings,
                                              std::uint64_t budget) {
    // Needed because the loop below tests the budget only after a dispatch; a budget of 0 would
    // still run one function.
    if (budget == 0 || rt.stopped_) {
        return;
    }
    AllegrexContext &ctx = rt.cpu_;
    const GuestMemory &memory = rt.memory_;
    ProfileCounts counts;
    if (settings.profile) {
        counts.reserve(kProfileBuckets);
    }
    // The 64 records of 96 bytes take 6144 bytes, which the heap allocation keeps off the host
    // stack.
    const auto ring = std::make_unique<DispatchRing>();
    detail::WorldStreamWatch world_watch;
    std::uint64_t n = 0;

    for (;;) {
        if (settings.profile) {
            ++counts[ctx.pc];
        }
        const std::uint32_t p = ctx.pc;
        rt.thread_switched_ = false;
        const RecompiledFunction function = rt.lookup_function(p);
        // A copy, so the trace lines do not depend on the function entry staying as it is.
        const std::string name = name_at(rt, p);
        if (function == nullptr) {
            rt.stop("No recompiled function registered at " + hex32(p));
            break;
        }
        g_runtime_dispatch_pc = p;
        detail::count_pc_hit(p);
        const std::int32_t uid = g_runtime_thread_uid;

        // Recorded before the call, so a dump after an error ends with the dispatch that failed,
        // showing its registers as they were on entry.
        ring->record(p, ctx, uid);
        // The probes run ahead of the function, while argument registers and guest memory still
        // hold what it is about to receive.
        if (settings.heap) {
            detail::probe_heap(memory, p);
        }
        if (settings.request_alloc) {
            detail::probe_request_alloc(memory, ctx, p);
        }
        // Done before anything below can dump the ring.
        ring->advance();
        if (settings.world_stream) {
            // A returned reason stops the run before the function at p is called; the break also
            // skips the dispatch count.
            if (auto reason = detail::probe_world_stream(memory, ctx, p, settings.world_stream_manager,
                                                         settings.world_stream_stop_at_callback)) {
                rt.stop(std::move(*reason));
                break;
            }
        }
        if (settings.file_object) {
            // Works like the probe above: the reason is moved into the stop and the function does
            // not run.
            if (auto reason = detail::probe_file_object(memory, ctx, p, settings.file_object_stop_on_null)) {
                rt.stop(std::move(*reason));
                break;
            }
        }
        if (settings.trace_pc && *settings.trace_pc == p) {
            detail::write_trace_pc_line(memory, ctx, p, name);
        }
        // Read at every dispatch so a debugger can switch the trace on mid-run.
        if (detail::env_present("STRATA_TRACE")) {
            std::string line = "[dispatch] " + hex32(p) + " " + name;
            detail::append_registers(line, ctx, {4, 5, 6, 7, 29, 31});
            detail::emit_line(line + "\n");
        }

        try {
            function(rt, ctx);
        } catch (const Error &error) {
            // The dump has to come before the rethrow, which leaves this loop and destroys the
            // ring.
            if (settings.trace_on_error) {
                ring->dump("[recent-dispatches] oldest-to-newest count=");
            }
            rt.rethrow_with_guest_context(error, p);
        }
        ctx.gpr[0] = 0;

        // The watch needs a manager address, so it stays idle when none was given, even with the
        // probe above active. It runs before the post hook and the starvation step can alter guest
        // state.
        if (settings.world_stream && settings.world_stream_manager != 0) {
            world_watch.after_dispatch(memory, ctx, p, uid, settings.world_stream_manager);
        }
        if (const RuntimeDispatchHook post = detail::g_post_dispatch_hook; post != nullptr && !rt.stopped_) {
            post(rt, ctx, p, uid);
        }
        if (detail::g_starvation_hook != nullptr && detail::g_starvation_interval != 0) {
            starvation_step(rt);
        }
        // Tested before the PC check, so a stop requested by the function or a hook keeps its own
        // reason.
        if (rt.stopped_) {
            break;
        }
        if (settings.strict_pc_progress && ctx.pc == p) {
            // Looked up again, because the entry at p may have been replaced while the function
            // ran.
            const std::string current_name = name_at(rt, p);
            if (settings.trace_on_error) {
                std::string line = "[unchanged-pc] pc=" + hex32(p) + " function=" + current_name;
                detail::append_registers(line, ctx, {2, 4, 5, 6, 7, 8, 9, 10, 11, 29, 31});
                detail::emit_line(line + "\n");
            }
            rt.stop(strict_stop_text(current_name, p));
            break;
        }
        // Reached only by dispatches that completed without a stop, so n is the number charged to
        // the budget.
        ++n;
        if (n >= budget || rt.stopped_) {
            break;
        }
    }

    // Past this point the budget is used up. Runs that stop for another reason print neither the
    // ring nor the profile here.
    if (rt.stopped_) {
        return;
    }
    if (settings.trace_on_error) {
        ring->dump("[recent-dispatches] dispatch-limit oldest-to-newest count=");
    }
    if (settings.profile) {
        const auto pairs = sorted_counts(counts);
        // pc is the address that would have been dispatched next; it has not been counted for that
        // dispatch.
        detail::emit_line("[profile] dispatch limit pc=" + hex32(ctx.pc) + " unique=" + std::to_string(pairs.size()) +
                          "\n");
        for (std::size_t i = 0; i < pairs.size() && i < kLimitReportRows; ++i) {
            detail::emit_line("[profile] " + hex32(pairs[i].first) + " count=" + std::to_string(pairs[i].second) +
                              " name=" + name_at(rt, pairs[i].first) + "\n");
        }
    }
    // Comes after the reports, so the recent dispatches and profile lines are out before the run
    // is marked as stopped.
    rt.stop("Dispatch limit reached at " + hex32(ctx.pc));
}

} // namespace strata
