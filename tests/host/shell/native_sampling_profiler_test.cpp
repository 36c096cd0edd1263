// The sampling profiler: its report from given stacks, and real samples of a
// thread spinning in a function of this file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/platform/thread_sampler.hpp"
#include "host/shell/native_sampling_profiler.hpp"

namespace {

namespace fs = std::filesystem;

// With no samples the headings are still written, and no percentage is worked out from a total of
// 0.
constexpr const char *kEmptyReport = "samples=0\n\n[leaf]\n\n[inclusive]\n\n[stacks]\n";

// A file that cannot be opened gives an empty string, which the comparisons then report as a
// mismatch.
std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

fs::path report_path(const char *name) { return fs::path(testing::TempDir()) / name; }

// Maps address 0 to a, 1 to b and so on, so expected reports can be written by hand. Addresses
// must stay below 26 to remain letters.
std::string letter_name(std::uintptr_t address, bool) { return std::string(1, static_cast<char>('a' + address)); }

TEST(SampleReport, NameTwiceInOneStackCountsOnceInclusive) {
    // Frames run from the innermost outwards, followed by the number of samples. The first stack
    // holds a twice but adds its 3 samples to a once: 3 + 1 gives 4, where counting both would
    // give 7.
    const std::vector<orv::SampledStack> stacks = {{{0, 1, 0}, 3}, {{2, 0}, 1}};
    EXPECT_EQ(orv::sample_report(stacks, letter_name), "samples=4\n"
                                                       "\n[leaf]\n75% 3 a\n25% 1 c\n"
                                                       "\n[inclusive]\n100% 4 a\n75% 3 b\n25% 1 c\n"
                                                       "\n[stacks]\n75% 3 a <- b <- a\n25% 1 c <- a\n");
}

TEST(SampleReport, StacksSectionJoinsTheInnermostSixNames) {
    // The stack with 2 samples is given last but must be listed first, as sections sort by count.
    // Of the eight frames, g and h are cut from the joined line.
    const std::vector<orv::SampledStack> stacks = {{{0, 1, 2, 3, 4, 5, 6, 7}, 1}, {{0}, 2}};
    const std::string report = orv::sample_report(stacks, letter_name);
    EXPECT_NE(report.find("\n[stacks]\n66.6667% 2 a\n33.3333% 1 a <- b <- c <- d <- e <- f\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\n[inclusive]\n100% 3 a\n33.3333% 1 b\n"), std::string::npos) << report;
}

TEST(SampleReport, SectionsKeepTheirLineLimits) {
    std::vector<orv::SampledStack> stacks;
    for (std::uintptr_t i = 0; i < 100; ++i) stacks.push_back({{i}, 1});
    const auto name = [](std::uintptr_t address, bool) { return "f" + std::to_string(address); };
    std::istringstream report(orv::sample_report(stacks, name));
    std::vector<std::size_t> lines;
    for (std::string line; std::getline(report, line);) {
        // A heading opens a new counter and the lines with a percentage below it add to that
        // counter. The samples line comes before the first heading and matches neither test, so
        // back() is not called on an empty vector.
        if (line.starts_with("[")) lines.push_back(0);
        if (line.find("% ") != std::string::npos) ++lines.back();
    }
    EXPECT_EQ(lines, (std::vector<std::size_t>{80, 80, 60}));
}

std::atomic<bool> spinning{true};
std::atomic<std::uint64_t> spin_rounds{0};

// Inlining would put the loop into the thread's lambda, and the samples would then carry another
// name.
[[gnu::noinline]] void spin_in_named_function() {
    std::uint64_t rounds = 0;
    while (spinning.load(std::memory_order_relaxed)) ++rounds;
    // Storing the count gives the loop a result that is used outside the function.
    spin_rounds = rounds;
}

TEST(NativeSamplingProfiler, SpinningFunctionLeadsTheLeafSection) {
    std::atomic<orv::platform::ThreadId> id{0};
    std::thread spinner([&] {
        id = orv::platform::current_thread_id();
        spin_in_named_function();
    });
    while (id.load() == 0) std::this_thread::yield();
    std::atomic<int> asked{0};
    {
        // The filter is asked before a sample and says yes to the first 50 calls only. Waiting for
        // call 51 means those 50 attempts are over, while some may have yielded no stack, hence
        // the range 1 to 50 below.
        orv::NativeSamplingProfiler profiler(id.load(), [&] { return ++asked <= 50; });
        while (asked.load() <= 50) std::this_thread::yield();
        profiler.write(report_path("spin_profile.txt"));
        EXPECT_GT(profiler.sample_count(), 0u);
        EXPECT_LE(profiler.sample_count(), 50u);
    }
    // The spinner is let go only after the profiler is destroyed, so the sampled thread exists for
    // as long as it can be sampled.
    spinning = false;
    spinner.join();
    const std::string report = read_file(report_path("spin_profile.txt"));
    const std::size_t leaf = report.find("\n[leaf]\n");
    ASSERT_NE(leaf, std::string::npos) << report;
    const std::size_t line_end = report.find('\n', leaf + 8);
    // The heading with its two newlines is 8 characters long, so leaf + 8 is the start of the
    // section's first line, the one with the highest count.
    const std::string first = report.substr(leaf + 8, line_end - leaf - 8);
    EXPECT_TRUE(first.ends_with("::spin_in_named_function")) << report;
}

TEST(NativeSamplingProfiler, FilterThatNeverSamplesGivesTheEmptyReport) {
    // Declared outside the block because the filter uses it until the profiler is gone. Five calls
    // prove that sampling was offered and turned down.
    std::atomic<int> asked{0};
    {
        orv::NativeSamplingProfiler profiler(orv::platform::current_thread_id(), [&] {
            ++asked;
            return false;
        });
        while (asked.load() < 5) std::this_thread::yield();
        profiler.write(report_path("never_profile.txt"));
    }
    EXPECT_EQ(read_file(report_path("never_profile.txt")), kEmptyReport);
}

TEST(NativeSamplingProfiler, ThreadThatDoesNotExistGivesTheEmptyReport) {
    // This filter accepts each time, so it is not what keeps the report empty.
    orv::NativeSamplingProfiler profiler(0x7FFFFFF0, [] { return true; });
    profiler.write(report_path("missing_profile.txt"));
    EXPECT_EQ(read_file(report_path("missing_profile.txt")), kEmptyReport);
}

} // namespace
