/*
 * Turns instruction content into an OwnedInstruction. Each element is a decimal length, a '.',
 * then the value; read_element reads one, checking the length with element_length and parse_u64
 * and using detail::value_extent to turn that length into a byte extent. parse_instruction_content
 * reads the opcode, then one argument after each ','. Opcode and argument elements go through the
 * same steps and differ only in the ElementWords texts they report, and the first failure ends the
 * parse with no partial instruction returned.
 */
#include "tessel-protocol/src/parser.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "tessel-protocol/src/values.hpp"

namespace tessel_protocol {

namespace {

using platform::text::IntParseError;
using Failure = tl::unexpected<GuacProtocolError>;

// What the opcode and the argument elements call their own failures.
struct ElementWords {
    std::string_view missing_delimiter;
    // A runtime format string whose two slots take the integer parse error text and then the raw
    // length text.
    std::string_view length_not_integer;
    std::string_view beyond_content;
};

constexpr ElementWords kOpcodeWords = {
    "Malformed opcode: no length delimiter",
    "Opcode length not an integer: {}. Original: '{}'",
    "Opcode value goes beyond instruction content",
};
constexpr ElementWords kArgumentWords = {
    "Malformed argument: no length delimiter",
    "Argument length not an integer: {}. Original: '{}'",
    "Argument value goes beyond instruction content",
};

// Accepts an optional leading '+' and then decimal digits only, so a lone '+' is InvalidDigit
// rather than Empty, and '-' or whitespace fail too.
tl::expected<uint64_t, IntParseError> parse_u64(std::string_view text) {
    if (text.empty()) {
        return tl::unexpected(IntParseError::Empty);
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return tl::unexpected(IntParseError::InvalidDigit);
        }
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return tl::unexpected(IntParseError::InvalidDigit);
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so value * 10 + digit cannot wrap: with value
        // 1844674407370955161 and digit 6, (UINT64_MAX - 6) / 10 is 1844674407370955160, which is
        // smaller, so PosOverflow; with digit 5 it passes and the result is exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) {
            return tl::unexpected(IntParseError::PosOverflow);
        }
        value = value * 10 + digit;
    }
    return value;
}

tl::expected<uint64_t, GuacProtocolError> element_length(std::string_view text,
                                                         const ElementWords& words) {
    // UTF-8 is checked before the digits, so a bad byte in the length text gives a UTF-8 error,
    // not a format error.
    if (auto bad = platform::text::validate_utf8(text)) {
        return Failure(GuacProtocolError::utf8("UTF-8 conversion error: " +
                                               platform::text::utf8_error_text(*bad)));
    }
    auto length = parse_u64(text);
    if (!length) {
        return Failure(GuacProtocolError::invalid_format(
            fmt::format(fmt::runtime(words.length_not_integer),
                        platform::text::int_parse_error_text(length.error()), text)));
    }
    return *length;
}

// The value of one element and the position after it.
struct Element {
    std::string_view value;
    size_t end;
};

// Reads the element starting at `start`, which is known to lie inside the content.
tl::expected<Element, GuacProtocolError> read_element(std::string_view content, size_t start,
                                                      const ElementWords& words) {
    const size_t dot = content.find('.', start);
    if (dot == std::string_view::npos) {
        return Failure(GuacProtocolError::invalid_format(std::string(words.missing_delimiter)));
    }
    auto length = element_length(content.substr(start, dot - start), words);
    if (!length) {
        return Failure(std::move(length.error()));
    }
    const size_t value_start = dot + 1;
    // A zero length ends the element right after the '.', even at the end of content, and
    // value_extent is never asked.
    if (*length == 0) {
        return Element{{}, value_start};
    }
    const auto beyond = GuacProtocolError::invalid_format(std::string(words.beyond_content));
    // A positive length with nothing after the '.' fails here, before value_extent sees an empty
    // rest.
    if (value_start == content.size()) {
        return Failure(beyond);
    }
    const auto extent =
        detail::value_extent(content.substr(value_start), *length, detail::CharCheck::Strict);
    if (!extent) {
        switch (extent.error().fault) {
            // The content ran out before the value reached its stated length.
            case detail::ValueFault::Incomplete:
                return Failure(beyond);
            case detail::ValueFault::InvalidStartByte:
                return Failure(GuacProtocolError::utf8("Invalid UTF-8 start byte"));
            case detail::ValueFault::InvalidSequence:
                return Failure(GuacProtocolError::utf8(fmt::format(
                    "Invalid UTF-8 sequence at byte position {}", extent.error().offset)));
        }
    }
    // end is the byte just past the value, where the caller expects a ',' or the end of content.
    return Element{content.substr(value_start, *extent), value_start + *extent};
}

}  // namespace

tl::expected<OwnedInstruction, GuacProtocolError> parse_instruction_content(
    std::string_view content) {
    OwnedInstruction instruction;
    // Empty content and "0." both give an empty opcode with no arguments.
    if (content.empty() || content == "0.") {
        return instruction;
    }
    auto opcode = read_element(content, 0, kOpcodeWords);
    if (!opcode) {
        return Failure(std::move(opcode.error()));
    }
    instruction.opcode = std::string(opcode->value);
    size_t pos = opcode->end;
    while (pos < content.size()) {
        // Example: for "4.sizeX" the opcode ends at 6, and content[6] is 'X', so the parse fails
        // naming 'X' at content position 6.
        if (content[pos] != ',') {
            return Failure(GuacProtocolError::invalid_format(
                fmt::format("Expected argument separator ',' but found '{}' at content position {}",
                            detail::byte_as_char(static_cast<uint8_t>(content[pos])), pos)));
        }
        // A trailing ',' is rejected rather than read as an empty argument; an empty argument must
        // be written "0.".
        if (pos + 1 == content.size()) {
            return Failure(
                GuacProtocolError::invalid_format("Dangling comma at end of instruction content"));
        }
        auto arg = read_element(content, pos + 1, kArgumentWords);
        if (!arg) {
            return Failure(std::move(arg.error()));
        }
        // The view into content is copied into an owned string, so the instruction outlives the
        // buffer.
        instruction.args.emplace_back(arg->value);
        pos = arg->end;
    }
    return instruction;
}

}  // namespace tessel_protocol
