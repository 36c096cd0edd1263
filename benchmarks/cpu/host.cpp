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

#include "kernel_runner.hpp"

namespace {

using cpu_bench::kKernels;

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
        cpu_bench::KernelRunner runner;
        for (std::size_t k = 0; k < std::size(kKernels); ++k) {
            if (any_selected && !selected[k]) {
                continue;
            }
            std::uint64_t iterations = kKernels[k].iterations * scale / 100u;
            if (iterations == 0) {
                iterations = 1;
            }
            const cpu_bench::KernelRunner::Run run = runner.run(k, iterations);
            if (!run.returned) {
                std::fprintf(stderr, "kernel %s did not return: %s\n", kKernels[k].name,
                             runner.runtime().stop_reason().c_str());
                return 1;
            }
            std::printf("kernel=%s ns=%lld checksum=0x%08X\n", kKernels[k].name, static_cast<long long>(run.ns),
                        static_cast<unsigned>(run.checksum));
            std::fflush(stdout);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cpu_bench host error: %s\n", error.what());
        return 1;
    }
    return 0;
}
