#pragma once
// The one exception type of the runtime library; callers catch it as
// std::runtime_error (or std::exception) and read what().

#include <stdexcept>
#include <string>

namespace strata {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Error() override;
};

} // namespace strata
