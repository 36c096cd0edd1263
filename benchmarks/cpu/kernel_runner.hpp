#pragma once
// The CPU benchmark's recompiled program, ready to run its kernels through the
// dispatch loop: the executable (CPU_BENCH_ELF) loaded, the units strata_gen
// wrote for it registered, and a host function at the return address that
// ends the run when the module entry returns. For the benchmark hosts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"
#include "strata/runtime"

#include "kernels.h"

namespace strata {
void register_generated_functions(Runtime &runtime);
} // namespace strata

namespace cpu_bench {

struct Kernel {
    const char *name;
    std::uint32_t iterations;
};

#define CPU_BENCH_KERNEL_ENTRY(name, iterations, is_float) {#name, iterations},
inline constexpr Kernel kKernels[] = {CPU_BENCH_KERNELS(CPU_BENCH_KERNEL_ENTRY)};
#undef CPU_BENCH_KERNEL_ENTRY

class KernelRunner {
public:
    struct Run {
        std::int64_t ns = 0;        // the whole run of the module entry
        bool returned = false;      // else runtime().stop_reason() says why it stopped
        std::uint32_t checksum = 0; // $v0 at the end
    };

    KernelRunner() {
        const strata::LoadedExecutable loaded =
            strata::load_executable(CPU_BENCH_ELF, rt_.memory(), strata::kDefaultLoadBase);
        gp_ = loaded.module_info ? loaded.module_info->gp : 0u;
        strata::register_generated_functions(rt_);
        rt_.register_function(kReturnAddress, &guest_return, "guest_return");
        entry_ = loaded.image.runtime_entry(strata::kDefaultLoadBase);
    }

    // Runs kernel `kernel` (an index of kKernels) for `iterations` from the
    // module entry, with clean registers.
    Run run(std::size_t kernel, std::uint64_t iterations) {
        strata::AllegrexContext &ctx = rt_.cpu();
        ctx.gpr.fill(0u);
        ctx.gpr[4] = static_cast<std::uint32_t>(kernel);
        ctx.gpr[5] = static_cast<std::uint32_t>(iterations);
        ctx.gpr[28] = gp_;
        ctx.gpr[29] = kStackTop;
        ctx.gpr[31] = kReturnAddress;
        const auto start = std::chrono::steady_clock::now();
        rt_.run(entry_, std::numeric_limits<std::uint64_t>::max());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return {std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                rt_.stop_reason() == kReturnedReason, ctx.gpr[2]};
    }

    const strata::Runtime &runtime() const { return rt_; }

private:
    // Where the module entry returns to: a host function there ends the run.
    static constexpr std::uint32_t kReturnAddress = 0x08000100u;
    static constexpr std::uint32_t kStackTop = 0x09FFFF00u;
    static constexpr const char *kReturnedReason = "benchmark kernel returned";

    static void guest_return(strata::Runtime &rt, strata::AllegrexContext &) { rt.stop(kReturnedReason); }

    strata::Runtime rt_{strata::GuestMemory::kRamSize32};
    std::uint32_t gp_ = 0;
    std::uint32_t entry_ = 0;
};

} // namespace cpu_bench
