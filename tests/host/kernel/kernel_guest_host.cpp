// Test host of the kernel's guest programs: loads a guest program, registers
// its recompiled code, builds the service object and installs the system
// functions and the scheduler hooks as main does, and runs the module entry until it returns through
// the thread-return sentinel, then, as main does, gives the first ready thread
// the CPU and runs again. The test-only system library "KernelTest" is
// registered too. Prints the system-call log, "stop reason: " and
// "result=0x%08X" from the module's result after the module entry, and
// "stop reason: " again after the threads ran; exits 0 only when the module
// entry returned. Built with KERNEL_GUEST_HOST_RESULT_ONLY, the result line
// is all that goes to standard output (the rest goes to standard error), for
// comparing the run with the native and qemu builds of the same program.
//   kernel_guest_host <executable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "strata/hex.hpp"
#include "strata/runtime"
#include "tests/host/kernel/content_root.hpp"
#include "tests/host/kernel/test_kernel_library.hpp"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

int main(int argc, char **argv) {
#if defined(KERNEL_GUEST_HOST_RESULT_ONLY)
    const bool result_only = true;
#else
    const bool result_only = false;
#endif
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <executable>\n", argv[0]);
        return 2;
    }
    std::ostream &report = result_only ? std::cerr : std::cout;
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

        const orv::test::ContentRoot content;
        orv::BootstrapServices services(runtime, info->gp,
                                        orv::arena_start_after(image, orv::BootstrapServices::kLoadBase), image,
                                        content.mount, false, std::filesystem::path(), false, 1);
        services.diagnostics.set_output(&report);
        orv::active_services = &services;
        services.install();
        strata::set_runtime_post_import_hook(&orv::post_import_hook);
        strata::set_runtime_starvation_hook(&orv::starvation_hook, orv::kStarvationInterval);
        orv::test::register_test_library(services);

        strata::AllegrexContext &ctx = runtime.cpu();
        ctx = {};
        ctx.gpr[28] = info->gp;
        ctx.gpr[29] = 0x09FFF000;
        ctx.gpr[31] = orv::kThreadReturnSentinel;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(orv::kBootThreadUid), "module_start");
        runtime.run(image.runtime_entry(orv::BootstrapServices::kLoadBase), 100000000);

        report << "stop reason: " << runtime.stop_reason() << std::endl;
        if (!services.module_start_returned) {
            return 1;
        }
        std::cout << "result=" << strata::hex32(services.module_start_result) << std::endl;
        if (result_only) {
            return 0;
        }
        if (orv::test::load_first_worker(services)) {
            runtime.run(runtime.cpu().pc, 100000000);
            std::cout << "stop reason: " << runtime.stop_reason() << std::endl;
        }
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "host error: %s\n", error.what());
        return 1;
    }
}
