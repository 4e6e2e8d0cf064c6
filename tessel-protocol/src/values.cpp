/*
 * Measures element values in characters. char_count counts UTF-8 characters, and is_ascii gives
 * value_extent a fast path for plain ASCII. Otherwise value_extent walks character by character to
 * find a value's byte length or the fault that stops it.
 */
#include "tessel-protocol/src/values.hpp"

#include <cstring>

#include "platform/text/text.hpp"

namespace tessel_protocol::detail {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// len must be a multiple of 8. memcpy reads each word without alignment demands, and ORing all
// words leaves a single high-bit test at the end.
bool block_is_ascii(const char* p, size_t len) {
    uint64_t acc = 0;
    for (size_t k = 0; k < len; k += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p + k, sizeof word);
        acc |= word;
    }
    return (acc & kHighBits) == 0;
}

}  // namespace

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (char c : text) {
        count += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    }
    return count;
}

bool is_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    // Example: 100 bytes give one 64-byte block plus 36 tail bytes checked singly; 40 bytes give
    // two 16-byte blocks plus 8 tail bytes.
    const size_t block = n > 64 ? 64 : 16;
    for (; n >= block; p += block, n -= block) {
        if (!block_is_ascii(p, block)) {
            return false;
        }
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<uint8_t>(*p) & 0x80) {
            return false;
        }
    }
    return true;
}

std::string byte_as_char(uint8_t byte) {
    if (byte < 0x80) {
        return std::string(1, static_cast<char>(byte));
    }
    // A byte of 0x80 or above becomes the two-byte UTF-8 form of that code point; for example,
    // 0xE9 becomes C3 A9.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

tl::expected<size_t, ValueError> value_extent(std::string_view rest, uint64_t chars,
                                              CharCheck check) {
    // When the first chars bytes are all ASCII, the chars characters take exactly chars bytes.
    if (rest.size() >= chars && is_ascii(rest.substr(0, chars))) {
        return static_cast<size_t>(chars);
    }
    size_t pos = 0;
    for (uint64_t i = 0; i < chars; ++i) {
        if (pos == rest.size()) {
            return tl::unexpected(ValueError{ValueFault::Incomplete, pos});
        }
        const size_t width = utf8_width(static_cast<uint8_t>(rest[pos]));
        if (width == 0) {
            return tl::unexpected(ValueError{ValueFault::InvalidStartByte, pos});
        }
        if (width > rest.size() - pos) {
            return tl::unexpected(ValueError{ValueFault::Incomplete, pos});
        }
        if (width > 1 && check == CharCheck::Strict &&
            platform::text::validate_utf8(rest.substr(pos, width))) {
            return tl::unexpected(ValueError{ValueFault::InvalidSequence, pos});
        }
        pos += width;
    }
    return pos;
}

}  // namespace tessel_protocol::detail
