/*
 * Builds the log paths, rotates and opens the log, and swaps a stream's buffer for the lifetime of
 * a DiagnosticRedirect.
 */
#include "host/shell/interactive_log.hpp"

#include <ostream>
#include <stdexcept>
#include <system_error>

namespace orv {

// rdbuf installs the replacement and returns the old buffer in one call. The stream and the
// replacement must both stay valid while this object lives.
DiagnosticRedirect::DiagnosticRedirect(std::ostream &stream, std::streambuf *replacement)
    : stream_(stream), previous_(stream.rdbuf(replacement)) {}

DiagnosticRedirect::~DiagnosticRedirect() {
    if (previous_ != nullptr) {
        stream_.rdbuf(previous_);
        stream_.clear();
    }
}

std::filesystem::path interactive_log_path(const std::filesystem::path &root, const std::string &language) {
    return root / "analysis" / ("native_interactive_" + language + ".log");
}

std::filesystem::path previous_interactive_log_path(const std::filesystem::path &root, const std::string &language) {
    return root / "analysis" / ("native_interactive_" + language + "_anterior.log");
}

std::ofstream open_interactive_log(const std::filesystem::path &log_path, const std::filesystem::path &previous_path) {
    std::error_code ignored;
    // The move must come before the truncating open, or the last log would be lost. The error_code
    // overload keeps a first start, with no log to move, from throwing.
    std::filesystem::rename(log_path, previous_path, ignored);
    std::ofstream log(log_path, std::ios::binary | std::ios::trunc);
    if (!log) throw std::runtime_error("Cannot write native interactive diagnostic log");
    return log;
}

std::string console_notice(const std::filesystem::path &log_path) {
    return "Port en desarrollo. Registro: " + log_path.string() + "\n";
}

} // namespace orv
