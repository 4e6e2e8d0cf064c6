#pragma once
// What the two stream readers share: how an element length is read on the stream, the texts of
// their common failures, and the walk over one instruction that both follow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tessel-protocol/src/peek_error.hpp"
#include "tessel-protocol/src/values.hpp"

namespace tessel_protocol::detail {

// Sync arrives once per frame; both readers answer it without scanning.
inline constexpr std::string_view kSyncInstruction = "4.sync;";

// The largest element length the stream accepts.
inline constexpr uint32_t kMaxStreamLength = 1'000'000;

// One or more ASCII digits (leading zeros allowed) worth at most kMaxStreamLength.
std::optional<uint32_t> stream_length(std::string_view text);

// A missing "." is final only once a ";" shows the instruction has ended without one.
InstructionPeekError check_opcode_delimiter(std::string_view buffer);
InstructionPeekError check_argument_delimiter(std::string_view after_comma);

InstructionPeekError opcode_length_error(std::string_view length_text);
InstructionPeekError argument_length_error(std::string_view length_text);

// The text for a byte other than "," or ";" where an element ended.
std::string terminator_error_text(std::string_view buffer, size_t pos);

// The value of `chars` characters starting at `start`.
template <class Reader>
tl::expected<std::string_view, InstructionPeekError> scan_value(std::string_view buffer,
                                                                size_t start, uint32_t chars,
                                                                Reader& reader) {
    using Failure = tl::unexpected<InstructionPeekError>;
    if (chars == 0) {
        return std::string_view{};
    }
    if (start == buffer.size()) {
        return Failure(InstructionPeekError::incomplete());
    }
    const std::string_view rest = buffer.substr(start);
    const auto extent = value_extent(rest, chars, Reader::kCharCheck);
    if (!extent) {
        if (extent.error().fault == ValueFault::Incomplete) {
            return Failure(InstructionPeekError::incomplete());
        }
        return Failure(reader.value_error(rest, extent.error()));
    }
    return rest.substr(0, *extent);
}

// Walks one instruction at the front of `buffer` and returns its length. The reader decides the
// texts of its failures, how strictly characters are checked, and what it keeps of the opcode
// and the arguments.
template <class Reader>
tl::expected<size_t, InstructionPeekError> scan_instruction(std::string_view buffer,
                                                            Reader& reader) {
    using Failure = tl::unexpected<InstructionPeekError>;
    const auto incomplete = [] { return Failure(InstructionPeekError::incomplete()); };
    if (buffer.empty()) {
        return incomplete();
    }
    const size_t dot = buffer.find('.');
    if (dot == std::string_view::npos) {
        return Failure(reader.missing_opcode_delimiter(buffer));
    }
    const auto length = stream_length(buffer.substr(0, dot));
    if (!length) {
        return Failure(reader.bad_opcode_length(buffer.substr(0, dot)));
    }
    const auto opcode = scan_value(buffer, dot + 1, *length, reader);
    if (!opcode) {
        return Failure(opcode.error());
    }
    reader.opcode(*opcode);
    size_t pos = dot + 1 + opcode->size();
    while (pos < buffer.size()) {
        if (buffer[pos] == ';') {
            return pos + 1;
        }
        if (buffer[pos] != ',') {
            return Failure(reader.wrong_terminator(buffer, pos));
        }
        const size_t start = pos + 1;
        if (start == buffer.size()) {
            return incomplete();
        }
        const size_t arg_dot = buffer.find('.', start);
        if (arg_dot == std::string_view::npos) {
            return Failure(reader.missing_argument_delimiter(buffer.substr(start)));
        }
        const auto arg_length = stream_length(buffer.substr(start, arg_dot - start));
        if (!arg_length) {
            return Failure(reader.bad_argument_length(buffer.substr(start, arg_dot - start)));
        }
        const auto arg = scan_value(buffer, arg_dot + 1, *arg_length, reader);
        if (!arg) {
            return Failure(arg.error());
        }
        reader.argument(*arg);
        pos = arg_dot + 1 + arg->size();
    }
    return incomplete();
}

}  // namespace tessel_protocol::detail
