#pragma once
// The launcher's start-up inputs: its project root and its command line.
//
// The root is the folder of the launcher's executable, or the project folder
// when the executable lies in build/encore of a project (whole components,
// case-sensitive). --root overrides it; a relative value is made absolute
// against the working directory, so every later path (the script, the game
// host, the instance lock) names one folder whatever the working directory of
// the processes started later.
//
// Options are compared with the whole argument, case-sensitively; unknown
// arguments are ignored, later occurrences override earlier ones, and an
// option that needs a value but is the last argument is ignored.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::launcher {

// The largest run-time limit passed on to the game host, in milliseconds.
inline constexpr std::uint32_t max_diagnostic_ms = 900000;

struct LauncherOptions {
    std::filesystem::path root;
    bool hide_log = false;           // --no-log
    std::uint32_t diagnostic_ms = 0; // --diagnostic-ms; 0: no limit
};

// The root for an executable at this path (before --root).
std::filesystem::path root_of_executable(std::filesystem::path const &executable);

// An unsigned 32-bit decimal read as the C library's strtoul would on a 32-bit
// unsigned long: leading white space and a sign accepted, parsing stops at the
// first non-digit, no digits gives 0, a negative value wraps, an out-of-range
// one gives the largest value. Then capped at max_diagnostic_ms.
std::uint32_t parse_diagnostic_ms(std::string const &text);

// args excludes the program path.
LauncherOptions parse_options(std::vector<std::string> const &args, std::filesystem::path const &executable);

} // namespace orv::launcher
