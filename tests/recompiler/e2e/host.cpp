// Test host of the end-to-end runs: loads a guest program, registers the
// generated code compiled into this binary, and runs the module entry until it
// returns to a sentinel. Prints "result=0x%08X" from register 2.
//   host <executable> [--no-handlers]
// With --no-handlers no system function is answered, so the run stops at the
// first system call and the host prints that stop reason instead.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"
#include "strata/runtime"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

namespace {

constexpr std::uint32_t kReturnSentinel = 0x08000100u;
constexpr std::uint32_t kStackTop = 0x09FFF000u;
constexpr std::uint64_t kDispatchBudget = 100000000u;
const std::string kSentinelReason = "module entry returned";

void return_sentinel(strata::Runtime &runtime, strata::AllegrexContext &) { runtime.stop(kSentinelReason); }

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--no-handlers")) {
        std::fprintf(stderr, "usage: %s <executable> [--no-handlers]\n", argv[0]);
        return 2;
    }
    const bool handlers = argc == 2;
    try {
        strata::Runtime runtime(strata::GuestMemory::kRamSize32);
        const strata::LoadedExecutable loaded =
            strata::load_executable(argv[1], runtime.memory(), strata::kDefaultLoadBase);
        const std::optional<strata::PspModuleInfo> &info = loaded.module_info;
        const std::vector<strata::PspImport> &imports = loaded.imports;

        strata::register_generated_functions(runtime);
        runtime.register_function(kReturnSentinel, &return_sentinel, "return_sentinel");
        if (handlers) {
            for (const strata::PspImport &import : imports) {
                runtime.register_hle(import.module, import.nid, [](strata::Runtime &, strata::AllegrexContext &) {});
            }
        }

        strata::AllegrexContext &ctx = runtime.cpu();
        ctx.gpr[29] = kStackTop;
        ctx.gpr[31] = kReturnSentinel;
        ctx.gpr[28] = info ? info->gp : 0u;
        runtime.run(loaded.image.runtime_entry(strata::kDefaultLoadBase), kDispatchBudget);

        if (runtime.stop_reason() == kSentinelReason) {
            std::printf("result=0x%08X\n", static_cast<unsigned>(ctx.gpr[2]));
            return 0;
        }
        std::printf("stop reason: %s\n", runtime.stop_reason().c_str());
        // Without handlers the expected end is the first system call.
        return !handlers && runtime.stop_reason().rfind("Missing HLE import ", 0) == 0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "host error: %s\n", error.what());
        return 1;
    }
}
