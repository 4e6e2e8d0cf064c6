/*
 * Implements the default refusal and the port-forward and SOCKS5 sides of the tunnel protocol.
 * Port-forward builds its OpenConnection payload from the conn_no alone. SOCKS5 runs the
 * handshake, splits the socket the handshake returns, and writes conn_no and target into a pooled
 * buffer. Socks5Protocol hands each operation to the function pointers in its Socks5Wire; the
 * defaults wrap the qor_socks5 calls and turn their error objects into display text.
 */
#include "velmora-qor-webrtc/src/channel/tunnel_protocol.hpp"

#include "platform/log/log.hpp"
#include "qor-socks5/src/handshake.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;

// Close errors are discarded and the result is always success, so a refusal through this path
// cannot fail.
Task<TunnelResult<void>> TunnelProtocol::reject_client(asio::ip::tcp::socket stream) const {
    std::error_code ignored;
    stream.close(ignored);
    co_return TunnelResult<void>{};
}

Task<TunnelResult<AcceptedClient>> PortForwardProtocol::accept_client(asio::ip::tcp::socket stream,
                                                                      uint32_t conn_no,
                                                                      BufferPool) const {
    // Exactly four bytes: the conn_no in big-endian order, so conn_no 5 becomes 00 00 00 05.
    BytesMut payload = BytesMut::with_capacity(4);
    payload.put_u32_be(conn_no);
    auto halves = split_tcp(std::move(stream));
    // A failed split ends the accept with the system error's message as the result's text.
    if (!halves) {
        co_return tl::make_unexpected(halves.error().message());
    }
    co_return AcceptedClient{std::move(halves->first), std::move(halves->second),
                             std::move(payload)};
}

namespace {

Task<TunnelResult<AcceptedClient>> socks5_accept(asio::ip::tcp::socket stream, uint32_t conn_no,
                                                 BufferPool pool) {
    // The handshake takes the stream; on failure its error text becomes the result and no payload
    // is built.
    auto request = co_await qor_socks5::socks5_handshake(std::move(stream));
    if (!request) {
        co_return tl::make_unexpected(std::move(request.error().text));
    }
    const qor_socks5::Socks5Target& target = request->target;
    VQ_DEBUG(kTunnelProtocolTarget, "SOCKS5 handshake complete: {}:{} (conn_no: {})", target.host,
             target.port, conn_no);
    // Split first, so that a failure leaves no pooled buffer to hand back.
    auto halves = split_tcp(std::move(request->socket));
    if (!halves) {
        co_return tl::make_unexpected(halves.error().message());
    }
    BytesMut payload = pool.acquire();
    // Fills the pooled buffer with the conn_no and the target the client asked for, in the SOCKS5
    // package's own layout.
    qor_socks5::put_open_payload(payload, conn_no, target);
    co_return AcceptedClient{std::move(halves->first), std::move(halves->second),
                             std::move(payload)};
}

Task<TunnelResult<void>> socks5_reject(asio::ip::tcp::socket stream) {
    auto rejected = co_await qor_socks5::reject_socks5_client(std::move(stream));
    if (!rejected) {
        co_return tl::make_unexpected(std::move(rejected.error().text));
    }
    co_return TunnelResult<void>{};
}

// Reads host and port from the payload that follows conn_no; a parse failure carries the package's
// error text.
TunnelResult<TunnelTarget> socks5_read_target(std::span<const uint8_t> payload) {
    auto target = qor_socks5::parse_socks5_target(payload);
    if (!target) {
        return tl::make_unexpected(std::move(target.error().text));
    }
    return TunnelTarget{std::move(target->host), target->port};
}

}  // namespace

// The default wire: plain function pointers to the three wrappers above, so copying a Socks5Wire
// copies three pointers.
Socks5Wire default_socks5_wire() {
    return {&socks5_accept, &socks5_reject, &socks5_read_target};
}

Task<TunnelResult<AcceptedClient>> Socks5Protocol::accept_client(asio::ip::tcp::socket stream,
                                                                 uint32_t conn_no,
                                                                 BufferPool pool) const {
    // Returns the wire's task as it is instead of awaiting it, so no extra coroutine frame sits
    // between caller and handshake.
    return wire_.handshake(std::move(stream), conn_no, std::move(pool));
}

TunnelResult<TunnelTarget> Socks5Protocol::target_from_payload(
    std::span<const uint8_t> payload) const {
    return wire_.read_target(payload);
}

std::optional<Bytes> Socks5Protocol::success_reply() const {
    // Function-local static, built on the first call; every later call returns the same Bytes.
    static const Bytes reply =
        Bytes::copy_from(qor_socks5::reply_bytes(qor_socks5::kReplySucceeded));
    return reply;
}

Task<TunnelResult<void>> Socks5Protocol::reject_client(asio::ip::tcp::socket stream) const {
    return wire_.reject(std::move(stream));
}

}  // namespace velmora_qor_webrtc::channel
