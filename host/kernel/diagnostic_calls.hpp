#pragma once
// The system-call log. Every handler, the scheduler and the hooks hand it one
// line each (a short name, then key=value pairs). With an output stream the
// line is printed at once as "HLE: " + line and kept in a ring of the last 160
// printed lines (the failure note and the freeze report read it through
// recent). Fifteen frequent kinds, told apart by their prefix, are sampled:
// only their first 64 lines, then every power-of-two occurrence and every line
// with "result=0x8" (a PSP error code) are printed, unless the trace switch
// (--trace-hle) is on; the rest is only counted.
//
// Without a stream the lines that pass the sampling go to the ring and to a
// kept list for the report after the run. The kept list is bounded: past
// kKeptLimit lines the oldest goes and `dropped` counts it.
//
// Guest thread only; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class DiagnosticCalls {
public:
    static constexpr std::size_t kRingSize = 160;
    static constexpr std::size_t kKeptLimit = 4096;
    static constexpr std::uint64_t kAlwaysPrinted = 64;
    static const std::array<std::string_view, 15> sampled_prefixes;

    DiagnosticCalls() = default;
    DiagnosticCalls(const DiagnosticCalls &) = delete;
    DiagnosticCalls &operator=(const DiagnosticCalls &) = delete;

    // Not owned; set once, before the first handler runs.
    void set_output(std::ostream *output) { output_ = output; }
    std::ostream *output() const { return output_; }
    void set_trace(bool trace) { trace_ = trace; }
    bool trace() const { return trace_; }

    void push_back(std::string line);

    // The newest min(count, total, 160) lines of the ring, oldest first.
    std::vector<std::string> recent(std::size_t count) const;

    std::uint64_t observed(std::size_t prefix) const { return observed_.at(prefix); }
    std::uint64_t omitted(std::size_t prefix) const { return omitted_.at(prefix); }
    // Lines stored in the ring since start.
    std::uint64_t total() const { return total_; }

    // Without a stream: the lines kept for the report, and how many were dropped.
    const std::deque<std::string> &kept() const { return kept_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::ostream *output_ = nullptr;
    bool trace_ = false;
    std::array<std::uint64_t, 15> observed_{};
    std::array<std::uint64_t, 15> omitted_{};
    std::array<std::string, kRingSize> ring_{};
    std::uint64_t total_ = 0;
    std::deque<std::string> kept_;
    std::uint64_t dropped_ = 0;
};

} // namespace orv
