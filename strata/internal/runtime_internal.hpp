#pragma once
// State of the runtime library shared between its source files and not part of
// the interface generated code or the host sees: the hook slots, the counted
// PCs and the environment readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "strata/number_text.hpp"
#include "strata/runtime"

namespace strata::detail {

// Hook slots; the set_runtime_*_hook functions fill them.
extern RuntimeHeartbeatHook g_heartbeat_hook;
extern std::uint64_t g_heartbeat_interval;
extern RuntimeStarvationHook g_starvation_hook;
extern std::uint64_t g_starvation_interval;
extern RuntimeDispatchHook g_pre_dispatch_hook;
extern RuntimeDispatchHook g_post_dispatch_hook;
extern RuntimeChainedCallHook g_pre_chained_call_hook;
extern RuntimeChainedCallHook g_post_chained_call_hook;
extern RuntimePostImportHook g_post_import_hook;

// PCs whose dispatches and chained-call starts are counted (at most 8). The
// dispatch diagnostics fill them from STRATA_COUNT_PC on the first run; with
// none held, the test below is one load and compare.
inline constexpr std::size_t kMaxCountedPcs = 8;
extern bool g_counted_pcs_loaded;
extern std::uint64_t g_counted_pc_size;
extern std::array<std::uint32_t, kMaxCountedPcs> g_counted_pcs;
extern std::array<std::uint64_t, kMaxCountedPcs> g_counted_pc_hits;

inline void count_pc_hit(std::uint32_t pc) {
    for (std::uint64_t i = 0; i < g_counted_pc_size; ++i) {
        if (g_counted_pcs[i] == pc) {
            ++g_counted_pc_hits[i];
        }
    }
}

// Environment: a variable is present when it exists, even with an empty value.
bool env_present(const char *name);
// The variable parsed with parse_auto_base (strata/number_text.hpp), or nothing when absent or rejected.
std::optional<std::uint64_t> env_number(const char *name, std::uint64_t max);

// Settings of the normal dispatch loop, read at every entry to run.
struct DispatchSettings {
    std::uint64_t progress_every = 0;
    bool strict_pc_progress = false;
};
DispatchSettings read_dispatch_settings();

// The chain depth limit the environment selects (48 unless configured).
std::uint32_t configured_chain_depth_limit();

} // namespace strata::detail
