#include "tessel-guacd/src/texts.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tessel_guacd {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// The code point of the one character `seq` holds; the text is trusted to be UTF-8.
char32_t decode(std::string_view seq) {
    const auto first = static_cast<uint8_t>(seq[0]);
    if (seq.size() == 1) {
        return first;
    }
    char32_t c = first & (0x7F >> seq.size());
    for (size_t i = 1; i < seq.size(); ++i) {
        c = (c << 6) | (static_cast<uint8_t>(seq[i]) & 0x3F);
    }
    return c;
}

size_t first_char_size(std::string_view text) {
    size_t n = 1;
    while (n < text.size() && is_continuation(static_cast<uint8_t>(text[n]))) {
        ++n;
    }
    return n;
}

size_t last_char_size(std::string_view text) {
    size_t n = 1;
    while (n < text.size() && is_continuation(static_cast<uint8_t>(text[text.size() - n]))) {
        ++n;
    }
    return n;
}

}  // namespace

std::vector<std::string_view> split_all(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string_view::npos;
         pos = text.find(separator, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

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

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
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

std::string byte_list_form(std::string_view bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? ", " : "",
                       static_cast<uint8_t>(bytes[i]));
    }
    return out + "]";
}

}  // namespace tessel_guacd
