// Python's operations on a conversation's channel. The frames go straight onto the channel's
// data channel: the local Channel is only ever stopped as a whole, through its shutdown notifier.
#include "velmora-qor-webrtc/src/tube/connection_operations.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;
using platform::async::Task;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;

namespace {

// Gives the peer time to take the CloseConnection before the local channel stops.
constexpr Duration kConnectionOpsCloseSettle = Duration::from_millis(100);

// conn_no, then the reason as one byte.
BytesMut connection_ops_close_data(const BufferPool& pool, uint32_t conn_no,
                                   CloseConnectionReason reason) {
    // Four bytes of conn_no in big-endian order, then the reason's code cast to one byte. Conn 3
    // with code c gives 00 00 00 03 followed by c.
    BytesMut data = pool.acquire();
    data.put_u32_be(conn_no);
    data.put_u8(static_cast<uint8_t>(to_code(reason)));
    return data;
}

Bytes connection_ops_control_wire(const BufferPool& pool, ControlMessage type,
                                  const BytesMut& data) {
    // Wraps the data as a control message of the given type and encodes it into wire bytes using
    // the pool.
    const Frame frame = new_control_frame_pooled(static_cast<uint16_t>(type), data.span(), pool);
    return encode_frame(frame, pool);
}

// One control frame on the data channel; the error names the message: "Failed to send
// OpenConnection frame: {}".
Task<tl::expected<void, std::string>> connection_ops_send(WebRtcDataChannel data_channel,
                                                          const BufferPool& pool,
                                                          ControlMessage type,
                                                          const BytesMut& data) {
    // A failed send becomes a string that names the message type, and nothing is retried.
    auto sending = data_channel.send(connection_ops_control_wire(pool, type, data));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return tl::make_unexpected(
            fmt::format("Failed to send {} frame: {}", to_string(type), sent.error().text));
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace

// An absent code gives when_absent. close_connection_in passes Unknown for this and
// close_handler_connection_in passes Normal.
CloseConnectionReason close_reason_from_python(std::optional<uint16_t> code,
                                               CloseConnectionReason when_absent) {
    return code ? close_reason_from_code(*code) : when_absent;
}

// The exact name wins. Otherwise the fallback name stands for "control". With only "control"
// registered and fallback "abc", "abc" resolves to "control" while "xyz" resolves to nothing.
std::optional<std::string> resolve_channel_name(
    const std::map<std::string, WebRtcDataChannel>& data_channels, const std::string& name,
    const std::string& fallback_name) {
    if (data_channels.count(name) != 0) {
        return name;
    }
    if (name == fallback_name && data_channels.count("control") != 0) {
        return std::string("control");
    }
    return std::nullopt;
}

Task<void> Tube::close_channel(std::string channel_name, CloseConnectionReason reason) {
    // Keeps the tube alive across the awaits below, even if the caller lets go of it.
    auto self = shared_from_this();
    const std::string_view conv = conversation_text();
    {
        // The reason is stored first, so a channel woken by its notifier below reads it. A channel
        // without a reason cell is left unchanged.
        auto map = co_await channel_close_reasons.lock.read();
        auto it = channel_close_reasons.value.find(channel_name);
        if (it != channel_close_reasons.value.end()) {
            CloseReasonCell cell = it->second;
            auto stored = co_await cell.lock();
            *stored = reason;
            VQ_DEBUG(kTubeTarget,
                     "Tube {}: Set channel_close_reason to {} before sending CloseConnection "
                     "(conversation_id: {}, channel: {})",
                     id, reason, conv, channel_name);
        }
    }
    {
        // Held across the send and the settle, so the data channel stays in the map meanwhile.
        auto map = co_await data_channels.lock.read();
        auto it = data_channels.value.find(channel_name);
        if (it != data_channels.value.end()) {
            const WebRtcDataChannel data_channel = it->second;
            // A CloseConnection on the control connection number, carrying the same reason as the
            // stored one.
            const BufferPool pool = BufferPool::create();
            BytesMut data = connection_ops_close_data(pool, kControlConnNo, reason);
            Bytes wire = connection_ops_control_wire(pool, ControlMessage::CloseConnection, data);
            // The channel stops below whether or not the peer heard of it.
            auto sending = data_channel.send(std::move(wire));
            (void)co_await std::move(sending);
            // Slept while the map's read lock is still held, so no writer can empty the map during
            // the settle.
            co_await platform::async::sleep(kConnectionOpsCloseSettle);
        }
    }
    {
        // extract removes the notifier, so a second close_channel for the same name finds none and
        // only warns.
        auto map = co_await channel_shutdown_notifiers.lock.write();
        auto node = channel_shutdown_notifiers.value.extract(channel_name);
        if (node) {
            VQ_INFO(
                kTubeTarget,
                "Tube {}: Signaling channel '{}' to close with {} reason. (conversation_id: {})",
                id, channel_name, reason, conv);
            // The notifier is woken after leaving the map, but the write lock is still held.
            node.mapped().notify_one();
        } else {
            VQ_WARN(kTubeTarget,
                    "Tube {}: No shutdown notifier found for channel '{}' during close_channel. "
                    "Channel may be already closed or was never created. Treating as idempotent "
                    "operation. (conversation_id: {})",
                    id, channel_name, conv);
        }
    }
}

// Looks up by exact name, then by the conversation id, or by the tube id when there is none, as
// the fallback for "control". Returns nullopt when neither matches.
Task<std::optional<WebRtcDataChannel>> Tube::get_data_channel(std::string name) const {
    auto self = shared_from_this();
    auto map = co_await data_channels.lock.read();
    const std::string fallback = conversation_id.value_or(id);
    const std::optional<std::string> resolved =
        resolve_channel_name(data_channels.value, name, fallback);
    if (!resolved) {
        co_return std::nullopt;
    }
    co_return data_channels.value.at(*resolved);
}

Task<tl::expected<void, std::string>> Tube::open_handler_connection(
    std::string conversation_id_arg, uint32_t conn_no,
    std::optional<std::vector<uint8_t>> connect_as_payload) {
    auto self = shared_from_this();
    auto looking = get_data_channel(conversation_id_arg);
    const std::optional<WebRtcDataChannel> data_channel = co_await std::move(looking);
    if (!data_channel) {
        co_return tl::make_unexpected(fmt::format("Channel not found: {}", conversation_id_arg));
    }
    const BufferPool pool = BufferPool::create();
    BytesMut data = pool.acquire();
    // The payload is conn_no in big-endian order, followed by the ConnectAs bytes unchanged when
    // they are given.
    data.put_u32_be(conn_no);
    if (connect_as_payload) {
        data.extend(std::span<const uint8_t>(*connect_as_payload));
        VQ_DEBUG(kTubeTarget,
                 "Sending OpenConnection for conn_no {} with ConnectAs payload ({} bytes) on "
                 "channel {} (tube_id: {}, conversation_id: {})",
                 conn_no, connect_as_payload->size(), conversation_id_arg, id, conversation_text());
    } else {
        VQ_DEBUG(kTubeTarget,
                 "Sending OpenConnection for conn_no {} (no payload) on channel {} (tube_id: {}, "
                 "conversation_id: {})",
                 conn_no, conversation_id_arg, id, conversation_text());
    }
    auto sending = connection_ops_send(*data_channel, pool, ControlMessage::OpenConnection, data);
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return tl::make_unexpected(std::move(sent.error()));
    }
    // Returned to the pool only after a successful send.
    pool.return_buffer(std::move(data));
    co_return tl::expected<void, std::string>{};
}

Task<tl::expected<void, std::string>> Tube::close_handler_connection(
    std::string conversation_id_arg, uint32_t conn_no, CloseConnectionReason reason) {
    auto self = shared_from_this();
    auto looking = get_data_channel(conversation_id_arg);
    const std::optional<WebRtcDataChannel> data_channel = co_await std::move(looking);
    if (!data_channel) {
        co_return tl::make_unexpected(fmt::format("Channel not found: {}", conversation_id_arg));
    }
    const BufferPool pool = BufferPool::create();
    // Uses the same conn_no-plus-one-byte layout as close_channel, but for the given connection
    // rather than the control connection number.
    BytesMut data = connection_ops_close_data(pool, conn_no, reason);
    auto sending = connection_ops_send(*data_channel, pool, ControlMessage::CloseConnection, data);
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return tl::make_unexpected(std::move(sent.error()));
    }
    VQ_DEBUG(kTubeTarget,
             "Sent CloseConnection for conn_no {} with reason {} on channel {} (tube_id: {}, "
             "conversation_id: {})",
             conn_no, reason, conversation_id_arg, id, conversation_text());
    co_return tl::expected<void, std::string>{};
}

