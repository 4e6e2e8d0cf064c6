#pragma once
// Writing one handshake instruction to guacd, whole.
#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "tessel-guacd/src/handshake_error.hpp"
#include "tessel-protocol/src/instruction.hpp"

namespace tessel_guacd {

// Repeats partial writes until every byte is written. Throws only when cancelled.
platform::async::Task<tl::expected<void, HandshakeError>> send_instruction(
    asio::ip::tcp::socket& writer, const tessel_protocol::OwnedInstruction& instruction);

}  // namespace tessel_guacd
