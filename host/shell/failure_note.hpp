#pragma once
// The failure note `ultimo_fallo.txt`: written in the content root after an
// unexpected stop in interactive mode (full form), and in the working
// directory after a failure when `--window` was given (short form). Spanish
// keys, one line each, the file overwritten on each write. The time is passed
// in, so the texts are fixed for a fixed clock.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "strata/module_info.hpp"

namespace strata {
struct AllegrexContext;
}

namespace orv {

inline constexpr const char *kFailureNoteName = "ultimo_fallo.txt";

// strftime "%Y-%m-%d %H:%M:%S" of a local time.
std::string failure_note_date(const std::tm &local);
// The local time now.
std::tm local_time_now();

struct FullFailureNote {
    std::tm when{};
    std::string reason;
    std::int32_t thread = 0; // the running guest thread's identity
    const strata::AllegrexContext *cpu = nullptr;
    std::span<const strata::PspImport> imports;
    std::vector<std::string> recent_calls; // oldest first, at most 150
};

std::string format_full_failure_note(const FullFailureNote &note);
std::string format_short_failure_note(const std::tm &when, const std::string &error);

// Writes the text; a note that cannot be written is skipped silently.
bool write_failure_note(const std::filesystem::path &path, const std::string &text);

} // namespace orv
