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
#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"
#include "strata/runtime"

#include "kernels.h"

namespace strata {
void register_generated_functions(Runtime &runtime);
} // namespace strata

namespace {

struct Kernel {
    const char *name;
    std::uint32_t iterations;
};

#define CPU_BENCH_KERNEL_ENTRY(name, iterations, is_float) {#name, iterations},
constexpr Kernel kKernels[] = {CPU_BENCH_KERNELS(CPU_BENCH_KERNEL_ENTRY)};
#undef CPU_BENCH_KERNEL_ENTRY

constexpr std::uint32_t kReturnAddress = 0x08000100u;
constexpr std::uint32_t kStackTop = 0x09FFFF00u;
constexpr const char *kReturnedReason = "benchmark kernel returned";

void guest_return(strata::Runtime &rt, strata::AllegrexContext &) { rt.stop(kReturnedReason); }

struct Bench {
    strata::Runtime rt{strata::GuestMemory::kRamSize32};
    std::uint32_t gp = 0;
    std::uint32_t entry = 0;

    Bench() {
        const strata::LoadedExecutable loaded =
            strata::load_executable(CPU_BENCH_ELF, rt.memory(), strata::kDefaultLoadBase);
        gp = loaded.module_info ? loaded.module_info->gp : 0u;
        strata::register_generated_functions(rt);
        rt.register_function(kReturnAddress, &guest_return, "guest_return");
        entry = loaded.image.runtime_entry(strata::kDefaultLoadBase);
    }

    std::int64_t run(std::size_t kernel, std::uint64_t iterations) {
        strata::AllegrexContext &ctx = rt.cpu();
        ctx.gpr.fill(0u);
        ctx.gpr[4] = static_cast<std::uint32_t>(kernel);
        ctx.gpr[5] = static_cast<std::uint32_t>(iterations);
        ctx.gpr[28] = gp;
        ctx.gpr[29] = kStackTop;
        ctx.gpr[31] = kReturnAddress;
        const auto start = std::chrono::steady_clock::now();
        rt.run(entry, std::numeric_limits<std::uint64_t>::max());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (rt.stop_reason() != kReturnedReason) throw std::runtime_error("kernel did not return: " + rt.stop_reason());
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    }
};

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
        Bench bench;
        const std::filesystem::path report = std::filesystem::temp_directory_path() / "profiler_cost_bench.txt";
        std::int64_t plain_total = 0;
        std::int64_t sampled_total = 0;
        for (std::size_t k = 0; k < std::size(kKernels); ++k) {
            const std::uint64_t iterations = std::max<std::uint64_t>(1, kKernels[k].iterations * scale / 100u);
            std::int64_t plain = std::numeric_limits<std::int64_t>::max();
            std::int64_t sampled = std::numeric_limits<std::int64_t>::max();
            std::uint64_t samples = 0;
            for (std::uint64_t r = 0; r < rounds; ++r) {
                plain = std::min(plain, bench.run(k, iterations));
                orv::NativeSamplingProfiler profiler(orv::platform::current_thread_id(), [] { return true; });
                sampled = std::min(sampled, bench.run(k, iterations));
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
