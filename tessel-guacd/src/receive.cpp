/*
 * Pulls guacd's handshake answers out of a buffer that outlives each call.
 * take_expected_instruction scans the buffered bytes, and once a whole instruction is there it
 * parses it, removes it from the buffer's front and checks its opcode. read_expected_instruction
 * loops over that, reading more bytes whenever they are needed. Every failure path logs one error
 * record and returns a protocol or I/O HandshakeError; only cancellation leaves by an exception.
 */
#include "tessel-guacd/src/receive.hpp"

#include <algorithm>
#include <array>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/cancelled.hpp"
#include "platform/log/log.hpp"
#include "tessel-guacd/src/texts.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace tessel_guacd {

namespace {

using tessel_protocol::OwnedInstruction;
using Failure = tl::unexpected<HandshakeError>;

// Bytes asked for per read. One instruction may need many reads, and one read may bring several
// instructions, whose tail stays buffered.
constexpr size_t kReadSize = 1024;
// Error texts show at most this many buffered bytes; substr clamps, so a 7-byte buffer shows all
// 7.
constexpr size_t kExcerptBytes = 100;

std::string excerpt(const ReceiveBuffer& buffer) {
    return byte_list_form(std::string_view(buffer.bytes).substr(0, kExcerptBytes));
}

// The error opcode is tested before the match, so an error instruction fails whatever was
// expected. Its arguments appear in both the log record and the failure text.
InstructionResult check_opcode(OwnedInstruction instruction, std::string_view expected,
                               const LogContext& ctx) {
    if (instruction.opcode == "error") {
        const std::string args = text_list_form(instruction.args);
        VQ_ERROR(kLogTarget,
                 "Guacd sent error during handshake (channel_id: {}, conversation_id: {}, "
                 "error_opcode: {}, expected_opcode: {}, error_args: {})",
                 ctx.channel_id, ctx.conversation_id, instruction.opcode, expected, args);
        return Failure(HandshakeError::protocol(
            fmt::format("Guacd sent error '{}' ({}) during handshake (expected '{}')",
                        instruction.opcode, args, expected)));
    }
    if (instruction.opcode == expected) {
        return instruction;
    }
    const std::string args = text_list_form(instruction.args);
    VQ_ERROR(kLogTarget,
             "Unexpected Guacd opcode (channel_id: {}, conversation_id: {}, expected_opcode: {}, "
             "received_opcode: {}, received_args: {})",
             ctx.channel_id, ctx.conversation_id, expected, instruction.opcode, args);
    return Failure(HandshakeError::protocol(fmt::format(
        "Expected Guacd opcode '{}', got '{}' with args {}", expected, instruction.opcode, args)));
}

// For a scan that failed for a reason other than needing more bytes. The same text goes to the log
// and into the failure.
InstructionResult peek_failure(const ReceiveBuffer& buffer,
                               const tessel_protocol::InstructionPeekError& error,
                               std::string_view expected, const LogContext& ctx) {
    std::string text = fmt::format(
        "Error peeking Guacd instruction while expecting '{}': {}. Buffer content (approx): {}",
        expected, error.debug_form(), excerpt(buffer));
    VQ_ERROR(kLogTarget,
             "Error during handshake (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
             ctx.channel_id, ctx.conversation_id, ctx.conn_no, text);
    return Failure(HandshakeError::protocol(std::move(text)));
}

// Reached while the front instruction is still incomplete and more than kMaxHandshakeInstruction
// bytes are buffered.
InstructionResult oversized(std::string_view expected, const LogContext& ctx) {
    std::string text = fmt::format("Guacd instruction while expecting '{}' exceeds {} bytes",
                                   expected, kMaxHandshakeInstruction);
    VQ_ERROR(kLogTarget,
             "Error during handshake (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
             ctx.channel_id, ctx.conversation_id, ctx.conn_no, text);
    return Failure(HandshakeError::protocol(std::move(text)));
}

// The log record reports how many unparsed bytes were left, 4 when guacd closed after sending
// "4.ar"; the returned text does not.
InstructionResult end_of_stream(const ReceiveBuffer& buffer, std::string_view expected,
                                const LogContext& ctx) {
    VQ_ERROR(kLogTarget,
             "EOF during Guacd handshake (channel_id: {}, conversation_id: {}, conn_no: {}, "
             "error: {})",
             ctx.channel_id, ctx.conversation_id, ctx.conn_no,
             fmt::format("Connection closed during handshake (expected: {}, buffer_len: {})",
                         expected, buffer.bytes.size()));
    return Failure(HandshakeError::protocol(
        fmt::format("EOF during Guacd handshake while waiting for '{}' (incomplete data in buffer)",
                    expected)));
}

}  // namespace

