#include "tessel-guacd/src/send.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tessel-protocol/src/writers.hpp"

namespace tessel_guacd {

platform::async::Task<tl::expected<void, HandshakeError>> send_instruction(
    asio::ip::tcp::socket& writer, const tessel_protocol::OwnedInstruction& instruction) {
    const platform::bytes::Bytes wire = tessel_protocol::instruction_to_bytes(instruction);
    size_t written = 0;
    while (written < wire.size()) {
        std::error_code ec;
        const size_t n = co_await writer.async_write_some(
            asio::buffer(wire.data() + written, wire.size() - written),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            throw std::system_error(ec);
        }
        if (ec) {
            co_return tl::unexpected(HandshakeError::io(ec));
        }
        if (n == 0) {
            co_return tl::unexpected(HandshakeError::write_zero());
        }
        written += n;
    }
    co_return tl::expected<void, HandshakeError>{};
}

}  // namespace tessel_guacd
