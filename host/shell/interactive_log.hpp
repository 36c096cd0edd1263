#pragma once
// The interactive log: in interactive mode standard output is redirected into
// `analysis/native_interactive_<language>.log` of the content root, which the
// log window tails; the previous start's log survives as
// `native_interactive_<language>_anterior.log` (one generation only).

#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <string>

namespace orv {

// Holds the buffer a stream used before a redirection and puts it back (with
// the stream's error state cleared) when destroyed.
class DiagnosticRedirect {
public:
    DiagnosticRedirect(std::ostream &stream, std::streambuf *replacement);
    ~DiagnosticRedirect();
    DiagnosticRedirect(const DiagnosticRedirect &) = delete;
    DiagnosticRedirect &operator=(const DiagnosticRedirect &) = delete;

private:
    std::ostream &stream_;
    std::streambuf *previous_;
};

std::filesystem::path interactive_log_path(const std::filesystem::path &root, const std::string &language);
std::filesystem::path previous_interactive_log_path(const std::filesystem::path &root, const std::string &language);

// Moves the current log to the `_anterior` name (replacing an older one; a
// failed move is ignored), then creates or truncates the log for binary
// writing. Throws "Cannot write native interactive diagnostic log" when it
// cannot be opened; the `analysis` folder is not created.
std::ofstream open_interactive_log(const std::filesystem::path &log_path, const std::filesystem::path &previous_path);

// "Port en desarrollo. Registro: " + the log's path, for the console.
std::string console_notice(const std::filesystem::path &log_path);

} // namespace orv
