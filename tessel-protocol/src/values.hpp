#pragma once
// How element values are measured: lengths count characters, not bytes, so the writers, the
// parser and both stream readers walk values the same way.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tessel_protocol::detail {

// Bytes of the character a first byte starts; 0 for a byte that cannot start one.
inline size_t utf8_width(uint8_t first) {
    if (first < 0x80) {
        return 1;
    }
    if (first < 0xC0) {
        return 0;
    }
    if (first < 0xE0) {
        return 2;
    }
    if (first < 0xF0) {
        return 3;
    }
    return first < 0xF8 ? 4 : 0;
}

// Characters of a valid UTF-8 text: every byte that is not a continuation byte starts one.
size_t char_count(std::string_view text);

// True when no byte has its high bit set; tested in wide blocks, since most values are ASCII.
bool is_ascii(std::string_view bytes);

// A byte shown as the character with the same code point, the way error texts name stray bytes.
std::string byte_as_char(uint8_t byte);

enum class ValueFault : uint8_t { Incomplete, InvalidStartByte, InvalidSequence };
struct ValueError {
    ValueFault fault;
    size_t offset;  // of the offending character, from the start of the value
};

// The parser and the full reader reject malformed characters; the class reader only needs the
// value's extent and trusts continuation bytes.
enum class CharCheck : uint8_t { Strict, FirstByteOnly };

// Byte length of the value of `chars` characters at the front of `rest`.
tl::expected<size_t, ValueError> value_extent(std::string_view rest, uint64_t chars,
                                              CharCheck check);

}  // namespace tessel_protocol::detail
