#pragma once
// The game host's diagnostics, switched on by the environment and reported
// as key=value lines after the runs:
// - the PC trace (ORV_TRACE_PCS "lo-hi"): which guest functions in the range
//   run, how often and when first (milliseconds since program start);
// - the diagnostic autoplay hook (ENCORE_DIAGNOSTIC_AUTOPLAY): at 0x08858200
//   it takes a0 as the pad source's diagnostic base;
// - the write-watch observer (STRATA_WATCH_WRITE): the host call stack of
//   each watched guest store, grouped by the innermost frame, with bounded
//   data per site (64 addresses, 6 deltas, 12 frames); stores made before
//   STRATA_WATCH_WRITE_AFTER_MS milliseconds are ignored;
// - counter and step audit sites for instrumented code, with their summaries;
// - the render-scale schedule (ORV_SCALE_SCHEDULE "ms:scale,...").
// Environment numbers are checked when the start-up sequence reads them, so
// a malformed value ends the start, never a run.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "strata/runtime"

namespace orv {

namespace pc_trace {

struct Hit {
    std::uint64_t first_ms = 0;
    std::uint64_t hits = 0;
};

// "lo-hi", each an unsigned 32-bit number with automatic base (0x, leading 0,
// decimal), both ends included; none without '-'. Throws std::invalid_argument
// "ORV_TRACE_PCS is not an address range: " + text for any other text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text);

// From the environment, once at start; installs the hooks it needs.
void install();
// Sets the range directly and installs the hook (tests and tools).
void trace(std::uint32_t lo, std::uint32_t hi);
void hook(strata::Runtime &runtime, strata::AllegrexContext &context, std::uint32_t address, std::int32_t word);
// "trace_pc pc=0x... first_ms=N hits=N", ascending by address.
void report(std::ostream &out);
// The traced addresses so far.
std::map<std::uint32_t, Hit> seen();

} // namespace pc_trace

struct WatchSite {
    std::uint64_t writes = 0;
    std::uint32_t first = 0;
    std::vector<std::uint64_t> deltas;
    std::vector<std::uintptr_t> stack;
    std::set<std::uint32_t> addresses;
};

// Keyed by the innermost captured host frame.
extern std::map<std::uintptr_t, WatchSite> watch_sites;
extern std::mutex watch_mutex;

// STRATA_WATCH_WRITE_AFTER_MS as a decimal number of milliseconds (0 when
// unset), read on first use; throws std::invalid_argument
// "STRATA_WATCH_WRITE_AFTER_MS must be a decimal number of milliseconds: " + text.
std::uint64_t watch_write_delay_ms();
// The write-watch observer; any thread.
void watch_write_stack(std::uint32_t address, std::uint64_t size, std::uint64_t old_value, std::uint64_t new_value);
// Reads the delay (so a malformed one ends the start) and installs the
// observer when STRATA_WATCH_WRITE is set.
void install_write_watch();
bool native_write_watch_enabled();
// The "native_watch_site" lines, busiest site first; nothing without sites.
void print_watch_report(std::ostream &out);

struct ScaleStep {
    std::uint64_t time_us = 0;
    std::uint32_t scale = 0;
};
// "ms:scale" pieces joined by commas, both decimal; a piece without ':' is
// skipped. Throws std::invalid_argument "ORV_SCALE_SCHEDULE has a malformed
// step: " + piece for a number that does not convert or does not fit.
std::vector<ScaleStep> parse_scale_schedule(std::string_view text);
// ORV_SCALE_SCHEDULE parsed once per process (empty when unset); the start-up
// sequence asks it first, so a malformed value ends the start.
const std::vector<ScaleStep> &scale_schedule();

} // namespace orv

// Shared with the vblank wait handler and instrumented code.
extern "C" {
extern std::uint64_t orv_logic_frame_index;
extern float orv_logic_frame_ticks_f;
extern bool orv_step_active;
extern std::int32_t orv_step_thread;
extern std::uint64_t orv_step_frames;
extern double orv_step_nominal;
void orv_counter_site(std::int32_t id, std::int32_t address);
void orv_step_site(std::int32_t id, std::int32_t address, std::int32_t old_value, std::int32_t new_value,
                   std::int32_t type, std::int32_t ra);
}

void orv_counter_summary(std::ostream &out);
void orv_step_summary(std::ostream &out);
