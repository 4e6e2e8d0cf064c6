/*
 * Helpers the handshake uses to split parameter values, compare names and print argument lists and
 * raw bytes in error texts.
 */
#include "tessel-guacd/src/texts.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text/text.hpp"

namespace tessel_guacd {

std::vector<std::string_view> split_all(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string_view::npos;
         pos = text.find(separator, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    // The last piece is pushed after the loop, so "" gives one empty piece and "a," gives "a" and
    // "".
    pieces.push_back(text.substr(start));
    return pieces;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folds only A to Z, so the bytes of non-ASCII characters must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string text_list_form(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        out += i > 0 ? ", " : "";
        out += platform::text::quoted(texts[i]);
    }
    return out + "]";
}

// Digit by digit: a failure text can show a whole instruction of up to a megabyte, and a
// formatting call per byte made that the dearest step of a refused handshake.
std::string byte_list_form(std::string_view bytes) {
    std::string out;
    // Each byte takes at most three digits plus ", ", so five per byte and the two brackets bound
    // the size.
    out.reserve(2 + bytes.size() * 5);
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        const auto value = static_cast<uint8_t>(bytes[i]);
        // Leading zeros are skipped: 7 gives "7", 46 gives "46", and 114 gives "114".
        if (value >= 100) {
            out += static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            out += static_cast<char>('0' + value / 10 % 10);
        }
        out += static_cast<char>('0' + value % 10);
    }
    out += ']';
    return out;
}

}  // namespace tessel_guacd
