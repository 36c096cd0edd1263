#pragma once
// Where the host spends its time while the game runs: a thread of its own
// wakes every millisecond, asks the filter, and reads the profiled thread's
// host call stack (at most 32 frames, innermost first) through a signal sent
// to that thread. write() stops the sampling, names the frames from the
// host's debug information and writes the report: "samples=" and the count,
// then the [leaf], [inclusive] and [stacks] sections, each line the share in
// percent, "% ", the count and the name, busiest first (80, 80 and 60 lines at
// most). Names are function names without parameters, "<unknown>" where an
// address has none.
//
// Samples are kept aggregated: one count per distinct stack, at most
// kMaxDistinctStacks distinct stacks; a sample with a new stack beyond that is
// counted in dropped() and left out of the report.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/thread_sampler.hpp"

namespace orv {

struct SampledStack {
    std::vector<std::uintptr_t> frames; // innermost first
    std::uint64_t count = 0;
};

// The report text of `stacks`, frame i of each named by `name_of(address,
// i == 0)` (the innermost frame is an instruction, the others return
// addresses).
std::string sample_report(std::span<const SampledStack> stacks,
                          const std::function<std::string(std::uintptr_t, bool)> &name_of);

class NativeSamplingProfiler {
public:
    static constexpr std::size_t kMaxFrames = platform::ThreadSampler::kMaxFrames;
    static constexpr std::size_t kMaxDistinctStacks = std::size_t{1} << 16;

    // Starts sampling `thread` (a system thread identifier); a thread that
    // does not exist gives an idle profiler whose report holds no samples.
    NativeSamplingProfiler(platform::ThreadId thread, std::function<bool()> should_sample);
    ~NativeSamplingProfiler();
    NativeSamplingProfiler(const NativeSamplingProfiler &) = delete;
    NativeSamplingProfiler &operator=(const NativeSamplingProfiler &) = delete;

    // Stops sampling and writes the report, truncating an existing file; a
    // file that cannot be written is not reported.
    void write(const std::filesystem::path &path);

    // Valid once sampling has stopped (after write).
    std::uint64_t sample_count() const { return sample_count_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    void sample_loop();
    void stop_sampling();

    platform::ThreadSampler target_;
    std::function<bool()> should_sample_;
    std::atomic<bool> stop_{false};
    std::map<std::vector<std::uintptr_t>, std::uint64_t> samples_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t dropped_ = 0;
    std::thread sampler_;
};

} // namespace orv
