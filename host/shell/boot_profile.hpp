#pragma once
// What the start-up checks expect of the game's executable, and the generated
// code built for it: data of the build, so that each host built around another
// executable (the user's game, the bundled sample, a test program) carries its
// own. The game host's own profile is written by the build
// (host/shell/write_build_profile.cmake).

#include <array>
#include <cstddef>
#include <string>

namespace strata {
class Runtime;
}

namespace orv {

struct BuildProfile {
    // SHA-256 digests (64 lower-case hexadecimal characters): the first selects
    // the edition `ja`, the second `en`; an empty one matches nothing.
    std::array<std::string, 2> digests;
    std::string module_name = "EncApp";
    std::size_t import_count = 228;
};

// The build's profile and its generated code's one entry point.
struct BootProgram {
    BuildProfile profile;
    void (*register_generated_functions)(strata::Runtime &) = nullptr;
};

} // namespace orv
