#pragma once
// Identifies an input file (the game executable, an analysed file) by digest.

#include <filesystem>
#include <string>

namespace strata {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Throws
// strata::Error when the file cannot be opened or a read fails before its end.
std::string sha256_file(const std::filesystem::path &path);

} // namespace strata
