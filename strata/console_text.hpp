#pragma once
// The single console form of names taken from an executable (module, library,
// section and function names, and messages that carry them), for the tools
// that print them to a terminal.

#include <string>
#include <string_view>

namespace strata {

// Every control byte (below 0x20, and 0x7F) as \xHH, so a name from the
// executable cannot move the cursor or split a line; other bytes unchanged.
std::string console_text(std::string_view text);

} // namespace strata
