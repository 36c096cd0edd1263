/*
 * Loads a whole file into memory and splits it into lines, or joins lines and hands them to the
 * platform layer to replace the file.
 */
#include "host/shell/line_file.hpp"

#include "host/platform/durable_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace orv {

LineFile read_line_file(const std::filesystem::path &path) {
    LineFile result;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested before the error code, because a missing path may set that too and would then count
    // as unreadable.
    if (status.type() == std::filesystem::file_type::not_found) return result;
    // Set in advance so that each early return below reports the failure.
    result.state = LineFileState::unreadable;
    if (error || status.type() != std::filesystem::file_type::regular) return result;

    std::ifstream in(path, std::ios::binary);
    if (!in) return result;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return result;

    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        if (end == std::string::npos) end = bytes.size();
        // For "a\r\nb" the first line ends at 2 and shrinks to "a", while next stays 3. The start
        // check keeps an empty line from looking at the byte before it.
        if (end > start && bytes[end - 1] == '\r') --end;
        result.lines.emplace_back(bytes, start, end - start);
        start = next;
    }
    result.state = LineFileState::read;
    return result;
}

// An empty list produces empty content, not a missing file.
bool write_line_file(const std::filesystem::path &path, const std::vector<std::string> &lines) {
    std::string content;
    for (const std::string &line : lines) {
        content += line;
        content += '\n';
    }
    return platform::replace_file_content(path, content);
}

} // namespace orv
