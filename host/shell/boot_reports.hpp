#pragma once
// The key=value reports `main` prints after each run and at the end, and the
// profile files it writes. Each takes what it reports as arguments, so the
// texts can be checked without a run.

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "strata/module_info.hpp"

namespace strata {
struct AllegrexContext;
class GuestMemory;
} // namespace strata

namespace orv {

// After each run: the import whose stub the program counter stands on, with
// its argument registers, the 16 words at a0 when they lie in guest memory,
// and the return address; the prefix is "missing_" after a "Missing HLE
// import " stop, else "stopped_". Nothing when the PC is on no stub.
void print_import_report(std::ostream &out, std::string_view stop_reason, const strata::AllegrexContext &cpu,
                         const strata::GuestMemory &memory, std::span<const strata::PspImport> imports);

// One sampled prefix of the system-call log with what it counted.
struct SampledPrefixCount {
    std::string_view prefix;
    std::uint64_t observed = 0;
    std::uint64_t omitted = 0;
};
// "native_hle_diagnostics prefix=..." for every prefix that observed a line.
void print_hle_diagnostics(std::ostream &out, std::span<const SampledPrefixCount> counts);
// System-call lines collected without a stream, as "HLE: " lines, then how
// many the bounded list had to drop.
void print_collected_calls(std::ostream &out, const std::deque<std::string> &lines, std::uint64_t dropped);

// The renderer profile file (one line of JSON) of a run that recorded no draw.
std::string empty_render_profile_json();
// The frame profile file (one line of JSON): one array of six numbers per
// sample, in the order the columns name; no audio anchor.
using FrameProfileSample = std::array<std::uint64_t, 6>;
std::string frame_profile_json(std::span<const FrameProfileSample> samples);
// The frame trace file: "time_ms kind value" per record.
struct FrameTraceRecord {
    std::uint64_t time_ms = 0;
    std::uint64_t kind = 0;
    std::uint64_t value = 0;
};
std::string frame_trace_text(std::span<const FrameTraceRecord> records);

} // namespace orv
