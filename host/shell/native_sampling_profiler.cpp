/*
 * Samples one thread's call stack about once a millisecond and writes a text report of where the
 * time went. A separate thread counts identical stacks in samples_; write stops it, resolves
 * addresses to names and passes both to sample_report. The sample table has no lock, so it may be
 * read only after the sampler has been joined. Sampling does not resume after that.
 */
#include "host/shell/native_sampling_profiler.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "host/platform/stack_trace.hpp"

namespace orv {

namespace {

constexpr std::size_t kLeafLines = 80;
constexpr std::size_t kInclusiveLines = 80;
constexpr std::size_t kStackLines = 60;
constexpr std::size_t kJoinedFrames = 6;

// Percentages are of all samples, not of the listed rows, so a section cut at the limit adds up to
// less. For example, 25 of 200 prints as 12.5%.
void write_section(std::ostream &out, const char *title, const std::map<std::string, std::uint64_t> &counts,
                   std::size_t limit, std::uint64_t total) {
    out << "\n[" << title << "]\n";
    std::vector<std::pair<std::string, std::uint64_t>> entries(counts.begin(), counts.end());
    // The map delivers names in order and the sort is stable, so equal counts stay alphabetical.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (entries.size() > limit) entries.resize(limit);
    // Avoids dividing by zero when there are no samples.
    const double base = total == 0 ? 1.0 : static_cast<double>(total);
    for (const auto &[name, count] : entries) {
        out << static_cast<double>(count) * 100.0 / base << "% " << count << " " << name << "\n";
    }
}

} // namespace

// Frames run from the innermost outwards. A stack A, B, A seen 3 times adds 3 to leaf A, 3 each to
// inclusive A and B, and 3 to "A <- B <- A".
std::string sample_report(std::span<const SampledStack> stacks,
                          const std::function<std::string(std::uintptr_t, bool)> &name_of) {
    std::map<std::string, std::uint64_t> leaf;
    std::map<std::string, std::uint64_t> inclusive;
    std::map<std::string, std::uint64_t> joined;
    std::uint64_t total = 0;
    for (const SampledStack &stack : stacks) {
        if (stack.frames.empty() || stack.count == 0) continue;
        total += stack.count;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < stack.frames.size(); ++i) names.push_back(name_of(stack.frames[i], i == 0));
        leaf[names.front()] += stack.count;
        // The set counts a recursive function once per stack, which keeps its inclusive share at
        // or below 100%.
        for (const std::string &name : std::set<std::string>(names.begin(), names.end())) {
            inclusive[name] += stack.count;
        }
        std::string path;
        // Stacks that agree in their first six names are merged into one row, whatever lies
        // further out.
        for (std::size_t i = 0; i < names.size() && i < kJoinedFrames; ++i) {
            if (i != 0) path += " <- ";
            path += names[i];
        }
        joined[path] += stack.count;
    }
    std::ostringstream out;
    out << "samples=" << total << "\n";
    write_section(out, "leaf", leaf, kLeafLines, total);
    write_section(out, "inclusive", inclusive, kInclusiveLines, total);
    write_section(out, "stacks", joined, kStackLines, total);
    return out.str();
}

NativeSamplingProfiler::NativeSamplingProfiler(platform::ThreadId thread, std::function<bool()> should_sample)
    : target_(thread), should_sample_(std::move(should_sample)) {
    // Without a valid target no thread starts, and a later write still produces a report with zero
    // samples.
    if (target_.valid()) sampler_ = std::thread([this] { sample_loop(); });
}

NativeSamplingProfiler::~NativeSamplingProfiler() { stop_sampling(); }

// May be called repeatedly: write and the destructor both do, and the second call finds nothing to
// join.
void NativeSamplingProfiler::stop_sampling() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
}

void NativeSamplingProfiler::sample_loop() {
    platform::ThreadSampler::Frames frames{};
    while (!stop_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Checked again after the sleep so that a stop request during it does not cost one more
        // sample.
        if (stop_.load(std::memory_order_relaxed)) break;
        // An empty predicate means sampling on each round.
        if (should_sample_ && !should_sample_()) continue;
        const std::size_t count = target_.sample(frames);
        if (count == 0) continue;
        std::vector<std::uintptr_t> stack(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(count));
        const auto found = samples_.find(stack);
        if (found != samples_.end()) {
            ++found->second;
        } else if (samples_.size() < kMaxDistinctStacks) {
            samples_.emplace(std::move(stack), 1);
        } else {
            ++dropped_;
            continue;
        }
        ++sample_count_;
    }
}

void NativeSamplingProfiler::write(const std::filesystem::path &path) {
    // Joining first makes samples_ stable for the loop below.
    stop_sampling();
    std::vector<SampledStack> stacks;
    stacks.reserve(samples_.size());
    for (const auto &[frames, count] : samples_) stacks.push_back({frames, count});
    const platform::Symbolizer symbols;
    std::unordered_map<std::uintptr_t, std::string> names;
    const auto name_of = [&](std::uintptr_t address, bool innermost) -> std::string {
        // A return address belongs to the call before it.
        const std::uintptr_t code = innermost ? address : address - 1;
        // Caches by adjusted address, so each one is looked up once however many stacks contain
        // it. The same address can have two entries, one as innermost and one as caller.
        const auto [entry, inserted] = names.try_emplace(code);
        if (inserted) {
            std::optional<std::string> name = symbols.function_name(code);
            // Names are cut at 511 characters, and addresses without a symbol share the
            // "<unknown>" row.
            entry->second = name ? name->substr(0, 511) : "<unknown>";
        }
        return entry->second;
    };
    std::ofstream(path, std::ios::binary | std::ios::trunc) << sample_report(stacks, name_of);
}

} // namespace orv
