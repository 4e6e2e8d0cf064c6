// How a channel ends its connections and tells the peer: the connection-close operation, the
// close of one tunnel connection or of the whole channel, the bookkeeping after a close, and the
// control messages that bypass the send actor.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/connections/close_connection.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::async::TaskHandle;

namespace {

// From this many buffered bytes on a control message is worth a note: it overtakes nothing, but
// it does not wait for the buffer either.
constexpr uint64_t kControlBufferNoteThreshold = 8192;

// What a contained failure of one close is logged with; its contents are not shown.
constexpr const char* kHiddenFailure = "<failure contents not shown>";

// Takes the vector by value and sorts it ascending, so logs and close order follow connection
// number; for example {7, 2, 5} becomes {2, 5, 7}.
std::vector<uint32_t> sorted_numbers(std::vector<uint32_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Renders {2, 5, 7} as "[2, 5, 7]"; an empty list gives "[]".
std::string bracketed(const std::vector<uint32_t>& numbers) {
    return fmt::format("[{}]", fmt::join(numbers, ", "));
}

// The runtime is chosen in this order: the channel's own runtime if it is set, then the runtime of
// the current thread, then the one from get_runtime().
RuntimeHandle runtime_for_closes(const RuntimeHandle& own) {
    if (own) {
        return own;
    }
    if (auto current = platform::async::Runtime::current()) {
        return current;
    }
    return get_runtime();
}

}  // namespace

// Encodes a control frame and sends it straight on the data channel, past the send actor. A
// buffered amount of 8192 bytes or more is only noted when verbose logging is on, and the send
// never waits for the buffer to drain. A failed send comes back as its error text.
Task<ChannelResult> Channel::send_control_message(ControlMessage type,
                                                  std::span<const uint8_t> payload) {
    const Frame frame = new_control_frame_pooled(static_cast<uint16_t>(type), payload, buffer_pool);
    platform::bytes::Bytes message = encode_frame(frame, buffer_pool);
    if (is_verbose_logging() && webrtc.buffered_amount() >= kControlBufferNoteThreshold) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Control message buffer full, but sending control message anyway ({})",
                 ChannelIds{channel_id, conversation_id});
    }
    auto sent = co_await webrtc.send(std::move(message));
    if (!sent) {
        co_return tl::unexpected(std::move(sent.error().text));
    }
    co_return ChannelResult{};
}

// The order matters: the payload is built first, then the connection is marked closing, then local
// cleanup runs, then the peer is told, and only then are the connection's tasks closed. The
// payload buffer goes back to the pool whether or not the send worked.
Task<void> Channel::close_backend(uint32_t conn_no, CloseConnectionReason reason,
                                  std::optional<std::string> message) {
    // The total is counted before conn_no is removed. For example, keys {1, 3, 4} with conn_no 3
    // give a total of 3 and remaining connections [1, 4].
    std::vector<uint32_t> others = sorted_numbers(connections.keys());
    const size_t total = others.size();
    std::erase(others, conn_no);
    VQ_DEBUG(kChannelCoreTarget,
             "Closing connection - Connection summary ({}, conn_no: {}, reason: {}, error_message: "
             "{}, total_connections: {}, remaining_connections: {})",
             ChannelIds{channel_id, conversation_id}, conn_no, reason,
             platform::text::optional_text_form(message), total, bracketed(others));

    platform::bytes::BytesMut payload = buffer_pool.acquire();
    std::optional<std::string_view> text;
    if (message) {
        text = *message;
    }
    write_close_connection_payload(payload, conn_no, reason, text);

    // update returns whether the entry exists, so "marked" is logged for any connection found in
    // the map, even one whose closing flag is null. Setting the flag before the close tells the
    // outbound task that the peer already knows.
    const bool marked = connections.update(conn_no, [](Conn& conn) {
        if (conn.closing) {
            conn.closing->store(true);
        }
    });
    if (marked) {
        VQ_DEBUG(kChannelCoreTarget, "Marked connection {} as CLOSING ({})", conn_no,
                 ChannelIds{channel_id, conversation_id});
    }

    co_await internal_handle_connection_close(conn_no, reason);

    auto sent = co_await send_control_message(ControlMessage::CloseConnection, payload.span());
    buffer_pool.return_buffer(std::move(payload));
    // A failed CloseConnection send is only logged; the tunnel close below still runs.
    if (!sent) {
        VQ_WARN(kChannelCoreTarget,
                "Failed to send CloseConnection control message, continuing with cleanup anyway "
                "({}, conn_no: {}, error: {})",
                ChannelIds{channel_id, conversation_id}, conn_no, sent.error());
    }

    co_await close_tunnel_channel(conn_no, reason);
}

