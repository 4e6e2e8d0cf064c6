// The dispatcher of control messages and the handlers of the small ones: Ping, Pong, SendEOF and
// ConnectionOpened; and the replies every handler may send, built in pooled buffers.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

// Each type goes to exactly one handler, and that handler's result is returned unchanged. A value
// outside the listed enumerators falls through to success.
Task<ChannelResult> process_control_message(Channel& channel, ControlMessage message_type,
                                            Bytes payload) {
    // Counting the connections costs a lock per shard: only when the record would be written.
    if (platform::log::level_enabled(platform::log::Level::Debug)) {
        VQ_DEBUG(kProtocolTarget,
                 "Processing control message - Channel stats ({}, message_type: {}, "
                 "active_connections: {}, connection_list: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, message_type,
                 channel.connections.size(), detail::connection_list(channel));
    }
    switch (message_type) {
        case ControlMessage::Ping:
            co_return co_await handle_ping(channel, std::move(payload));
        case ControlMessage::Pong:
            co_return co_await handle_pong(channel, std::move(payload));
        case ControlMessage::OpenConnection:
            co_return co_await handle_open_connection(channel, std::move(payload));
        case ControlMessage::CloseConnection:
            co_return co_await handle_close_connection(channel, std::move(payload));
        case ControlMessage::ConnectionOpened:
            co_return co_await handle_connection_opened(channel, std::move(payload));
        case ControlMessage::SendEOF:
            co_return co_await handle_send_eof(channel, std::move(payload));
        case ControlMessage::MetricsRequest:
            co_return co_await handle_metrics_request(channel, std::move(payload));
        case ControlMessage::MetricsResponse:
            co_return co_await handle_metrics_response(channel, std::move(payload));
        case ControlMessage::MetricsConfig:
            co_return co_await handle_metrics_config(channel, std::move(payload));
    }
    co_return ChannelResult{};
}

