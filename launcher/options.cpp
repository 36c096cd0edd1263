/*
 * Works out the launcher's settings from its executable's path and its arguments. parse_options
 * starts from the default root, lets the arguments override it in turn, and makes a relative root
 * absolute last, so that step covers both sources.
 */
#include "launcher/options.hpp"

#include <cctype>
#include <limits>

namespace orv::launcher {

// For example, /p/build/encore/launcher gives /p, while /p/bin/launcher gives /p/bin.
std::filesystem::path root_of_executable(std::filesystem::path const &executable) {
    std::filesystem::path folder = executable.parent_path();
    std::filesystem::path parent = folder.parent_path();
    if (folder.filename() == "encore" && parent.filename() == "build") {
        return parent.parent_path();
    }
    return folder;
}

std::uint32_t parse_diagnostic_ms(std::string const &text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        // Pulling value back to the largest after each digit keeps the 64-bit product from
        // overflowing however many digits follow; the flag remembers that it happened.
        if (value > largest) {
            overflow = true;
            value = largest;
        }
    }
    std::uint32_t result = static_cast<std::uint32_t>(value);
    // Overflow wins over the sign. Otherwise "-5" wraps to 4294967291, which the cap below turns
    // into 900000.
    if (overflow) {
        result = static_cast<std::uint32_t>(largest);
    } else if (negative) {
        result = static_cast<std::uint32_t>(0u - result);
    }
    return result > max_diagnostic_ms ? max_diagnostic_ms : result;
}

LauncherOptions parse_options(std::vector<std::string> const &args, std::filesystem::path const &executable) {
    LauncherOptions options;
    options.root = root_of_executable(executable);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const &arg = args[i];
        bool has_value = i + 1 < args.size();
        if (arg == "--no-log") {
            options.hide_log = true;
        } else if (arg == "--root" && has_value) {
            // Stepping i takes the next argument as the value whatever it looks like, so it is not
            // read again as an option.
            options.root = args[++i];
        } else if (arg == "--diagnostic-ms" && has_value) {
            options.diagnostic_ms = parse_diagnostic_ms(args[++i]);
        }
    }
    if (!options.root.empty() && options.root.is_relative()) {
        options.root = std::filesystem::absolute(options.root);
    }
    return options;
}

} // namespace orv::launcher
