/*
 * Strips leading and then trailing Unicode white space from a UTF-8 view without copying. Each end
 * is handled one character at a time: the character's byte length is found from continuation
 * bytes, it is decoded, and trimming stops at the first code point outside the space set. A text
 * made only of spaces ends up empty after the first loop.
 */
#include <cstdint>

#include "platform/text/text.hpp"

namespace platform::text {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the one character `seq` holds; the text is trusted to be UTF-8.
char32_t decode(std::string_view seq) {
    const auto first = static_cast<uint8_t>(seq[0]);
    if (seq.size() == 1) {
        return first;
    }
    // The lead-byte mask depends on the sequence length: 2 gives 0x1F, 3 gives 0x0F, 4 gives 0x07.
    // Example: "\xc2\xa0" gives (0x02 << 6) | 0x20 = 0xA0.
    char32_t c = first & (0x7F >> seq.size());
    for (size_t i = 1; i < seq.size(); ++i) {
        c = (c << 6) | (static_cast<uint8_t>(seq[i]) & 0x3F);
    }
    return c;
}

size_t first_char_size(std::string_view text) {
    size_t n = 1;
    while (n < text.size() && is_utf8_continuation(static_cast<uint8_t>(text[n]))) {
        ++n;
    }
    return n;
}

size_t last_char_size(std::string_view text) {
    size_t n = 1;
    // Walks back over continuation bytes. For U+3000 ("\xe3\x80\x80") it passes two 0x80 bytes,
    // stops at 0xE3 and returns 3.
    while (n < text.size() && is_utf8_continuation(static_cast<uint8_t>(text[text.size() - n]))) {
        ++n;
    }
    return n;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const size_t n = first_char_size(text);
        if (!is_unicode_space(decode(text.substr(0, n)))) {
            break;
        }
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const size_t n = last_char_size(text);
        if (!is_unicode_space(decode(text.substr(text.size() - n)))) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace platform::text
