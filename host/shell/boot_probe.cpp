// encore_boot's entry: the build's profile and generated code, handed to the
// game host's start-up.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/shell/boot_session.hpp"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

namespace orv {
BuildProfile build_profile(); // written by the build
}

namespace {

// The program's own path: as started when that names a folder, else (found
// through PATH) the running executable's.
std::filesystem::path program_path(const char *argv0) {
    const std::string started = argv0 != nullptr ? argv0 : "";
    if (started.find('/') != std::string::npos) return started;
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(started) : running;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const orv::BootProgram build{orv::build_profile(), &strata::register_generated_functions};
    return orv::boot_main(arguments, program_path(argc > 0 ? argv[0] : nullptr), build);
}
