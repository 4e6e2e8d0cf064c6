/*
 * Renders bytes as a b"..." literal: printable ASCII as itself, quotes and backslashes escaped,
 * NUL, tab, newline and carriage return as short escapes, and every other byte as a two-digit hex
 * escape.
 */
#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace platform::text {

std::string byte_string_form(std::span<const uint8_t> bytes) {
    std::string out = "b\"";
    // Enough for the prefix, the closing quote and one char per byte; escapes grow the string
    // beyond this.
    out.reserve(bytes.size() + 3);
    for (uint8_t b : bytes) {
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out += static_cast<char>(b);
                } else {
                    // Lowercase hex, always two digits, so byte 7 becomes "\x07".
                    out += fmt::format("\\x{:02x}", b);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace platform::text
