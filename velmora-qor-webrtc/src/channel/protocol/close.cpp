// CloseConnection from the peer: one connection ends, or the whole channel does. The close-reason
// slot is only tried, never waited for, and an error-class reason already there outranks any
// ordinary one.
#include "platform/bytes/big_endian.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// A close with a message and an error-class reason is logged at error level even without verbose
// logging. Every other received close is logged only in verbose mode.
void log_received_close(const Channel& channel, const ReceivedClose& close) {
    if (close.message) {
        if (is_error_class(close.reason)) {
            VQ_ERROR(kProtocolTarget, "Connection {} closed with error: {} (reason: {}, {})",
                     close.conn_no, *close.message, close.reason,
                     ChannelIds{channel.channel_id, channel.conversation_id});
        } else if (is_verbose_logging()) {
            VQ_DEBUG(kProtocolTarget, "Connection {} closed: {} (reason: {}, {})", close.conn_no,
                     *close.message, close.reason,
                     ChannelIds{channel.channel_id, channel.conversation_id});
        }
    } else if (is_verbose_logging()) {
        VQ_DEBUG(kProtocolTarget, "Endpoint Closing connection {} (reason: {}) ({})", close.conn_no,
                 close.reason, ChannelIds{channel.channel_id, channel.conversation_id});
    }
}

// The Python handler is told about the close before conn_no leaves the shared active set. If that
// send fails, it only warns and the bookkeeping still runs. conn_no 0 also closes the whole
// channel.
Task<ChannelResult> python_close(Channel& channel, PythonHandlerState& state,
                                 const ReceivedClose& close) {
    if (channel.handlers.python_tx) {
        PythonHandlerMessage message;
        message.kind = PythonHandlerMessage::Kind::ConnectionClosed;
        message.conn_no = close.conn_no;
        message.reason = close.reason;
        auto sent = co_await channel.handlers.python_tx->send(std::move(message));
        if (!sent) {
            VQ_WARN(kProtocolTarget,
                    "Channel({}): Failed to send ConnectionClosed to Python handler for conn_no {} "
                    "(conversation_id: {})",
                    channel.channel_id, close.conn_no, channel.conversation_id);
        }
    }
    // Stays empty when conn_no was not in the set, so the logs below tell a real removal apart
    // from a close of a connection never recorded as active.
    std::optional<size_t> remaining;
    {
        std::lock_guard lock(*state.mu);
        if (state.active_connections->erase(close.conn_no) != 0) {
            remaining = state.active_connections->size();
        }
    }
    if (remaining) {
        VQ_DEBUG(kProtocolTarget,
                 "Channel({}): PythonHandler removed virtual connection {} (remaining: {}, "
                 "conversation_id: {})",
                 channel.channel_id, close.conn_no, *remaining, channel.conversation_id);
    } else {
        VQ_DEBUG(kProtocolTarget,
                 "Channel({}): PythonHandler conn_no {} was not in active_connections (may have "
                 "been unconfirmed) (conversation_id: {})",
                 channel.channel_id, close.conn_no, channel.conversation_id);
    }
    if (close.conn_no == 0) {
        channel.close_state.closing_all->store(true);
        channel.close_state.should_exit->store(true);
        // Here the incoming reason is written as it is, without close_reason_after. If the slot is
        // held elsewhere at this moment, no reason is recorded.
        if (auto slot = channel.close_state.reason.try_lock()) {
            **slot = close.reason;
        }
    }
    co_return ChannelResult{};
}

Task<void> close_whole_channel(Channel& channel, const ReceivedClose& close) {
    // Both flags are set before the reason slot is tried, so they hold even when try_lock fails.
    channel.close_state.closing_all->store(true);
    channel.close_state.should_exit->store(true);
    // guacd's own end of session is an ordinary end unless it came with an explanation.
    const CloseConnectionReason effective =
        close.reason == CloseConnectionReason::GuacdError && !close.message
            ? CloseConnectionReason::Normal
            : close.reason;
    // Worked cases: stored ProtocolError and incoming Normal keeps ProtocolError. Stored Normal
    // and incoming ProxyError gives ProxyError. An empty slot takes the incoming reason.
    if (auto slot = channel.close_state.reason.try_lock()) {
        **slot = close_reason_after(**slot, effective);
    }
    if (channel.active_protocol == ActiveProtocol::Guacd) {
        // The tunnel close receives the reason as received, not the effective one, so a bare
        // GuacdError still reaches it as GuacdError.
        co_await channel.close_tunnel_channel(0, close.reason);
    }
}

}  // namespace

bool is_error_class(CloseConnectionReason reason) {
    return is_critical(reason);
}

CloseConnectionReason close_reason_after(std::optional<CloseConnectionReason> stored,
                                         CloseConnectionReason incoming) {
    // Only a stored error-class reason resists replacement, and only against an ordinary one. When
    // both are error-class, the later one wins.
    if (stored && is_error_class(*stored) && !is_error_class(incoming)) {
        return *stored;
    }
    return incoming;
}

// The steps run in order: parse, log, send the guacd disconnect, then route. Python channels are
// handled entirely by python_close. Other channels close one connection or the whole channel
// depending on conn_no. Every path returns success.
Task<ChannelResult> handle_close_connection(Channel& channel, Bytes payload) {
    const ReceivedClose close = parse_close_connection(payload.span());
    // A payload under 4 bytes reads as conn_no 0, so it closes the whole channel, and this warning
    // is its only trace.
    if (close.too_short) {
        VQ_WARN(kProtocolTarget,
                "Channel({}): CloseConnection payload shorter than {} bytes (got {}), treating as "
                "conn_no=0, reason=Normal (conversation_id: {})",
                channel.channel_id, 4, payload.size(), channel.conversation_id);
    }
    log_received_close(channel, close);
    if (channel.active_protocol == ActiveProtocol::Guacd) {
        // Sent for any conn_no, before any connection or channel bookkeeping.
        channel.send_guacd_disconnect_immediate();
    }
    if (channel.active_protocol == ActiveProtocol::PythonHandler) {
        // A PythonHandler channel whose protocol_state lacks the Python state falls through to the
        // generic path below.
        if (PythonHandlerState* state = detail::python_state(channel)) {
            co_return co_await python_close(channel, *state, close);
        }
    }
    if (close.conn_no != 0) {
        co_await close_connection_no_message(channel, close.conn_no, close.reason);
    } else {
        co_await close_whole_channel(channel, close);
    }
    co_return ChannelResult{};
}

Task<void> close_connection_no_message(Channel& channel, uint32_t conn_no,
                                       CloseConnectionReason reason) {
    VQ_DEBUG(kChannelCoreTarget,
             "Closing connection (no message) - Connection summary ({}, conn_no: {}, reason: {}, "
             "total_connections: {}, remaining_connections: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, conn_no, reason,
             channel.connections.size(), detail::connection_list(channel, conn_no));
    // A conn_no missing from the map only skips this mark. The internal close and the tunnel close
    // below still run, in that order.
    const bool marked = channel.connections.update(conn_no, [](Conn& conn) {
        if (conn.closing) {
            conn.closing->store(true);
        }
    });
    if (marked) {
        VQ_DEBUG(kChannelCoreTarget, "Marked connection {} as CLOSING (no message) ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    co_await channel.internal_handle_connection_close(conn_no, reason);
    co_await channel.close_tunnel_channel(conn_no, reason);
}

}  // namespace velmora_qor_webrtc::channel
