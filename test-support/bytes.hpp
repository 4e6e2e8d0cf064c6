#pragma once
// Bytes as tests write them by hand: big-endian integers as the wire carries them, hex text, and
// reproducible bodies in which a lost, repeated or misplaced piece shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// `value`'s low `width` bytes, most significant first.
inline std::string big_endian(uint64_t value, size_t width) {
    std::string out(width, '\0');
    for (size_t i = 0; i < width; ++i) {
        out[width - 1 - i] = static_cast<char>(value >> (8 * i));
    }
    return out;
}
inline std::string be16(uint16_t v) {
    return big_endian(v, 2);
}
inline std::string be32(uint32_t v) {
    return big_endian(v, 4);
}
inline std::string be64(uint64_t v) {
    return big_endian(v, 8);
}

// "05 01 00" -> the three bytes.
inline std::string from_hex(std::string_view spaced) {
    std::string out;
    for (size_t i = 0; i + 1 < spaced.size(); i += 3) {
        out += static_cast<char>(std::stoi(std::string(spaced.substr(i, 2)), nullptr, 16));
    }
    return out;
}

enum class HexCase { Lower, Upper };

// The bytes as hex pairs, separated by `separator`.
inline std::string to_hex(std::string_view bytes, std::string_view separator = " ",
                          HexCase letters = HexCase::Lower) {
    const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += separator;
        }
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// `size` bytes that differ with `seed` and along the body.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : out) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace test_support
