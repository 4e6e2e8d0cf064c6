#include "platform/text/text.hpp"

namespace platform::text {

namespace {

// The range the second byte must fall in: narrower after some lead bytes, which is what rules
// out overlong forms, surrogates and code points above U+10FFFF.
std::pair<uint8_t, uint8_t> second_byte_range(uint8_t lead) {
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// Sequence length announced by a lead byte; 0 for a byte that cannot start a sequence.
size_t announced_length(uint8_t lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view s) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    size_t i = 0;
    while (i < s.size()) {
        uint8_t lead = at(i);
        size_t len = announced_length(lead);
        if (len == 0) {
            return Utf8Error{i, 1};
        }
        // The error covers the longest prefix that could still have begun a valid sequence.
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= s.size()) {
                return Utf8Error{i, std::nullopt};
            }
            uint8_t b = at(i + k);
            bool ok =
                k == 1 ? b >= second_byte_range(lead).first && b <= second_byte_range(lead).second
                       : is_utf8_continuation(b);
            if (!ok) {
                return Utf8Error{i, static_cast<uint8_t>(k)};
            }
        }
        i += len;
    }
    return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
    if (e.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                           unsigned{*e.error_len}, e.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

}  // namespace platform::text
