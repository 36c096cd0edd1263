/*
 * Gathers facts about a running guest in tables keyed by code address, and prints them on request.
 * The install functions read the environment at start and register hooks; those hooks, and the two
 * audit functions called by instrumented code, then fill the tables, which the report and summary
 * functions later format. A site keeps running totals and a few samples instead of a log, so long
 * runs stay cheap. Write-watch sites are shared under watch_mutex, and host frames are turned into
 * file and line only while printing.
 */
#include "host/shell/diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "host/kernel/bootstrap_services.hpp"
#include "host/platform/stack_trace.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

// orv_logic_frame_index and orv_logic_frame_ticks_f belong to the logic-rate
// pacing (host/graphics/native_logic_rate.cpp).
extern "C" {
// State of the step audit, kept outside the namespace with C linkage so that other code can set
// it. While orv_step_active is false the audit records nothing. A frame counts as long only when
// its ticks exceed orv_step_nominal, so a frame of exactly 1.0 ticks is short under the default.
bool orv_step_active = false;
std::int32_t orv_step_thread = 0;
std::uint64_t orv_step_frames = 0;
double orv_step_nominal = 1.0;
}

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;

// Both taken when the program starts.
const Clock::time_point program_start = Clock::now();

// Presence alone counts: a variable set to "0" or to nothing still switches its feature on.
bool environment_set(const char *name) { return std::getenv(name) != nullptr; }

// An unsigned 32-bit number with automatic base, as strtoul reads it on a
// 32-bit system, but the whole text and without sign or blanks.
std::optional<std::uint32_t> parse_auto_base(std::string_view text) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so
    // these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ' || text[0] == '\t') return std::nullopt;
    // strtoull needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
    // The end check refuses trailing text such as "12x". With base 0, "0x10" gives 16 and "010"
    // gives 8.
    if (errno != 0 || end != copy.c_str() + copy.size() || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Accepts a number only if it fills the whole text and fits T. from_chars skips no blanks and
// takes no plus sign, and for the unsigned types used here it refuses a minus too.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string file_name(const std::string &path) { return std::filesystem::path(path).filename().string(); }

} // namespace

// ---- PC trace -------------------------------------------------------------------

namespace pc_trace {

namespace {

std::uint32_t lo = 0;
std::uint32_t hi = 0;
// Ordered by address, which gives the report its order. An entry appears on the first hit inside
// the range.
std::map<std::uint32_t, Hit> traced;

// Adapts the chained-call hook's signature to the common hook, which ignores its last argument, so
// the depth has no effect on the result.
void chained_hook(strata::Runtime &runtime, strata::AllegrexContext &context, std::uint32_t target,
                  std::uint32_t depth) {
    hook(runtime, context, target, static_cast<std::int32_t>(depth));
}

} // namespace

// Splits at the first dash. A second dash lands at the start of or inside the high part, where the
// number parser refuses it. The order of the ends is not checked: with low above high the range
// matches no address.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> low = parse_auto_base(text.substr(0, dash));
    const std::optional<std::uint32_t> high = parse_auto_base(text.substr(dash + 1));
    if (!low || !high) throw std::invalid_argument("ORV_TRACE_PCS is not an address range: " + std::string(text));
    return std::pair{*low, *high};
}

// Autoplay needs both hooks, since the function it looks for may be reached by dispatch or by a
// chained call. Tracing on its own registers only the dispatch hook. Text without a dash installs
// no trace.
void install() {
    if (environment_set("ENCORE_DIAGNOSTIC_AUTOPLAY")) {
        strata::set_runtime_pre_dispatch_hook(&hook);
        strata::set_runtime_pre_chained_call_hook(&chained_hook);
        std::cout << "diagnostic_autoplay=1 (synthetic inputs only; original judgement and life unchanged)\n";
    }
    if (const char *text = std::getenv("ORV_TRACE_PCS")) {
        if (const auto range = parse_range(text)) trace(range->first, range->second);
    }
}

void trace(std::uint32_t low, std::uint32_t high) {
    lo = low;
    hi = high;
    strata::set_runtime_pre_dispatch_hook(&hook);
}

