// Test host of the controller guest program: loads it, registers its
// recompiled code, builds the service object with a controller replay and a
// clock that moves 4 ms at every reading, installs the system functions as
// main does, and runs the module entry. Prints the system-call log, then
// "record[i]=" and the 16 bytes of each record the program kept (at the
// address it returns); exits 0 only when the module entry returned.
//   ctrl_guest_host <executable> <replay>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "strata/runtime"
#include "tests/host/kernel/content_root.hpp"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

namespace {

// Deterministic time: every reading moves 4000 microseconds on.
class StepClock final : public orv::KernelClock {
public:
    std::chrono::steady_clock::time_point steady_now() override {
        now += std::chrono::microseconds(4000);
        return now;
    }
    std::int64_t system_now_us() override { return 1700000000000000LL; }
    void wait_for(std::uint64_t microseconds) override { now += std::chrono::microseconds(microseconds); }

private:
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <executable> <replay>\n", argv[0]);
        return 2;
    }
    try {
        strata::Runtime runtime(0x2000000);
        const strata::Elf32Image image = strata::Elf32Image::from_file(argv[1]);
        image.load_and_relocate(runtime.memory(), orv::BootstrapServices::kLoadBase);
        const auto info = image.find_module_info(runtime.memory(), orv::BootstrapServices::kLoadBase);
        if (!info) {
            std::fprintf(stderr, "no module info\n");
            return 1;
        }
        strata::register_generated_functions(runtime);
        runtime.register_function(orv::kThreadReturnSentinel, &orv::guest_return, "bootstrap return sentinel");

        StepClock clock;
        const orv::test::ContentRoot content;
        orv::BootstrapServices services(runtime, info->gp,
                                        orv::arena_start_after(image, orv::BootstrapServices::kLoadBase), image,
                                        content.mount, false, std::filesystem::path(), false, 1, &clock);
        services.pad_source.input_replay.load(argv[2]);
        services.diagnostics.set_output(&std::cout);
        orv::active_services = &services;
        services.install();

        strata::AllegrexContext &ctx = runtime.cpu();
        ctx = {};
        ctx.gpr[28] = info->gp;
        ctx.gpr[29] = 0x09FFF000;
        ctx.gpr[31] = orv::kThreadReturnSentinel;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(orv::kBootThreadUid), "module_start");
        runtime.run(image.runtime_entry(orv::BootstrapServices::kLoadBase), 100000000);

        std::cout << "stop reason: " << runtime.stop_reason() << '\n';
        if (!services.module_start_returned) {
            return 1;
        }
        const std::uint32_t kept = services.module_start_result;
        for (std::uint32_t i = 0; i < 6; ++i) {
            std::printf("record[%u]=", static_cast<unsigned>(i));
            for (std::uint32_t b = 0; b < 16; ++b) {
                std::printf("%02X", static_cast<unsigned>(runtime.memory().load8(kept + 16 * i + b)));
            }
            std::printf("\n");
        }
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "host error: %s\n", error.what());
        return 1;
    }
}
