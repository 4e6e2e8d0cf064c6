#include "tessel-guacd/src/texts.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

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
    pieces.push_back(text.substr(start));
    return pieces;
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
