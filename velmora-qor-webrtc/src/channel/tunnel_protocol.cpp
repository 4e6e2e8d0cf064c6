#include "velmora-qor-webrtc/src/channel/tunnel_protocol.hpp"

#include <array>

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;

Task<TunnelResult<void>> TunnelProtocol::reject_client(asio::ip::tcp::socket stream) const {
    std::error_code ignored;
    stream.close(ignored);
    co_return TunnelResult<void>{};
}

Task<TunnelResult<AcceptedClient>> PortForwardProtocol::accept_client(asio::ip::tcp::socket stream,
                                                                      uint32_t conn_no,
                                                                      BufferPool) const {
    BytesMut payload = BytesMut::with_capacity(4);
    payload.put_u32_be(conn_no);
    auto halves = split_tcp(std::move(stream));
    if (!halves) {
        co_return tl::make_unexpected(halves.error().message());
    }
    co_return AcceptedClient{std::move(halves->first), std::move(halves->second),
                             std::move(payload)};
}

namespace {

Task<TunnelResult<AcceptedClient>> handshake_missing(asio::ip::tcp::socket stream, uint32_t,
                                                     BufferPool) {
    std::error_code ignored;
    stream.close(ignored);
    co_return tl::make_unexpected(std::string(kSocks5WireMissing));
}

Task<TunnelResult<void>> reject_missing(asio::ip::tcp::socket stream) {
    std::error_code ignored;
    stream.close(ignored);
    co_return tl::make_unexpected(std::string(kSocks5WireMissing));
}

TunnelResult<TunnelTarget> read_target_missing(std::span<const uint8_t>) {
    return tl::make_unexpected(std::string(kSocks5WireMissing));
}

}  // namespace

Socks5Wire default_socks5_wire() {
    return {&handshake_missing, &reject_missing, &read_target_missing};
}

Task<TunnelResult<AcceptedClient>> Socks5Protocol::accept_client(asio::ip::tcp::socket stream,
                                                                 uint32_t conn_no,
                                                                 BufferPool pool) const {
    return wire_.handshake(std::move(stream), conn_no, std::move(pool));
}

TunnelResult<TunnelTarget> Socks5Protocol::target_from_payload(
    std::span<const uint8_t> payload) const {
    return wire_.read_target(payload);
}

std::optional<Bytes> Socks5Protocol::success_reply() const {
    // Version 5, succeeded, reserved, IPv4, bound address 0.0.0.0, bound port 0.
    static constexpr std::array<uint8_t, 10> kReply{0x05, 0x00, 0x00, 0x01, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00};
    static const Bytes reply = Bytes::copy_from(kReply);
    return reply;
}

Task<TunnelResult<void>> Socks5Protocol::reject_client(asio::ip::tcp::socket stream) const {
    return wire_.reject(std::move(stream));
}

}  // namespace velmora_qor_webrtc::channel
