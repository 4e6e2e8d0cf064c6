/*
 * Implements the full stream reader. peek_instruction answers the sync instruction directly;
 * otherwise it runs the shared scan_instruction walk with a FullReader. That reader writes the
 * opcode and argument views into the PeekedInstruction being built and gives precise failure
 * texts.
 */
#include "tessel-protocol/src/streaming.hpp"

#include <fmt/format.h>

#include "tessel-protocol/src/reader_support.hpp"

namespace tessel_protocol {

namespace {

// The full reader: strict characters, precise texts, and the views it collects.
struct FullReader {
    static constexpr detail::CharCheck kCharCheck = detail::CharCheck::Strict;

    // opcode() and argument() fill this in place as scan_instruction reaches each element;
    // peek_instruction sets length afterwards.
    PeekedInstruction& out;

    InstructionPeekError missing_opcode_delimiter(std::string_view buffer) {
        return detail::check_opcode_delimiter(buffer);
    }
    InstructionPeekError missing_argument_delimiter(std::string_view after_comma) {
        return detail::check_argument_delimiter(after_comma);
    }
    InstructionPeekError bad_opcode_length(std::string_view text) {
        return detail::opcode_length_error(text);
    }
    InstructionPeekError bad_argument_length(std::string_view text) {
        return detail::argument_length_error(text);
    }
    // Incomplete never reaches here because scan_value reports it itself. Other faults carry the
    // character's offset within its value.
    InstructionPeekError value_error(std::string_view, detail::ValueError error) {
        if (error.fault == detail::ValueFault::InvalidStartByte) {
            return InstructionPeekError::utf8_error("Invalid UTF-8 start byte");
        }
        return InstructionPeekError::utf8_error(
            fmt::format("Invalid UTF-8 sequence at byte position {}", error.offset));
    }
    InstructionPeekError wrong_terminator(std::string_view buffer, size_t pos) {
        return InstructionPeekError::invalid_format(detail::terminator_error_text(buffer, pos));
    }
    void opcode(std::string_view value) { out.opcode = value; }
    void argument(std::string_view value) { out.args.push_back(value); }
};

}  // namespace

tl::expected<PeekedInstruction, InstructionPeekError> peek_instruction(std::string_view buffer) {
    PeekedInstruction peeked;
    if (buffer.starts_with(detail::kSyncInstruction)) {
        // The opcode views a literal rather than the buffer, and args stay empty.
        peeked.opcode = "sync";
        peeked.length = detail::kSyncInstruction.size();
        return peeked;
    }
    FullReader reader{peeked};
    const auto length = detail::scan_instruction(buffer, reader);
    if (!length) {
        return tl::unexpected(length.error());
    }
    // This is one past the ";", so the caller can drop exactly this many bytes from the front.
    peeked.length = *length;
    return peeked;
}

}  // namespace tessel_protocol
