#pragma once
// Durable replacement of a small file's whole content: the bytes go to
// `path` + ".tmp", are flushed to the disk (fsync), and one rename puts them in
// place, so a reader sees either the old file or the new one, never a mix, and
// a crash in between leaves the old file. Missing parent folders are created.
// On any failure the temporary file is removed, the old file is unchanged and
// the result is false.

#include <filesystem>
#include <string_view>

namespace orv::platform {

bool replace_file_content(const std::filesystem::path &path, std::string_view content);

} // namespace orv::platform
