#pragma once
// Reading guacd's answers during the handshake. The receive buffer lives for the whole handshake,
// so bytes that arrived behind args are examined first when ready is awaited, and bytes behind
// ready are handed to the caller instead of being lost.
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "tessel-guacd/src/handshake_error.hpp"
#include "tessel-guacd/src/log_context.hpp"
#include "tessel-protocol/src/instruction.hpp"
#include "tessel-protocol/src/resumable_peek.hpp"

namespace tessel_guacd {

// Unconsumed bytes from guacd; its size is the fill count. Bytes are only appended to it or
// consumed from its front by take_expected_instruction, so that the scan of an unfinished
// instruction resumes where the last look stopped.
struct ReceiveBuffer {
    ReceiveBuffer() { bytes.reserve(4096); }
    std::string bytes;
    tessel_protocol::ResumablePeek scan;
};

using InstructionResult = tl::expected<tessel_protocol::OwnedInstruction, HandshakeError>;

// The most bytes one handshake instruction may take while it is awaited. The stream reader bounds
// each element's length, not their number, so without this a guacd that never ends its instruction
// would be buffered without end.
inline constexpr size_t kMaxHandshakeInstruction = 1024 * 1024;

// Consumes the instruction at the front of the buffer when it is complete: the instruction when
// its opcode is `expected`, else the failure (an error instruction or any other opcode is never
// skipped). None when more bytes are needed; a failure once more than kMaxHandshakeInstruction
// bytes are buffered without a whole instruction.
std::optional<InstructionResult> take_expected_instruction(ReceiveBuffer& buffer,
                                                           std::string_view expected,
                                                           const LogContext& ctx);

// Reads from guacd until the next instruction is complete. Throws only when cancelled, so that a
// caller's time limit sees an abandoned handshake rather than an I/O failure.
platform::async::Task<InstructionResult> read_expected_instruction(asio::ip::tcp::socket& reader,
                                                                   ReceiveBuffer& buffer,
                                                                   std::string_view expected,
                                                                   const LogContext& ctx);

}  // namespace tessel_guacd
