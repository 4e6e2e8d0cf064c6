#pragma once
// The backend side of a channel's numbered connections on the connecting side: the TCP connect,
// the backend handshakes, the connection's tasks and the relay of backend bytes to the peer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/upload_accelerator.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_actor.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kConnectionsTarget = "velmora_qor_webrtc::channel::connections";

// The channel's one send actor, created by whoever needs it first.
EventDrivenSender ensure_event_sender(Channel& channel);

// Send failures that only mean the channel is going away; nobody logs them.
bool is_quiet_send_failure(const SendError& error);

// Hands one encoded frame to the send actor, cut into fragments when `fragmentation` is on and
// the frame is longer than 16384 bytes. True when a send failed.
platform::async::Task<bool> send_frame(EventDrivenSender sender, platform::bytes::Bytes frame,
                                       std::string label, std::string channel_id,
                                       std::string conversation_id, uint32_t conn_no,
                                       bool fragmentation);

// Connects the backend and sets the connection up (handshakes, tasks, connection map entry).
platform::async::Task<ChannelResult> open_backend_connection(Channel& channel,
                                                             asio::ip::tcp::endpoint address,
                                                             uint32_t conn_no,
                                                             ActiveProtocol protocol);

// The handshake with the backend where the protocol has one, then the connection's tasks, then
// its entry in the connection map. A failed handshake has already been reported to the peer.
platform::async::Task<ChannelResult> setup_outbound_task(Channel& channel, uint32_t conn_no,
                                                         asio::ip::tcp::socket stream,
                                                         ActiveProtocol protocol);

// Everything one connection's outbound task holds of its channel: copies of shared handles only,
// so the task never touches the Channel itself.
struct OutboundContext {
    std::string channel_id;
    std::string conversation_id;
    uint32_t conn_no = 0;
    bool server_mode = false;
    bool fragmentation = false;
    ActiveProtocol protocol = ActiveProtocol::PortForward;
    WebRtcDataChannel webrtc;
    BufferPool buffer_pool;
    EventDrivenSender sender;
    platform::async::CancellationToken cancel;
    // This connection's own closing flag: set once a close of the connection has begun, which
    // tells the task that the peer already knows the connection is ending.
    std::shared_ptr<std::atomic<bool>> conn_closing;
    ExitReportSender conn_closed_tx;
    std::shared_ptr<std::atomic<bool>> should_exit;
    platform::async::Notify shutdown_notify;
    AsyncShared<std::optional<CloseConnectionReason>> close_reason;
    AsyncShared<std::optional<std::string>> error_message;
    // Guacd only.
    std::optional<UploadAcceleratorHandle> upload;
    std::optional<platform::async::UnboundedSender<BackendMessage>> download_ack_tx;
    // What the backend handshake read past its own end: the first bytes of the session.
    std::string pending;
    // Guacd: the clock of the idle limit after the handshake.
    std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system();
};

// The context for a connection of `channel`, with the channel's send actor (created if needed).
OutboundContext outbound_context(Channel& channel, uint32_t conn_no, ActiveProtocol protocol,
                                 platform::async::CancellationToken cancel,
                                 std::shared_ptr<std::atomic<bool>> conn_closing);

// The backend-to-peer relay of one connection (the outbound task `to_webrtc`). Ends by itself or
// when its token is cancelled, always with an exit report on the connection-closed queue.
platform::async::Task<void> to_webrtc(OutboundContext ctx, TcpReadHalf backend);

// The CloseConnection payload of a connection as a control frame, ready for the data channel.
platform::bytes::Bytes close_connection_frame(const BufferPool& pool, uint32_t conn_no,
                                              CloseConnectionReason reason,
                                              std::optional<std::string_view> message);

// Tells the peer at once, past the send actor, that the backend handshake of `conn_no` failed,
// then gives the data channel up to 500 ms to drain. A failed send is only counted.
platform::async::Task<void> report_handshake_failure(WebRtcDataChannel webrtc, BufferPool pool,
                                                     std::string channel_id, uint32_t conn_no,
                                                     CloseConnectionReason reason, std::string text,
                                                     std::string send_failed_metric);

// Where the channel's connection tasks run.
RuntimeHandle connection_runtime(const Channel& channel);

}  // namespace velmora_qor_webrtc::channel
