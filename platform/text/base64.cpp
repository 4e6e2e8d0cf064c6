/*
 * Converts bytes to and from the standard base64 alphabet with '=' padding. Encoding packs each
 * group of three bytes into four symbols. Decoding is strict: check_shape first rejects foreign
 * bytes, a lone final symbol and any padding that is not exactly what the symbol count needs. Then
 * the symbols are unpacked six bits at a time, and leftover bits in the last symbol must be zero,
 * so each byte string has only one accepted encoding.
 */
#include <algorithm>
#include <array>
#include <variant>

#include "platform/text/text.hpp"

namespace platform::text {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotSymbol = 0xFF;

// Every byte starts as kNotSymbol and each alphabet character gets its index 0 to 63, so one
// lookup both checks and decodes a symbol; built at compile time.
constexpr std::array<uint8_t, 256> make_values() {
    std::array<uint8_t, 256> values{};
    values.fill(kNotSymbol);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
    return values;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

uint8_t value_of(char c) {
    return kValues[static_cast<uint8_t>(c)];
}

// Checks the shape of the input: its symbols, then the padding that closes it. Returns the number
// of data symbols when the shape is canonical.
std::variant<size_t, Base64Error> check_shape(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=' && value_of(text[i]) == kNotSymbol) {
            return Base64Error{Base64Error::InvalidByte, i, static_cast<uint8_t>(text[i])};
        }
    }
    // Data symbols run up to the first '=', or to the end when there is none.
    size_t symbols = std::min(text.find('='), text.size());
    if (symbols % 4 == 1) {
        // A lone symbol in the last quantum carries fewer bits than one byte.
        return Base64Error{Base64Error::InvalidLength, text.size()};
    }
    size_t padding = text.size() - symbols;
    // The padding must fill out the last quantum: 2 data symbols need "==", 3 need "=", a multiple
    // of 4 needs none; empty input passes with no symbols.
    size_t expected = (4 - symbols % 4) % 4;
    // This catches a data symbol after padding, as in "QQ=A", since the first loop has already
    // refused every other byte.
    bool only_padding = text.find_first_not_of('=', symbols) == std::string_view::npos;
    if (padding != expected || !only_padding) {
        return Base64Error{Base64Error::InvalidPadding};
    }
    return symbols;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four symbols: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            // A short final group is padded with zero bytes so the shifts below stay the same for
            // every group.
            group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            // n bytes fill n + 1 symbols and the rest are '=': one byte gives two symbols then
            // "==".
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

std::pair<std::string, std::optional<Base64Error>> base64_decode(std::string_view text) {
    auto shape = check_shape(text);
    if (auto* err = std::get_if<Base64Error>(&shape)) {
        return {std::string(), *err};
    }
    size_t symbols = std::get<size_t>(shape);
    std::string out;
    out.reserve(symbols * 3 / 4);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < symbols; ++i) {
        // Only the low held bits are ever read, so older bits shifting out of the 32-bit value do
        // not matter.
        bits = bits << 6 | value_of(text[i]);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // Bits left over in the last symbol must be zero, so every byte string has one encoding.
    if ((bits & ((1u << held) - 1)) != 0) {
        // For example, two symbols give 12 bits; one byte is written and the 4 bits left must all
        // be zero, or the last symbol is reported at its offset.
        return {std::string(), Base64Error{Base64Error::InvalidLastSymbol, symbols - 1,
                                           static_cast<uint8_t>(text[symbols - 1])}};
    }
    return {std::move(out), std::nullopt};
}

std::string base64_error_text(const Base64Error& e) {
    switch (e.kind) {
        case Base64Error::InvalidByte:
            return fmt::format("Invalid symbol {}, offset {}.", unsigned{e.byte}, e.offset);
        case Base64Error::InvalidLength:
            // For this kind the offset field holds the whole input length.
            return fmt::format("Invalid input length: {}", e.offset);
        case Base64Error::InvalidLastSymbol:
            return fmt::format("Invalid last symbol {}, offset {}.", unsigned{e.byte}, e.offset);
        case Base64Error::InvalidPadding:
            break;
    }
    return "Invalid padding";
}

}  // namespace platform::text
