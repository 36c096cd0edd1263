#pragma once
// The one reader and the one writer of the host's line-based text files (the
// settings file and the bindings file).
//
// Reading splits at line feeds and drops one carriage return at the end of each
// line; a last line without a line feed still counts, a final line feed does
// not start another line. A file that does not exist reads as missing; one that
// exists but cannot be read (not a regular file, no access, a read error) reads
// as unreadable, so that writers can refuse to replace what they could not see.
//
// Writing stores every line followed by a line feed as the file's new content,
// once, through orv::platform::replace_file_content (temporary file, fsync,
// one rename); a failure leaves the old file as it was.

#include <filesystem>
#include <string>
#include <vector>

namespace orv {

enum class LineFileState { missing, read, unreadable };

struct LineFile {
    LineFileState state = LineFileState::missing;
    std::vector<std::string> lines;
};

LineFile read_line_file(const std::filesystem::path &path);

bool write_line_file(const std::filesystem::path &path, const std::vector<std::string> &lines);

} // namespace orv
