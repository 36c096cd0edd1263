#pragma once
// Durable replacement of a small file's whole content: the bytes go to
// `path` + ".tmp", are flushed to the disk (fsync), and one rename puts them in
// place, so a reader sees either the old file or the new one, never a mix, and
// a crash in between leaves the old file. Missing parent folders are created
// unless the caller asks for them to exist already (a missing one is then a
// failure). On any failure the temporary file is removed, the old file is
// unchanged and the result is false.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orv::platform {

enum class ParentFolders : std::uint8_t { create, must_exist };

bool replace_file_content(const std::filesystem::path &path, std::string_view content,
                          ParentFolders folders = ParentFolders::create);

} // namespace orv::platform
