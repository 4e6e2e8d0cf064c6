#pragma once
// The local-side protocol of SOCKS5 and port-forward channels: how an accepted client becomes the
// payload of an OpenConnection request, which target such a payload names, what the client hears
// once its connection is open, and how a client is refused. One immutable object per channel is
// shared by every connection task, so none of them holds state.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/models/backend_stream.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kTunnelProtocolTarget = "velmora_qor_webrtc::channel::tunnel_protocol";

// The accepted client split into its two directions, and the OpenConnection payload it asks for.
struct AcceptedClient {
    TcpReadHalf read;
    TcpWriteHalf write;
    platform::bytes::BytesMut open_payload;
};

struct TunnelTarget {
    std::string host;
    uint16_t port = 0;
    friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};

// Errors carry their display text.
template <class T>
using TunnelResult = tl::expected<T, std::string>;

class TunnelProtocol {
  public:
    virtual ~TunnelProtocol() = default;

    // Names the protocol in the connection code's log lines.
    virtual std::string_view name() const = 0;
    // The returned task owns the stream; it never spawns a task of its own.
    virtual platform::async::Task<TunnelResult<AcceptedClient>> accept_client(
        asio::ip::tcp::socket stream, uint32_t conn_no, BufferPool pool) const = 0;
    // `payload` is the OpenConnection payload after its 4-byte conn_no.
    virtual TunnelResult<TunnelTarget> target_from_payload(
        std::span<const uint8_t> payload) const = 0;
    // What the client receives once the peer has opened its connection, if anything.
    virtual std::optional<platform::bytes::Bytes> success_reply() const = 0;
    // Releases the socket without a word; protocols with a refusal of their own replace it.
    virtual platform::async::Task<TunnelResult<void>> reject_client(
        asio::ip::tcp::socket stream) const;
};

// Forwards every client to one fixed target; the client hears nothing from this side.
class PortForwardProtocol final : public TunnelProtocol {
  public:
    // A server-mode channel without a target passes an empty host and port 0.
    PortForwardProtocol(std::string host, uint16_t port) : target_{std::move(host), port} {}

    std::string_view name() const override { return "port-forward"; }
    // The payload is the conn_no alone, in a buffer of its own.
    platform::async::Task<TunnelResult<AcceptedClient>> accept_client(
        asio::ip::tcp::socket stream, uint32_t conn_no, BufferPool pool) const override;
    // The configured target, whatever the payload says.
    TunnelResult<TunnelTarget> target_from_payload(std::span<const uint8_t>) const override {
        return target_;
    }
    std::optional<platform::bytes::Bytes> success_reply() const override { return std::nullopt; }

  private:
    TunnelTarget target_;
};

// The SOCKS5 wire work (the server handshake, the refusal, the target reader) lives in its own
// package. These are the entry points this protocol hands each operation to; tests may put
// others in their place.
struct Socks5Wire {
    using Handshake = platform::async::Task<TunnelResult<AcceptedClient>> (*)(
        asio::ip::tcp::socket stream, uint32_t conn_no, BufferPool pool);
    using Reject = platform::async::Task<TunnelResult<void>> (*)(asio::ip::tcp::socket stream);
    using ReadTarget = TunnelResult<TunnelTarget> (*)(std::span<const uint8_t> payload);

    Handshake handshake;
    Reject reject;
    ReadTarget read_target;
};

// The SOCKS5 package behind each entry point: the handshake's request becomes the client's two
// halves and a pooled OpenConnection payload.
Socks5Wire default_socks5_wire();

class Socks5Protocol final : public TunnelProtocol {
  public:
    explicit Socks5Protocol(Socks5Wire wire = default_socks5_wire()) : wire_(wire) {}

    std::string_view name() const override { return "socks5"; }
    platform::async::Task<TunnelResult<AcceptedClient>> accept_client(
        asio::ip::tcp::socket stream, uint32_t conn_no, BufferPool pool) const override;
    TunnelResult<TunnelTarget> target_from_payload(std::span<const uint8_t> payload) const override;
    // The RFC 1928 success reply with bound address 0.0.0.0:0, shared, never copied.
    std::optional<platform::bytes::Bytes> success_reply() const override;
    platform::async::Task<TunnelResult<void>> reject_client(
        asio::ip::tcp::socket stream) const override;

  private:
    Socks5Wire wire_;
};

}  // namespace velmora_qor_webrtc::channel
