#pragma once
// Dispatch diagnostics switched on by STRATA_* environment variables: counted
// PCs, the profile window, and the diagnostic loop with its ring of recent
// dispatches, traces and the game probes. Nothing here runs unless a variable
// selects it; the normal loop only pays for the choice at the entry of run.

#include <cstdint>
#include <optional>
#include <string>

#include "strata/runtime"

namespace strata {

// One "[count-pc] pc=... hits=..." line per counted PC, in the order given;
// nothing when no PC is counted. Called once after the guest run.
void report_counted_pcs();

namespace detail {

// Settings of the diagnostic variants, read at every entry to run.
struct DiagnosticSettings {
    bool profile = false;
    std::uint64_t profile_start = 0;
    std::uint64_t profile_count = 0;
    bool trace = false;
    std::optional<std::uint32_t> trace_pc;
    bool trace_on_error = false;
    bool heap = false;
    bool request_alloc = false;
    bool world_stream = false;
    std::uint32_t world_stream_manager = 0x08E91200u;
    bool world_stream_stop_at_callback = false;
    bool file_object = false;
    bool file_object_stop_on_null = false;
    bool strict_pc_progress = false;

    // Anything besides the profile itself that needs the full diagnostic loop.
    bool loop_only_selected() const {
        return trace_on_error || world_stream || request_alloc || world_stream_stop_at_callback || heap ||
               file_object || file_object_stop_on_null || trace || trace_pc.has_value();
    }
};

DiagnosticSettings read_diagnostic_settings();

// Fills the counted PCs from STRATA_COUNT_PC (done once per process).
void load_counted_pcs();

} // namespace detail

// The diagnostic variants of the dispatch loop; a friend of Runtime because
// they drive the same private state as the normal loop.
class DispatchDiagnostics {
public:
    // Chooses a variant from the environment and runs it; false when neither is
    // selected and the caller runs the normal loop.
    static bool run_selected(Runtime &rt, std::uint64_t budget);

    static void run_profile_window(Runtime &rt, const detail::DiagnosticSettings &settings, std::uint64_t budget);
    static void run_diagnostic_loop(Runtime &rt, const detail::DiagnosticSettings &settings, std::uint64_t budget);

private:
    // One step of the profile window; false when the PC had no function.
    static bool window_step(Runtime &rt, bool strict_pc_progress);
    static void call_guarded(Runtime &rt, RecompiledFunction function, std::uint32_t pc);
    static void starvation_step(Runtime &rt);
    static std::string name_at(const Runtime &rt, std::uint32_t pc);
};

} // namespace strata
