#pragma once
// A runtime with the bundled sample loaded at the load base and a service
// object around it (on a content root of its own), as main builds them, for
// the kernel tests. The sample's
// path comes from the build (ENCORE_SAMPLE_ELF).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "strata/runtime"
#include "tests/host/kernel/content_root.hpp"

namespace orv::test {

// A clock that moves only when told to, or when the scheduler waits.
class ScriptedClock final : public KernelClock {
public:
    std::chrono::steady_clock::time_point steady_now() override { return now; }
    std::int64_t system_now_us() override { return system_us; }
    void wait_for(std::uint64_t microseconds) override {
        ++waits;
        waited_us += microseconds;
        now += std::chrono::microseconds(microseconds);
        if (on_wait) {
            on_wait(microseconds);
        }
    }
    void advance(std::uint64_t microseconds) { now += std::chrono::microseconds(microseconds); }

    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::int64_t system_us = 1700000000000000LL;
    std::uint64_t waits = 0;
    std::uint64_t waited_us = 0;
    std::function<void(std::uint64_t)> on_wait;
};

struct SampleRuntime {
    static constexpr std::uint32_t kRamSize = 0x2000000;

    SampleRuntime() : image(strata::Elf32Image::from_file(ENCORE_SAMPLE_ELF)) {
        image.load_and_relocate(runtime.memory(), BootstrapServices::kLoadBase);
        info = *image.find_module_info(runtime.memory(), BootstrapServices::kLoadBase);
    }

    std::unique_ptr<BootstrapServices> make_services(KernelClock *clock, std::uint32_t raster_workers = 4) {
        return std::make_unique<BootstrapServices>(
            runtime, info.gp, arena_start_after(image, BootstrapServices::kLoadBase), image, content.mount, false,
            std::filesystem::path(), false, raster_workers, clock);
    }

    strata::Runtime runtime{kRamSize};
    strata::Elf32Image image;
    strata::PspModuleInfo info;
    ContentRoot content;
};

} // namespace orv::test
