#include "strata/error.hpp"

namespace strata {

// Out of line so the vtable and type information live in one object file.
Error::~Error() = default;

Error file_error(std::string_view what, const std::filesystem::path &path, const std::error_code &reason) {
    return Error(std::string(what) + ": " + path.string() + " (" + reason.message() + ")");
}

} // namespace strata