void hook(strata::Runtime &, strata::AllegrexContext &context, std::uint32_t address, std::int32_t) {
    // Read once, on the first call, because this runs for each dispatched function.
    static const bool autoplay = environment_set("ENCORE_DIAGNOSTIC_AUTOPLAY");
    // Done before the range test, so the base is captured even when this address lies outside the
    // traced range. Register 4 is a0, the first argument.
    if (autoplay && address == 0x08858200u && active_services != nullptr) {
        active_services->pad_source.diagnostic_base = context.gpr[4];
    }
    if (address < lo || address > hi) return;
    // One lookup both finds and creates the entry; the time is stamped only on creation, so later
    // hits leave it alone.
    auto [entry, inserted] = traced.try_emplace(address);
    if (inserted) {
        entry->second.first_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - program_start).count() / 1000000);
    }
    ++entry->second.hits;
}

void report(std::ostream &out) {
    for (const auto &[address, hit] : traced) {
        out << "trace_pc pc=" << strata::hex32(address) << " first_ms=" << hit.first_ms << " hits=" << hit.hits << "\n";
    }
}

std::map<std::uint32_t, Hit> seen() { return traced; }

} // namespace pc_trace

// ---- write watch ------------------------------------------------------------------

std::map<std::uintptr_t, WatchSite> watch_sites;
// Guards watch_sites, because guest stores may be observed from several threads while a report is
// printed.
std::mutex watch_mutex;

std::uint64_t watch_write_delay_ms() {
    // If the text is malformed the throw leaves the static uninitialised, so a later call parses
    // and throws again.
    static const std::uint64_t delay = [] {
        const char *text = std::getenv("STRATA_WATCH_WRITE_AFTER_MS");
        if (text == nullptr) return std::uint64_t{0};
        const auto value = parse_decimal<std::uint64_t>(text);
        if (!value) {
            throw std::invalid_argument("STRATA_WATCH_WRITE_AFTER_MS must be a decimal number of milliseconds: " +
                                        std::string(text));
        }
        return *value;
    }();
    return delay;
}

void watch_write_stack(std::uint32_t address, std::uint64_t, std::uint64_t old_value, std::uint64_t new_value) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - program_start);
    // Tested before the stack capture, so early stores cost little more than a clock read.
    if (static_cast<std::uint64_t>(elapsed.count()) < watch_write_delay_ms()) return;
    // Past this observer and the memory's watch report: the code that stored.
    std::vector<std::uintptr_t> stack = platform::capture_stack(2, 12);
    if (stack.empty()) return;
    // Taken after the capture, which touches no shared data, to keep the locked part short.
    std::lock_guard lock(watch_mutex);
    auto [entry, inserted] = watch_sites.try_emplace(stack.front());
    WatchSite &site = entry->second;
    ++site.writes;
    if (inserted) {
        site.first = address;
        // The stack is moved only for a new site, and after its front frame has served as the key.
        // Later stores from the same frame keep the first stack, even if their outer callers
        // differ.
        site.stack = std::move(stack);
    }
    // Tested before inserting: at 63 addresses one more still fits, giving 64. The delta test
    // below works the same way and stops at 6.
    if (site.addresses.size() <= 63) site.addresses.insert(address);
    // Unsigned subtraction wraps on a decrease: 5 to 3 gives 2^64 - 2, which the report's signed
    // cast prints as -2.
    const std::uint64_t delta = new_value - old_value;
    if (site.deltas.size() <= 5 && std::find(site.deltas.begin(), site.deltas.end(), delta) == site.deltas.end()) {
        site.deltas.push_back(delta);
    }
}

void install_write_watch() {
    // Called for its check alone: a bad delay throws here instead of inside the observer during a
    // guest store.
    watch_write_delay_ms();
    if (native_write_watch_enabled()) strata::set_write_watch_observer(&watch_write_stack);
}

bool native_write_watch_enabled() { return environment_set("STRATA_WATCH_WRITE"); }

void print_watch_report(std::ostream &out) {
    // Held for the whole report, because the pointers collected below refer to live map entries
    // that another thread could change.
    std::lock_guard lock(watch_mutex);
    if (watch_sites.empty()) return;
    const platform::Symbolizer symbols;
    std::vector<const WatchSite *> sites;
    for (const auto &[key, site] : watch_sites) sites.push_back(&site);
    // Equal counts keep the map's order, ascending by frame address.
    std::stable_sort(sites.begin(), sites.end(),
                     [](const WatchSite *a, const WatchSite *b) { return a->writes > b->writes; });
    for (const WatchSite *site : sites) {
        out << "native_watch_site writes=" << site->writes << " addresses=" << site->addresses.size()
            << " first=" << strata::hex32(site->first) << " deltas=";
        for (const std::uint64_t delta : site->deltas) out << static_cast<std::int64_t>(delta) << ",";
        // Addresses are listed only for sites with at most eight; the count above covers the rest.
        if (site->addresses.size() < 9) {
            out << " at=";
            for (const std::uint32_t address : site->addresses) out << strata::hex32(address) << ",";
        }
        for (std::size_t i = 0; i < site->stack.size() && i < 4; ++i) {
            // A return address: its call is the instruction before it.
            const auto line = symbols.source_line(site->stack[i] - 1);
            if (line) {
                out << " | " << file_name(line->file) << ":" << line->line;
            } else {
                out << " | ?";
            }
        }
        out << "\n";
    }
}