Task<tl::expected<void, std::string>> close_connection_in(ConversationTubeLookup lookup,
                                                          std::string connection_id,
                                                          std::optional<uint16_t> reason) {
    // A missing tube is the only error. close_channel reports nothing back, so a missing channel
    // or notifier still returns success.
    TubePtr tube = lookup(connection_id);
    if (!tube) {
        co_return tl::make_unexpected(fmt::format("{}No tube found for connection ID: {}",
                                                  kNativeLayerPrefix, connection_id));
    }
    // The connection id is used both to find the tube and as the channel name to close.
    auto closing = tube->close_channel(
        connection_id, close_reason_from_python(reason, CloseConnectionReason::Unknown));
    co_await std::move(closing);
    co_return tl::expected<void, std::string>{};
}

Task<tl::expected<void, std::string>> open_handler_connection_in(
    ConversationTubeLookup lookup, std::string conversation_id, uint32_t conn_no,
    std::optional<std::vector<uint8_t>> connect_as_payload) {
    TubePtr tube = lookup(conversation_id);
    if (!tube) {
        co_return tl::make_unexpected(
            fmt::format("No tube found for conversation ID: {}", conversation_id));
    }
    // The conversation id both picks the tube and names the channel, falling back to "control"
    // inside get_data_channel.
    auto opening =
        tube->open_handler_connection(conversation_id, conn_no, std::move(connect_as_payload));
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return tl::make_unexpected(
            fmt::format("Failed to open handler connection: {}", opened.error()));
    }
    co_return tl::expected<void, std::string>{};
}

Task<tl::expected<void, std::string>> close_handler_connection_in(ConversationTubeLookup lookup,
                                                                  std::string conversation_id,
                                                                  uint32_t conn_no,
                                                                  std::optional<uint16_t> reason) {
    TubePtr tube = lookup(conversation_id);
    if (!tube) {
        co_return tl::make_unexpected(
            fmt::format("No tube found for conversation ID: {}", conversation_id));
    }
    // An absent reason becomes Normal here, whereas close_connection_in uses Unknown.
    auto closing = tube->close_handler_connection(
        conversation_id, conn_no, close_reason_from_python(reason, CloseConnectionReason::Normal));
    auto closed = co_await std::move(closing);
    if (!closed) {
        co_return tl::make_unexpected(
            fmt::format("Failed to close handler connection: {}", closed.error()));
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace velmora_qor_webrtc
