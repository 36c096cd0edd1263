// Test host of the kernel's guest programs: loads a guest program, registers
// its recompiled code, builds the service object and installs the system
// functions as main does, and runs the module entry until it returns through
// the thread-return sentinel. Prints "result=0x%08X" from the module's result
// and the system-call log; exits 0 only when the module entry returned.
//   kernel_guest_host <executable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "strata/runtime"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

namespace orv {
// Built by the content subsystem; nothing here reads it.
class ContentMount {};
} // namespace orv

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <executable>\n", argv[0]);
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

        const orv::ContentMount content;
        orv::BootstrapServices services(runtime, info->gp,
                                        orv::arena_start_after(image, orv::BootstrapServices::kLoadBase), image,
                                        content, false, "ms0", false, 1);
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
        std::printf("result=0x%08X\n", static_cast<unsigned>(services.module_start_result));
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "host error: %s\n", error.what());
        return 1;
    }
}
