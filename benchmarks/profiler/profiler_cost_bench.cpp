// The sampling profiler's cost on recompiled code: every kernel of the CPU
// benchmark runs through the dispatch loop without sampling and with the
// profiler sampling this thread every millisecond, best of the given rounds
// each. Output, one line per kernel and a total:
//   profiler_cost_bench [--scale PERCENT] [--rounds N]
//   kernel=<name> plain_ns=<n> sampled_ns=<n> ratio=<sampled/plain> samples=<n>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "host/platform/thread_sampler.hpp"
#include "host/shell/native_sampling_profiler.hpp"
#include "kernel_runner.hpp"

namespace {

using cpu_bench::kKernels;

// One timed run of the kernel; throws when it does not return.
std::int64_t timed_run(cpu_bench::KernelRunner &runner, std::size_t kernel, std::uint64_t iterations) {
    const cpu_bench::KernelRunner::Run run = runner.run(kernel, iterations);
    if (!run.returned) throw std::runtime_error("kernel did not return: " + runner.runtime().stop_reason());
    return run.ns;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t scale = 100;
    std::uint64_t rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        char *end = nullptr;
        const std::uint64_t value = std::strtoull(argv[i + 1], &end, 10);
        if (*end != '\0' || value == 0 || (arg != "--scale" && arg != "--rounds")) {
            std::fprintf(stderr, "usage: profiler_cost_bench [--scale PERCENT] [--rounds N]\n");
            return 2;
        }
        (arg == "--scale" ? scale : rounds) = value;
    }
    try {
        cpu_bench::KernelRunner runner;
        const std::filesystem::path report = std::filesystem::temp_directory_path() / "profiler_cost_bench.txt";
        std::int64_t plain_total = 0;
        std::int64_t sampled_total = 0;
        for (std::size_t k = 0; k < std::size(kKernels); ++k) {
            const std::uint64_t iterations = std::max<std::uint64_t>(1, kKernels[k].iterations * scale / 100u);
            std::int64_t plain = std::numeric_limits<std::int64_t>::max();
            std::int64_t sampled = std::numeric_limits<std::int64_t>::max();
            std::uint64_t samples = 0;
            for (std::uint64_t r = 0; r < rounds; ++r) {
                plain = std::min(plain, timed_run(runner, k, iterations));
                orv::NativeSamplingProfiler profiler(orv::platform::current_thread_id(), [] { return true; });
                sampled = std::min(sampled, timed_run(runner, k, iterations));
                profiler.write(report); // names the frames too, as a real run would at its end
                samples = profiler.sample_count();
            }
            plain_total += plain;
            sampled_total += sampled;
            std::printf("kernel=%s plain_ns=%lld sampled_ns=%lld ratio=%.4f samples=%llu\n", kKernels[k].name,
                        static_cast<long long>(plain), static_cast<long long>(sampled),
                        static_cast<double>(sampled) / static_cast<double>(plain),
                        static_cast<unsigned long long>(samples));
            std::fflush(stdout);
        }
        std::printf("total plain_ns=%lld sampled_ns=%lld ratio=%.4f\n", static_cast<long long>(plain_total),
                    static_cast<long long>(sampled_total),
                    static_cast<double>(sampled_total) / static_cast<double>(plain_total));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "profiler_cost_bench error: %s\n", error.what());
        return 1;
    }
    return 0;
}
