/*
 * Classifies the instruction at the front of a receive buffer by its opcode and measures its
 * length, keeping none of its texts. Apart from the sync shortcut, peek_instruction_class runs the
 * shared scan_instruction walk with a ClassReader, which supplies the failure texts and records
 * only the opcode's class. When an element ends on a wrong byte, the reader may add a hint about
 * byte versus character counts.
 */
#include "tessel-protocol/src/streaming.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "tessel-protocol/src/reader_support.hpp"

namespace tessel_protocol {

namespace {

// Only exact, case-sensitive matches count; any other opcode, including an empty one, is Other.
OpcodeClass classify(std::string_view opcode) {
    if (opcode == "size") {
        return OpcodeClass::Size;
    }
    if (opcode == "error" || opcode == "disconnect") {
        return OpcodeClass::Close;
    }
    if (opcode == "sync") {
        return OpcodeClass::Sync;
    }
    return OpcodeClass::Other;
}

// A client that counts an argument in bytes where characters are due leaves the reader at the
// wrong byte; say so when the arguments hold multi-byte characters.
std::string byte_count_hint(std::string_view content) {
    // The arguments start after the first comma. With no comma, or when validate_utf8 reports a
    // fault, no hint is given.
    const size_t comma = content.find(',');
    if (comma == std::string_view::npos || platform::text::validate_utf8(content)) {
        return {};
    }
    const std::string_view args = content.substr(comma + 1);
    const size_t chars = detail::char_count(args);
    // Fewer characters than bytes means some argument holds a multi-byte character. Example: the
    // arguments "1.é" are 4 bytes but 3 characters, so the hint says "3 characters but 4 bytes".
    if (args.empty() || chars >= args.size()) {
        return {};
    }
    return fmt::format(
        ". UTF-8 ISSUE DETECTED: Content has {} characters but {} bytes. Client may be using "
        "character count instead of byte count for argument lengths.",
        chars, args.size());
}

// The relay's reader: first-byte widths only, short texts, and nothing kept but the class.
struct ClassReader {
    static constexpr detail::CharCheck kCharCheck = detail::CharCheck::FirstByteOnly;

    OpcodeClass opcode_class = OpcodeClass::Other;

    // Unlike the full reader, this reader never treats a missing "." as final, even after a ";",
    // so the relay keeps waiting for bytes.
    InstructionPeekError missing_opcode_delimiter(std::string_view) {
        return InstructionPeekError::incomplete();
    }
    InstructionPeekError missing_argument_delimiter(std::string_view) {
        return InstructionPeekError::incomplete();
    }
    InstructionPeekError bad_opcode_length(std::string_view) {
        return InstructionPeekError::invalid_format("Invalid opcode length");
    }
    InstructionPeekError bad_argument_length(std::string_view) {
        return InstructionPeekError::invalid_format("Invalid argument length");
    }
    // Only an invalid start byte reaches here: scan_value handles Incomplete itself, and
    // FirstByteOnly never checks sequences. error.offset therefore lies inside value.
    InstructionPeekError value_error(std::string_view value, detail::ValueError error) {
        return InstructionPeekError::utf8_error(
            fmt::format("Invalid UTF-8 start byte 0x{:02X} at position {}",
                        static_cast<uint8_t>(value[error.offset]), error.offset));
    }
    InstructionPeekError wrong_terminator(std::string_view buffer, size_t pos) {
        return InstructionPeekError::invalid_format(detail::terminator_error_text(buffer, pos) +
                                                    byte_count_hint(buffer.substr(0, pos)));
    }
    void opcode(std::string_view value) { opcode_class = classify(value); }
    void argument(std::string_view) {}
};

}  // namespace

tl::expected<ClassifiedInstruction, InstructionPeekError> peek_instruction_class(
    std::string_view buffer) {
    // The 7-byte sync instruction is answered before any scanning.
    if (buffer.starts_with(detail::kSyncInstruction)) {
        return ClassifiedInstruction{detail::kSyncInstruction.size(), OpcodeClass::Sync};
    }
    ClassReader reader;
    const auto length = detail::scan_instruction(buffer, reader);
    if (!length) {
        return tl::unexpected(length.error());
    }
    return ClassifiedInstruction{*length, reader.opcode_class};
}

}  // namespace tessel_protocol