// Three outcomes. A payload under 4 bytes gets a Pong of four zero bytes. A nonzero unknown
// conn_no is logged and gets no reply. Otherwise the Pong echoes conn_no and any trailing timing
// bytes verbatim; for example, 00 00 00 05 plus 8 bytes comes back as the same 12 bytes.
Task<ChannelResult> handle_ping(Channel& channel, Bytes payload) {
    const bool verbose = is_verbose_logging();
    if (payload.size() < 4) {
        if (verbose) {
            VQ_DEBUG(kProtocolTarget, "Endpoint Received basic Ping request ({})",
                     ChannelIds{channel.channel_id, channel.conversation_id});
        }
        const uint8_t zeros[4] = {0, 0, 0, 0};
        co_return co_await channel.send_control_message(ControlMessage::Pong, zeros);
    }
    const uint32_t conn_no = detail::read_u32_be(payload.span());
    // conn_no 0 is answered even when no connection 0 is in the map.
    if (conn_no != 0 && !channel.connections.contains(conn_no)) {
        VQ_ERROR(kProtocolTarget, "Endpoint Connection {} not found for Ping ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
        co_return ChannelResult{};
    }
    platform::bytes::BytesMut reply = channel.buffer_pool.acquire();
    reply.put_u32_be(conn_no);
    reply.extend(payload.span().subspan(4));
    if (verbose) {
        if (payload.size() > 4) {
            VQ_DEBUG(kProtocolTarget, "Endpoint Received ACK request with timing data for {} ({})",
                     conn_no, ChannelIds{channel.channel_id, channel.conversation_id});
        } else {
            VQ_DEBUG(kProtocolTarget, "Endpoint Received ACK request for {} ({})", conn_no,
                     ChannelIds{channel.channel_id, channel.conversation_id});
        }
    }
    auto sent = co_await channel.send_control_message(ControlMessage::Pong, reply.span());
    // The buffer goes back to the pool only after a successful send. On failure it is released
    // with reply instead.
    if (sent) {
        channel.buffer_pool.return_buffer(std::move(reply));
    }
    co_return sent;
}

// Purely diagnostic: without verbose logging it returns at once. The unknown-connection check
// comes first, so a pong for 0 with no connection 0 in the map logs as unknown.
Task<ChannelResult> handle_pong(Channel& channel, Bytes payload) {
    if (!is_verbose_logging()) {
        co_return ChannelResult{};
    }
    if (payload.size() < 4) {
        VQ_DEBUG(kProtocolTarget, "Endpoint Received basic pong ({})",
                 ChannelIds{channel.channel_id, channel.conversation_id});
        co_return ChannelResult{};
    }
    const uint32_t conn_no = detail::read_u32_be(payload.span());
    if (!channel.connections.contains(conn_no)) {
        VQ_DEBUG(kProtocolTarget, "Endpoint Received pong for unknown connection {} ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    } else if (conn_no == 0) {
        VQ_DEBUG(kProtocolTarget, "Endpoint Received pong ({})",
                 ChannelIds{channel.channel_id, channel.conversation_id});
    } else {
        VQ_DEBUG(kProtocolTarget, "Endpoint Received ACK response for {} ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    co_return ChannelResult{};
}

// The only handler here that returns an error, and only for a payload under 4 bytes. An unknown
// connection is logged and counts as success.
Task<ChannelResult> handle_send_eof(Channel& channel, Bytes payload) {
    if (payload.size() < 4) {
        co_return tl::unexpected(std::string("SendEOF message too short"));
    }
    const uint32_t conn_no = detail::read_u32_be(payload.span());
    const std::optional<Conn> conn = channel.connections.get(conn_no);
    if (!conn) {
        VQ_ERROR(kProtocolTarget, "Endpoint Connection for EOF {} not found ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
        co_return ChannelResult{};
    }
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget,
                 "Endpoint Received EOF from remote for connection {}, signaling backend to "
                 "shutdown write side ({})",
                 conn_no, ChannelIds{channel.channel_id, channel.conversation_id});
    }
    // A refused EOF is taken to mean the connection is already closed. It is logged, and the
    // handler still succeeds.
    if (!conn->data_tx.send(BackendMessage::eof())) {
        if (verbose) {
            VQ_DEBUG(kProtocolTarget,
                     "Endpoint EOF signal failed, connection {} already closed ({})", conn_no,
                     ChannelIds{channel.channel_id, channel.conversation_id});
        }
    } else if (verbose) {
        VQ_DEBUG(kProtocolTarget,
                 "Endpoint Successfully sent EOF signal to backend for conn {} ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel

namespace velmora_qor_webrtc::channel::detail {

using platform::async::Task;

PythonHandlerState* python_state(Channel& channel) {
    // Null whenever protocol_state holds any other alternative.
    return std::get_if<PythonHandlerState>(&channel.protocol_state);
}

// The buffer returns to the pool whatever the send result, unlike in handle_ping.
Task<ChannelResult> send_connection_opened(Channel& channel, uint32_t conn_no) {
    platform::bytes::BytesMut payload = channel.buffer_pool.acquire();
    payload.put_u32_be(conn_no);
    auto sent =
        co_await channel.send_control_message(ControlMessage::ConnectionOpened, payload.span());
    channel.buffer_pool.return_buffer(std::move(payload));
    co_return sent;
}

// With text as nullopt the payload is the five-byte base form. Otherwise
// write_close_connection_payload trims the text.
Task<ChannelResult> send_close_connection(Channel& channel, uint32_t conn_no,
                                          CloseConnectionReason reason,
                                          std::optional<std::string_view> text) {
    platform::bytes::BytesMut payload = channel.buffer_pool.acquire();
    write_close_connection_payload(payload, conn_no, reason, text);
    auto sent =
        co_await channel.send_control_message(ControlMessage::CloseConnection, payload.span());
    channel.buffer_pool.return_buffer(std::move(payload));
    co_return sent;
}

// The numbers are sorted before the removal, and std::erase removes every copy of except. For
// example, keys {3, 1, 2} with except 2 give "[1, 3]", and an empty map gives "[]".
std::string connection_list(const Channel& channel, std::optional<uint32_t> except) {
    std::vector<uint32_t> numbers = channel.connections.keys();
    std::sort(numbers.begin(), numbers.end());
    if (except) {
        std::erase(numbers, *except);
    }
    return fmt::format("[{}]", fmt::join(numbers, ", "));
}

}  // namespace velmora_qor_webrtc::channel::detail
