/*
 * Serialises one instruction and writes all of its bytes, turning a failed write into a
 * HandshakeError.
 */
#include "tessel-guacd/src/send.hpp"

#include "platform/async/write_all.hpp"
#include "tessel-protocol/src/writers.hpp"

namespace tessel_guacd {

platform::async::Task<tl::expected<void, HandshakeError>> send_instruction(
    asio::ip::tcp::socket& writer, const tessel_protocol::OwnedInstruction& instruction) {
    const platform::bytes::Bytes wire = tessel_protocol::instruction_to_bytes(instruction);
    auto written = co_await platform::async::write_all(writer, wire.span());
    if (written) {
        co_return tl::expected<void, HandshakeError>{};
    }
    // A write that accepted no bytes has its own error kind; every other failure keeps its code as
    // an I/O error.
    if (written.error() == platform::async::WriteErrc::WriteZero) {
        co_return tl::unexpected(HandshakeError::write_zero());
    }
    co_return tl::unexpected(HandshakeError::io(written.error()));
}

}  // namespace tessel_guacd
