// What a dropped channel leaves behind: its tasks are aborted at once, and a detached task tells
// the peer about every connection still open and shuts those connections down.
#include <algorithm>
#include <vector>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections/close_connection.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;

namespace {

// Copies of the shared handles: the clean-up runs after the record is gone.
struct DropCleanup {
    std::string channel_id;
    std::string conversation_id;
    WebRtcDataChannel webrtc;
    ConcurrentMap<uint32_t, Conn> connections;
    BufferPool buffer_pool;
    ActiveProtocol active_protocol;
    AsyncShared<std::optional<CloseConnectionReason>> close_reason;
};

Task<void> tell_peer_closed(const DropCleanup& in, uint32_t conn_no, CloseConnectionReason reason) {
    platform::bytes::BytesMut payload = in.buffer_pool.acquire();
    write_close_connection_payload(payload, conn_no, reason, std::nullopt);
    const Frame frame =
        new_control_frame(static_cast<uint16_t>(ControlMessage::CloseConnection), payload.span());
    in.buffer_pool.return_buffer(std::move(payload));
    // The peer may already be gone; nothing here depends on the message arriving.
    platform::bytes::Bytes message = encode_frame(frame, in.buffer_pool);
    (void)co_await in.webrtc.send(std::move(message));
}

Task<void> end_backend_stream(const DropCleanup& in, uint32_t conn_no) {
    auto tx = backend_queue_of(in.connections, conn_no);
    if (!tx) {
        co_return;
    }
    if (in.active_protocol == ActiveProtocol::Guacd) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Channel Drop: Sending Guacamole disconnect instruction ({}, conn_no: {})",
                 ChannelIds{in.channel_id, in.conversation_id}, conn_no);
        (void)tx->send(BackendMessage::data(guacamole_disconnect_bytes()));
        co_await platform::async::sleep(disconnect_to_eof_delay());
    }
    VQ_DEBUG(kChannelCoreTarget, "Channel Drop: Sending EOF for TCP shutdown ({}, conn_no: {})",
             ChannelIds{in.channel_id, in.conversation_id}, conn_no);
    (void)tx->send(BackendMessage::eof());
}

Task<void> channel_drop_cleanup(DropCleanup in) {
    // A channel dropped without a recorded reason did not end the way it was meant to, and the
    // peer is told so instead of being told that all went well.
    CloseConnectionReason reason = CloseConnectionReason::Error;
    {
        auto stored = co_await in.close_reason.lock();
        reason = stored->value_or(CloseConnectionReason::Error);
    }
    std::vector<uint32_t> numbers = in.connections.keys();
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t number : numbers) {
        if (number == 0) {
            continue;
        }
        co_await tell_peer_closed(in, number, reason);
        co_await end_backend_stream(in, number);
        if (auto record = in.connections.remove(number)) {
            co_await graceful_shutdown(*record, in.channel_id, number);
        }
    }
}

}  // namespace

Channel::~Channel() {
    close_state.should_exit->store(true);
    for (const TaskList* list : {&server.conn_tasks, &monitor_tasks, &other_tasks}) {
        for (auto& handle : list->take_all()) {
            handle.abort();
        }
    }
    if (server.task) {
        server.task->abort();
    }
    // Nothing here may wait: the last owner can drop the channel on any thread, a runtime
    // worker included.
    if (!runtime || runtime->is_shut_down()) {
        return;
    }
    runtime->spawn(
        channel_drop_cleanup(DropCleanup{channel_id, conversation_id, webrtc, connections,
                                         buffer_pool, active_protocol, close_state.reason}));
}

}  // namespace velmora_qor_webrtc::channel