std::optional<InstructionResult> take_expected_instruction(ReceiveBuffer& buffer,
                                                           std::string_view expected,
                                                           const LogContext& ctx) {
    if (buffer.bytes.empty()) {
        return std::nullopt;
    }
    const std::string_view filled = buffer.bytes;
    // peek may fail only because the instruction is not yet whole; that case is told apart from
    // malformed data just below.
    const auto peeked = buffer.scan.peek(filled);
    if (!peeked) {
        if (!peeked.error().is_incomplete()) {
            return peek_failure(buffer, peeked.error(), expected, ctx);
        }
        // The limit is checked only for an incomplete instruction. With 1 MiB + 1 bytes buffered
        // and no terminator yet, this fails instead of reading on.
        if (filled.size() > kMaxHandshakeInstruction) {
            return oversized(expected, ctx);
        }
        return std::nullopt;
    }
    const size_t length = peeked->length;
    const std::string opcode(peeked->opcode);
    // A peeked length beyond the bytes held cannot describe the buffer, so it is refused with an
    // excerpt logged rather than parsed or erased.
    if (length > filled.size()) {
        VQ_ERROR(kLogTarget,
                 "Invalid instruction length peeked ({}) vs buffer len ({}). Opcode: '{}'. Buffer "
                 "(approx): {} (channel_id: {}, conversation_id: {}, conn_no: {})",
                 length, filled.size(), opcode, excerpt(buffer), ctx.channel_id,
                 ctx.conversation_id, ctx.conn_no);
        return Failure(
            HandshakeError::protocol("Peeked instruction length is invalid or exceeds buffer."));
    }
    // Drops the instruction's last byte, its terminator, before the content is parsed.
    const std::string_view content = filled.substr(0, length - 1);
    auto parsed = tessel_protocol::parse_instruction_content(content);
    if (!parsed) {
        return Failure(HandshakeError::protocol(fmt::format(
            "Handshake: Conn {}: Failed to parse peeked Guacd instruction (opcode: '{}'): {}. "
            "Content: {}",
            ctx.conn_no, opcode, parsed.error().display(), byte_list_form(content))));
    }
    // The instruction leaves the buffer before its opcode is checked, so even a refused one is
    // consumed. Any bytes behind it stay for the next call.
    buffer.bytes.erase(0, length);
    return check_opcode(std::move(*parsed), expected, ctx);
}

platform::async::Task<InstructionResult> read_expected_instruction(asio::ip::tcp::socket& reader,
                                                                   ReceiveBuffer& buffer,
                                                                   std::string_view expected,
                                                                   const LogContext& ctx) {
    std::array<char, kReadSize> scratch;
    for (;;) {
        // Buffered bytes are tried first, so an instruction that arrived together with the
        // previous one is returned without reading.
        if (auto taken = take_expected_instruction(buffer, expected, ctx)) {
            co_return std::move(*taken);
        }
        scratch.fill(0);
        std::error_code ec;
        const size_t n = co_await reader.async_read_some(
            asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation is checked before any other error, so a caller's time limit ends the read
        // by exception and never as an I/O failure. Below, an EOF is a protocol failure and any
        // other error an I/O one.
        platform::async::throw_if_cancelled(ec);
        if (ec == asio::error::eof) {
            co_return end_of_stream(buffer, expected, ctx);
        }
        if (ec) {
            VQ_ERROR(kLogTarget,
                     "Read error waiting for Guacd instruction (channel_id: {}, conversation_id: "
                     "{}, expected_opcode: {}, error: {})",
                     ctx.channel_id, ctx.conversation_id, expected, ec.message());
            co_return Failure(HandshakeError::io(ec));
        }
        // Only the n bytes read are appended; the loop then scans the buffer again.
        buffer.bytes.append(scratch.data(), n);
        VQ_DEBUG(kLogTarget,
                 "Read more data for handshake, waiting for '{}' (channel_id: {}, "
                 "conversation_id: {}, conn_no: {}, bytes_read: {}, new_buffer_len: {})",
                 expected, ctx.channel_id, ctx.conversation_id, ctx.conn_no, n,
                 buffer.bytes.size());
    }
}

}  // namespace tessel_guacd
