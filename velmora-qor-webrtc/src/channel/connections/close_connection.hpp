#pragma once
// Ending one backend connection of a channel: the Guacamole disconnect (Guacd only), the end of
// stream, and the bounded shutdown of its tasks. It works on copies of the channel's shared
// handles, so several closes can run side by side as tasks of their own.
#include <cstdint>
#include <string>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/shared_state.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/models/conn.hpp"

namespace velmora_qor_webrtc::channel {

struct ConnectionCloseContext {
    ConcurrentMap<uint32_t, Conn> connections;
    ActiveProtocol active_protocol = ActiveProtocol::PortForward;
    std::string channel_id;
    std::string conversation_id;
};

// Returns when the connection is out of the map and its tasks have ended or been aborted.
platform::async::Task<void> close_connection(ConnectionCloseContext ctx, uint32_t conn_no);

// The 14 bytes of the instruction that asks guacd to end its session: 10.disconnect;
platform::bytes::Bytes guacamole_disconnect_bytes();

// The backend queue of a connection, copied out of the map without holding its lock; none when
// the connection is not there.
std::optional<platform::async::UnboundedSender<BackendMessage>> backend_queue_of(
    const ConcurrentMap<uint32_t, Conn>& connections, uint32_t conn_no);

}  // namespace velmora_qor_webrtc::channel
