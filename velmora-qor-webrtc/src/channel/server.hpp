#pragma once
// The local listening server of a server-mode channel: loopback clients become numbered
// connections that the peer opens on its side.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/async/endpoint_text.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kServerTarget = "velmora_qor_webrtc::channel::server";

// The address really bound, or an error text. Fills the channel's server.handle, server.task and
// server.local_addr. (stop_server is Channel::stop_server.)
platform::async::Task<tl::expected<asio::ip::tcp::endpoint, std::string>> start_server(
    Channel& channel, std::string listen_addr);

// What the server task and its connection tasks keep of the channel: copies of its shared
// handles, since the channel itself moves on into its run loop.
struct ServerContext {
    RuntimeHandle runtime;
    WebRtcDataChannel webrtc;
    EventDrivenSender sender;
    BufferPool pool;
    std::shared_ptr<const TunnelProtocol> tunnel_protocol;  // null: none
    ActiveProtocol active_protocol;
    platform::async::BoundedSender<AcceptedConnection> conn_tx;
    std::shared_ptr<std::atomic<bool>> should_exit;
    TaskList spawned;
    std::string channel_id;
    std::string conversation_id;
    // Where a reader whose client failed reports the connection's end to the run loop.
    std::optional<ExitReportSender> conn_closed_tx;
};
using ServerContextPtr = std::shared_ptr<const ServerContext>;

// A numeric IPv4 address or a bracketed IPv6 address, a colon and a decimal port; names are
// never resolved. The error is the parser's text.
tl::expected<asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text);
// "127.0.0.1:80" or "[::1]:80".
using platform::async::endpoint_text;

// Only clients on this host may use the listener; an IPv4-mapped IPv6 peer does not count.
bool is_loopback_peer(const asio::ip::address& address);
// The number after `conn_no`; 0 belongs to control messages and is skipped when the counter wraps.
uint32_t following_conn_no(uint32_t conn_no);

// The server task: waits for the data channel, then accepts clients until the exit flag is seen.
platform::async::Task<void> run_local_server(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                             ServerContextPtr ctx);

// One loopback client: greeting through the tunnel protocol, OpenConnection, reader, hand-over.
platform::async::Task<void> handle_tunnel_connection(asio::ip::tcp::socket socket, uint32_t conn_no,
                                                     ServerContextPtr ctx);
// The same for a Guacd or DatabaseProxy channel without a tunnel protocol.
platform::async::Task<void> handle_generic_connection(asio::ip::tcp::socket socket,
                                                      uint32_t conn_no, ServerContextPtr ctx);

// The two readers differ only in what they log.
enum class ServerReaderKind : uint8_t { Tunnel, Generic };
// Turns the client's bytes into data frames until end of stream, a read error or a failed send.
// `protocol` is the tunnel protocol's name or the active protocol's. A read error ends the
// connection on both sides. It starts reading once `handed_over` is cancelled, which says that
// the run loop has the connection and OpenConnection has gone to the peer, and ends without
// reading when `closing` is set by then: the peer never heard of the connection. `closing` also
// names the connection in the reader's exit report.
platform::async::Task<void> server_tcp_reader(TcpReadHalf read, uint32_t conn_no,
                                              ServerContextPtr ctx, ServerReaderKind kind,
                                              std::string protocol,
                                              platform::async::CancellationToken handed_over,
                                              std::shared_ptr<std::atomic<bool>> closing);

}  // namespace velmora_qor_webrtc::channel
