#include "strata/error.hpp"

namespace strata {

// Out of line so the vtable and type information live in one object file.
Error::~Error() = default;

} // namespace strata
