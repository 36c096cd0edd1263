#pragma once
// The one exception type of the runtime library and the tools built on it;
// callers catch it as std::runtime_error (or std::exception) and read what().
// A failure about a file names the file.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace strata {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Error() override;
};

// A failed file-system operation: "<what>: <path> (<reason>)", so a
// std::filesystem error never leaves a library without the project's type.
Error file_error(std::string_view what, const std::filesystem::path &path, const std::error_code &reason);

} // namespace strata
