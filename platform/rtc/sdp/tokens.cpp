/*
 * Implements the shared lexical helpers over string_view: splitting on blanks, bounded decimal
 * parsing, trimming, finding control bytes, and case folding that touches only ASCII letters.
 */
#include "platform/rtc/sdp/tokens.hpp"

#include <charconv>

#include <fmt/format.h>

namespace platform::rtc::sdp::detail {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The returned views point into text, so the caller's buffer must outlive them. For example, "
// a\tb  " yields {"a", "b"}.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) {
            ++i;
        }
        // A trailing run of blanks leaves start equal to i, so no empty field is added.
        if (i > start) {
            fields.push_back(text.substr(start, i - start));
        }
    }
    return fields;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
    // The leading-digit check rejects signs and blanks before from_chars sees them.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow of uint64_t, trailing non-digits such as "12a", and values above max (for example
    // "70000" with max 65535) all yield nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string_view trim(std::string_view text) {
    auto strip = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
    while (!text.empty() && strip(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && strip(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<char> control_character(std::string_view text) {
    for (char c : text) {
        // The byte is compared as unsigned, so bytes 0x80 and above are never read as negative and
        // flagged.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return c;
        }
    }
    return std::nullopt;
}

std::string describe_control(char c) {
    return fmt::format("control character 0x{:02X}", static_cast<unsigned char>(c));
}

// Only A to Z are folded; every other byte must match exactly. Texts of different lengths fail at
// once.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    // An empty prefix matches any text.
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

}  // namespace platform::rtc::sdp::detail
