/*
 * Implements the length reading and failure texts that both stream readers share. stream_length
 * bounds element lengths, the delimiter checks choose between Incomplete and a final error, and
 * the text helpers keep raw bytes readable in messages.
 */
#include "tessel-protocol/src/reader_support.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace tessel_protocol::detail {

namespace {

// Length texts are shown as they came, unless they are not text at all.
std::string_view shown_or(std::string_view bytes, std::string_view placeholder) {
    return platform::text::validate_utf8(bytes) ? placeholder : bytes;
}

}  // namespace

std::optional<uint32_t> stream_length(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // value is at most 1,000,000 before each step, so value * 10 + 9 stays far below the uint32_t
    // limit. "007" reads as 7, while "+7", "-7" and "1000001" are rejected.
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > kMaxStreamLength) {
            return std::nullopt;
        }
    }
    return value;
}

InstructionPeekError check_opcode_delimiter(std::string_view buffer) {
    // This searches the whole buffer. A ";" anywhere means the instruction ended without a "." and
    // can never become valid.
    if (buffer.find(';') == std::string_view::npos) {
        return InstructionPeekError::incomplete();
    }
    return InstructionPeekError::invalid_format(
        "Malformed opcode: no length delimiter before instruction end.");
}

InstructionPeekError check_argument_delimiter(std::string_view after_comma) {
    if (after_comma.find(';') == std::string_view::npos) {
        return InstructionPeekError::incomplete();
    }
    return InstructionPeekError::invalid_format(
        "Malformed argument: no length delimiter before instruction end.");
}

InstructionPeekError opcode_length_error(std::string_view length_text) {
    return InstructionPeekError::invalid_format(
        fmt::format("Opcode length not an integer: '{}'", shown_or(length_text, "<invalid>")));
}

InstructionPeekError argument_length_error(std::string_view length_text) {
    return InstructionPeekError::invalid_format(
        fmt::format("Argument length not an integer: '{}'", shown_or(length_text, "<invalid>")));
}

// byte_as_char keeps the stray byte valid UTF-8, and the placeholder replaces content that fails
// validate_utf8, so the message stays valid text.
std::string terminator_error_text(std::string_view buffer, size_t pos) {
    return fmt::format(
        "Expected instruction terminator ';' but found '{}' at buffer position {} (instruction "
        "content was: '{}')",
        byte_as_char(static_cast<uint8_t>(buffer[pos])), pos,
        shown_or(buffer.substr(0, pos), "<invalid_utf8>"));
}

}  // namespace tessel_protocol::detail
