#pragma once
// The backend side of a channel's numbered connections on the connecting side: the TCP connect,
// the backend handshakes, the connection's tasks and the relay of backend bytes to the peer.
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kConnectionsTarget = "velmora_qor_webrtc::channel::connections";

// The channel's one send actor, created by whoever needs it first.
EventDrivenSender ensure_event_sender(Channel& channel);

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

}  // namespace velmora_qor_webrtc::channel
