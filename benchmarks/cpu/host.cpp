// Host of the recompiled CPU benchmark: loads the benchmark executable, registers
// the units strata_gen wrote for it (plain or lowered form, chosen at build
// time) and runs each selected kernel through the dispatch loop, timing the
// whole run of the module entry. Command line and output lines are those of
// the native and qemu builds:
//   cpu_bench_<form> [--scale PERCENT] [kernel...]
//   kernel=<name> ns=<n> checksum=0x<8 hex digits>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where the module entry returns to: a host function there ends the run.
constexpr std::uint32_t kReturnAddress = 0x08000100u;
constexpr std::uint32_t kStackTop = 0x09FFFF00u;
constexpr const char *kReturnedReason = "benchmark kernel returned";

void guest_return(strata::Runtime &rt, strata::AllegrexContext &) { rt.stop(kReturnedReason); }

int usage_error(const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::uint64_t scale = 100;
    std::vector<bool> selected(std::size(kKernels), false);
    bool any_selected = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            char *end = nullptr;
            scale = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || scale == 0) {
                return usage_error(std::string("bad --scale value: ") + argv[i]);
            }
            continue;
        }
        std::size_t k = 0;
        while (k < std::size(kKernels) && arg != kKernels[k].name) {
            ++k;
        }
        if (k == std::size(kKernels)) {
            return usage_error("unknown kernel: " + std::string(arg));
        }
        selected[k] = true;
        any_selected = true;
    }

    try {
        strata::Runtime rt(strata::GuestMemory::kRamSize32);
        const strata::LoadedExecutable loaded =
            strata::load_executable(CPU_BENCH_ELF, rt.memory(), strata::kDefaultLoadBase);
        const std::uint32_t gp = loaded.module_info ? loaded.module_info->gp : 0u;
        strata::register_generated_functions(rt);
        rt.register_function(kReturnAddress, &guest_return, "guest_return");
        const std::uint32_t entry = loaded.image.runtime_entry(strata::kDefaultLoadBase);

        for (std::size_t k = 0; k < std::size(kKernels); ++k) {
            if (any_selected && !selected[k]) {
                continue;
            }
            std::uint64_t iterations = kKernels[k].iterations * scale / 100u;
            if (iterations == 0) {
                iterations = 1;
            }
            strata::AllegrexContext &ctx = rt.cpu();
            ctx.gpr.fill(0u);
            ctx.gpr[4] = static_cast<std::uint32_t>(k);
            ctx.gpr[5] = static_cast<std::uint32_t>(iterations);
            ctx.gpr[28] = gp;
            ctx.gpr[29] = kStackTop;
            ctx.gpr[31] = kReturnAddress;

            const auto start = std::chrono::steady_clock::now();
            rt.run(entry, std::numeric_limits<std::uint64_t>::max());
            const auto elapsed = std::chrono::steady_clock::now() - start;

            if (rt.stop_reason() != kReturnedReason) {
                std::fprintf(stderr, "kernel %s did not return: %s\n", kKernels[k].name, rt.stop_reason().c_str());
                return 1;
            }
            std::printf("kernel=%s ns=%lld checksum=0x%08X\n", kKernels[k].name,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                        static_cast<unsigned>(ctx.gpr[2]));
            std::fflush(stdout);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cpu_bench host error: %s\n", error.what());
        return 1;
    }
    return 0;
}
