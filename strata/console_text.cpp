/*
 * Copies text byte by byte, spelling out control bytes: a newline becomes the four characters
 * \x0A.
 */
#include "strata/console_text.hpp"

#include <cstdio>

namespace strata {

std::string console_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace strata