// ---- render-scale schedule ------------------------------------------------------------

std::vector<ScaleStep> parse_scale_schedule(std::string_view text) {
    std::vector<ScaleStep> steps;
    std::size_t start = 0;
    // The bound includes the end, so a last piece without a comma is handled; start then becomes
    // size + 1 and ends the loop. "0:2,500:4" gives {0, 2} and {500000, 4}. Empty pieces, as after
    // a trailing comma, have no colon and are skipped.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        const auto ms = parse_decimal<std::uint64_t>(piece.substr(0, colon));
        const auto scale = parse_decimal<std::uint32_t>(piece.substr(colon + 1));
        // The limit is checked before the multiplication by 1000, which would otherwise wrap
        // silently.
        if (!ms || !scale || *ms > std::numeric_limits<std::uint64_t>::max() / 1000) {
            throw std::invalid_argument("ORV_SCALE_SCHEDULE has a malformed step: " + std::string(piece));
        }
        steps.push_back({*ms * 1000, *scale});
    }
    return steps;
}

const std::vector<ScaleStep> &scale_schedule() {
    static const std::vector<ScaleStep> steps = [] {
        const char *text = std::getenv("ORV_SCALE_SCHEDULE");
        return text == nullptr ? std::vector<ScaleStep>{} : parse_scale_schedule(text);
    }();
    return steps;
}

} // namespace orv

// ---- audit sites ----------------------------------------------------------------------

namespace {

// Frame statistics for one counter site: run is the current streak of consecutive frames with a
// hit, and max_run the longest so far.
struct CounterStats {
    std::uint64_t hits = 0;
    std::uint64_t frames = 0;
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max(); // -1: no frame yet
    std::uint64_t first = 0;
    std::uint64_t max_run = 0;
    std::uint64_t run = 0;
};

// Statistics for one storing site. Index 0 of each pair holds short frames and index 1 long ones;
// hits counts all recorded stores, moved just those that changed the value, and sum adds up the
// absolute changes.
struct StepSiteStats {
    std::uint64_t frames = 0;
    std::uint64_t last_frame = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hits[2] = {0, 0};
    std::uint64_t moved[2] = {0, 0};
    double sum[2] = {0.0, 0.0};
    std::uint32_t first_address = 0;
    std::uint32_t address_count = 0;
    std::uint32_t first_delta = 0;
    bool has_delta = false;
    std::uint64_t same = 0;
    std::vector<std::uintptr_t> stack;
};

std::map<std::uint64_t, CounterStats> counter_sites;
std::unordered_map<std::uint64_t, StepSiteStats> step_sites;

std::uint64_t site_key(std::int32_t id, std::int32_t second) {
    // The inner cast to unsigned stops a negative second value from sign-extending over the id. Id
    // 2 with 0x10 gives 0x0000000200000010.
    return std::uint64_t{static_cast<std::uint32_t>(id)} << 32 | static_cast<std::uint32_t>(second);
}

float as_float(std::int32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads both values as the given type: 16 and 8 are signed integers in the low bits, 1 is a
// float's bit pattern, and the rest are 32-bit integers. For type 16, 0xFFFF to 0x0001 is -1 to 1,
// a change of 2.
double step_change(std::int32_t old_value, std::int32_t new_value, std::int32_t type) {
    switch (type) {
    case 16: return static_cast<double>(static_cast<std::int16_t>(new_value) - static_cast<std::int16_t>(old_value));
    case 8: return static_cast<double>(static_cast<std::int8_t>(new_value) - static_cast<std::int8_t>(old_value));
    case 1: {
        const float a = as_float(old_value);
        const float b = as_float(new_value);
        // Infinities and NaNs count as no change, so they cannot spoil a site's sum.
        if (!std::isfinite(a) || !std::isfinite(b)) return 0.0;
        return static_cast<double>(b - a);
    }
    default:
        // Subtracting as unsigned avoids signed overflow: 0x7FFFFFFF to 0x80000000 gives 1.
        return static_cast<double>(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(new_value) - static_cast<std::uint32_t>(old_value)));
    }
}

} // namespace