Task<void> Channel::close_tunnel_channel(uint32_t conn_no, CloseConnectionReason reason) {
    const bool is_guacd = active_protocol == ActiveProtocol::Guacd;
    VQ_DEBUG(kChannelCoreTarget,
             "close_tunnel_channel: entry ({}, conn_no: {}, reason: {}, is_guacd: {})",
             ChannelIds{channel_id, conversation_id}, conn_no, reason, is_guacd);
    // Only a non-Guacd connection other than 0 closes alone. For example, PortForward conn 3
    // closes just 3, while Guacd conn 3, or conn 0 under any protocol, closes every connection and
    // then the channel.
    if (!is_guacd && conn_no != 0) {
        co_await close_single_connection(conn_no);
        co_return;
    }

    // The flag is set before the closes are spawned.
    close_state.closing_all->store(true);
    // Each close is a task of its own, so the disconnect delays and shutdown bounds are paid once
    // for the channel, and a failure inside one close cannot stop the others.
    const RuntimeHandle rt = runtime_for_closes(runtime);
    const ConnectionCloseContext ctx{connections, active_protocol, channel_id, conversation_id};
    std::vector<std::pair<uint32_t, TaskHandle<void>>> closes;
    // Connection 0 may be in the keys and be closed here too; the later close_single_connection(0)
    // then finds nothing in the map and returns.
    for (uint32_t number : sorted_numbers(connections.keys())) {
        closes.emplace_back(number, rt->spawn(close_connection(ctx, number)));
    }
    // The closes are joined in ascending order. A cancelled close is skipped silently, and any
    // other failure is logged without its contents.
    for (auto& [number, handle] : closes) {
        auto outcome = co_await handle.join();
        if (!outcome && !platform::async::is_cancellation(outcome.error())) {
            VQ_ERROR(kChannelCoreTarget,
                     "Panic during close_single_connection (conn_no: {}, {}): {}", number,
                     ChannelIds{channel_id, conversation_id}, kHiddenFailure);
        }
    }
    // Connection 0 is closed only after every other close has been joined.
    co_await close_single_connection(0);

    // The flag goes first, so a run loop woken by the notification sees it.
    close_state.should_exit->store(true);
    close_state.shutdown_notify.notify_waiters();
}

Task<void> Channel::close_single_connection(uint32_t conn_no) {
    ConnectionCloseContext ctx{connections, active_protocol, channel_id, conversation_id};
    co_await close_connection(std::move(ctx), conn_no);
}

Task<void> Channel::internal_handle_connection_close(uint32_t conn_no,
                                                     CloseConnectionReason reason) {
    VQ_DEBUG(kChannelCoreTarget, "internal_handle_connection_close ({})",
             ChannelIds{channel_id, conversation_id});

    // Conn 0, UpstreamClosed or Error count as critical. The server is stopped only in server mode
    // and only while its task is set.
    const bool critical = conn_no == 0 || reason == CloseConnectionReason::UpstreamClosed ||
                          reason == CloseConnectionReason::Error;
    if (server_mode && critical && server.task) {
        VQ_DEBUG(kChannelCoreTarget, "Stopping server due to critical connection closure ({})",
                 ChannelIds{channel_id, conversation_id});
        co_await stop_server();
    }

    if (active_protocol == ActiveProtocol::Guacd) {
        // The primary reference is cleared only when it names this connection; an empty reference
        // matches no number.
        auto primary = co_await guacd.primary_conn.lock();
        if (*primary == conn_no) {
            VQ_DEBUG(kChannelCoreTarget,
                     "Primary GuacD data connection closed, clearing reference ({})",
                     ChannelIds{channel_id, conversation_id});
            primary->reset();
        }
    }

    // Dropping what may be the handler's last sending end closes its queue, which stops it.
    if (handlers.senders.remove(conn_no)) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Removed handler sender for conn {} to signal handler shutdown ({})", conn_no,
                 ChannelIds{channel_id, conversation_id});
    }
}

// Unlike close_connection, this sends only the disconnect, with no delay and no end of stream.
// Each queue is copied out of the map before sending, so the map lock is not held during the send.
// Missing or closed queues are skipped, and send results are ignored.
void Channel::send_guacd_disconnect_immediate() {
    for (uint32_t number : sorted_numbers(connections.keys())) {
        auto tx = backend_queue_of(connections, number);
        if (!tx || tx->is_closed()) {
            continue;
        }
        VQ_DEBUG(kChannelCoreTarget,
                 "send_guacd_disconnect_immediate: Sending disconnect ({}, conn_no: {})",
                 ChannelIds{channel_id, conversation_id}, number);
        (void)tx->send(BackendMessage::data(guacamole_disconnect_bytes()));
    }
}

}  // namespace velmora_qor_webrtc::channel