extern "C" void orv_counter_site(std::int32_t id, std::int32_t address) {
    CounterStats &stats = counter_sites[site_key(id, address)];
    ++stats.hits;
    const std::uint64_t frame = orv_logic_frame_index;
    // Further hits in the same frame raise only the hit count.
    if (frame == stats.last) return;
    if (stats.frames == 0) stats.first = frame;
    // Hits in frames 5, 6 and 8 give runs of 1, 2 and 1, so max_run is 2 and frames is 3.
    stats.run = stats.frames != 0 && frame == stats.last + 1 ? stats.run + 1 : 1;
    stats.max_run = std::max(stats.max_run, stats.run);
    ++stats.frames;
    stats.last = frame;
}

extern "C" void orv_step_site(std::int32_t id, std::int32_t address, std::int32_t old_value, std::int32_t new_value,
                              std::int32_t type, std::int32_t ra) {
    if (!orv_step_active) return;
    static const bool all_threads = std::getenv("ORV_STEP_ALL_THREADS") != nullptr;
    if (!all_threads && strata::runtime_thread_uid() != orv_step_thread) return;
    // The return address is part of the key, so one instrumented store reached from different
    // callers gets separate statistics.
    StepSiteStats &stats = step_sites[site_key(id, ra)];
    if (stats.last_frame != orv_logic_frame_index) {
        ++stats.frames;
        stats.last_frame = orv_logic_frame_index;
    }
    const int bucket = orv_logic_frame_ticks_f > orv_step_nominal ? 1 : 0;
    ++stats.hits[bucket];
    const auto where = static_cast<std::uint32_t>(address);
    if (stats.address_count == 0) {
        stats.first_address = where;
        stats.address_count = 1;
    } else if (where != stats.first_address) {
        ++stats.address_count;
    }
    const double change = step_change(old_value, new_value, type);
    // Stores that leave the value unchanged count as hits but not as moves, and take no stack.
    if (change == 0.0) return;
    ++stats.moved[bucket];
    stats.sum[bucket] += std::fabs(change);
    if (stats.stack.empty()) stats.stack = orv::platform::capture_stack(1, 8);
    // The raw 32-bit difference, whatever the type; for floats it compares bit patterns, not
    // amounts. It serves only to count repeats of the first delta.
    const std::uint32_t delta = static_cast<std::uint32_t>(new_value) - static_cast<std::uint32_t>(old_value);
    if (!stats.has_delta) {
        stats.first_delta = delta;
        stats.has_delta = true;
    } else if (delta == stats.first_delta) {
        ++stats.same;
    }
}

void orv_counter_summary(std::ostream &out) {
    for (const auto &[key, stats] : counter_sites) {
        out << "native_counter_site id=" << (key >> 32) << " address=" << strata::hex32(static_cast<std::uint32_t>(key))
            << " hits=" << stats.hits << " frames=" << stats.frames << " first=" << stats.first
            << " last=" << stats.last << " max_run=" << stats.max_run << "\n";
    }
}

void orv_step_summary(std::ostream &out) {
    if (step_sites.empty()) return;
    out << "native_step_audit frames=" << orv_step_frames << "\n";
    const orv::platform::Symbolizer symbols;
    for (const auto &[key, stats] : step_sites) {
        // Only sites that moved in both kinds of frame can be compared, and the test also keeps
        // the divisions below from dividing by zero. Means of short=1 and long=2 show a step that
        // grows with the frame.
        if (stats.moved[0] == 0 || stats.moved[1] == 0) continue;
        out << "native_step_site id=" << (key >> 32) << " ra=" << strata::hex32(static_cast<std::uint32_t>(key))
            << " frames=" << stats.frames << " hits=" << stats.hits[0] << "+" << stats.hits[1]
            << " moved=" << stats.moved[0] << "+" << stats.moved[1]
            << " short=" << stats.sum[0] / static_cast<double>(stats.moved[0])
            << " long=" << stats.sum[1] / static_cast<double>(stats.moved[1]) << " same=" << stats.same
            << " address=" << strata::hex32(stats.first_address) << " addresses=" << stats.address_count << " stack=";
        for (const std::uintptr_t frame : stats.stack) {
            if (const auto line = symbols.source_line(frame - 1)) {
                out << std::filesystem::path(line->file).filename().string() << ":" << line->line << ",";
            } else {
                out << "?,";
            }
        }
        out << "\n";
    }
}
