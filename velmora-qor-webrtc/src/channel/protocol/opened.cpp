// ConnectionOpened: the peer has opened a connection this side asked for. A listening channel
// releases the reply its local client has been waiting for; a Python-handled channel registers
// the connection and tells the Python handler.
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// Inserts conn_no; the set's new size, or none when it was there already.
std::optional<size_t> register_virtual(PythonHandlerState& state, uint32_t conn_no) {
    // mu guards active_connections, and both registering and unregistering take it.
    std::lock_guard lock(*state.mu);
    // The second member of insert's result is false when conn_no is already in the set. That case
    // is a duplicate and leaves the set unchanged.
    if (!state.active_connections->insert(conn_no).second) {
        return std::nullopt;
    }
    // The size is read under the same lock, so it counts this insertion. For example, the first
    // connection gives 1.
    return state.active_connections->size();
}

void unregister_virtual(PythonHandlerState& state, uint32_t conn_no) {
    std::lock_guard lock(*state.mu);
    state.active_connections->erase(conn_no);
}

Task<ChannelResult> python_connection_opened(Channel& channel, PythonHandlerState& state,
                                             uint32_t conn_no) {
    VQ_DEBUG(kProtocolTarget,
             "Channel({}): PythonHandler received ConnectionOpened for conn_no {} "
             "(conversation_id: {})",
             channel.channel_id, conn_no, channel.conversation_id);
    const std::optional<size_t> total = register_virtual(state, conn_no);
    // A repeated ConnectionOpened for a registered number is answered with success and does not
    // tell Python a second time.
    if (!total) {
        VQ_WARN(kProtocolTarget,
                "Channel({}): PythonHandler conn_no {} already registered, ignoring duplicate "
                "ConnectionOpened (conversation_id: {})",
                channel.channel_id, conn_no, channel.conversation_id);
        co_return ChannelResult{};
    }
    VQ_DEBUG(kProtocolTarget,
             "Channel({}): PythonHandler registered virtual connection {} (total active: {}, "
             "conversation_id: {})",
             channel.channel_id, conn_no, *total, channel.conversation_id);
    // The number stays registered on this error path.
    if (!channel.handlers.python_tx) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): PythonHandler mode but python_handler_tx is None (conversation_id: "
                 "{})",
                 channel.channel_id, channel.conversation_id);
        co_return tl::unexpected(std::string("PythonHandler mode missing python_handler_tx"));
    }
    // The connection is registered before Python is told, so the set already holds conn_no while
    // the message is in flight.
    const bool told = co_await detail::tell_python_connection_opened(channel, conn_no);
    if (!told) {
        VQ_WARN(kProtocolTarget,
                "Channel({}): Failed to send ConnectionOpened to Python handler for conn_no {} "
                "(conversation_id: {})",
                channel.channel_id, conn_no, channel.conversation_id);
        // The registration is undone when Python cannot be told, so a later ConnectionOpened for
        // the same number can register it again.
        unregister_virtual(state, conn_no);
        co_return tl::unexpected(std::string("Python handler channel closed"));
    }
    co_return ChannelResult{};
}

// A tunnel protocol may have held back its success reply to the local client until the peer
// confirmed the connection. It is queued here as ordinary backend data on the connection's
// data_tx. A failed queue is only logged.
void queue_deferred_reply(Channel& channel, const Conn& conn, uint32_t conn_no, bool verbose) {
    if (!channel.tunnel_protocol) {
        return;
    }
    std::optional<Bytes> reply = channel.tunnel_protocol->success_reply();
    // Protocols that return no success reply send nothing here.
    if (!reply) {
        return;
    }
    const std::string_view name = channel.tunnel_protocol->name();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget,
                 "{} Connection opened, sending deferred response ({}, conn_no: {})", name,
                 ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
    }
    if (!conn.data_tx.send(BackendMessage::data(std::move(*reply)))) {
        VQ_ERROR(kProtocolTarget, "Endpoint Failed to queue {} deferred response: {} ({})", name,
                 "channel closed", ChannelIds{channel.channel_id, channel.conversation_id});
    } else if (verbose) {
        VQ_DEBUG(kProtocolTarget, "Endpoint {} deferred response queued for connection {} ({})",
                 name, conn_no, ChannelIds{channel.channel_id, channel.conversation_id});
    }
}

ChannelResult listening_connection_opened(Channel& channel, uint32_t conn_no) {
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget, "Endpoint Starting reader for connection {} ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    // An unknown number is logged and answered with success, so a stray ConnectionOpened does not
    // fail the channel.
    const std::optional<Conn> conn = channel.connections.get(conn_no);
    if (!conn) {
        VQ_ERROR(kProtocolTarget, "Endpoint Connection {} not found for ConnectionOpened ({})",
                 conn_no, ChannelIds{channel.channel_id, channel.conversation_id});
        return {};
    }
    // The held-back reply is queued before the to_webrtc check, so it is queued even when that
    // task has already finished.
    queue_deferred_reply(channel, *conn, conn_no, verbose);
    // A missing or finished to_webrtc task only draws a warning. The opening is still reported as
    // ready.
    if (!conn->to_webrtc || conn->to_webrtc->is_finished()) {
        VQ_WARN(kProtocolTarget,
                "In ConnectionOpened, to_webrtc task was already finished. This is unexpected. "
                "({}, conn_no: {})",
                ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
    }
    VQ_DEBUG(kProtocolTarget, "Connection fully opened and ready. ({}, conn_no: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
    return {};
}

}  // namespace

// The result reports only whether the message was accepted by python_tx. python_tx must be set,
// which both callers check first.
Task<bool> detail::tell_python_connection_opened(Channel& channel, uint32_t conn_no) {
    PythonHandlerMessage message;
    message.kind = PythonHandlerMessage::Kind::ConnectionOpened;
    message.conn_no = conn_no;
    auto sent = co_await channel.handlers.python_tx->send(std::move(message));
    co_return sent.has_value();
}

Task<ChannelResult> handle_connection_opened(Channel& channel, Bytes payload) {
    if (payload.size() < 4) {
        co_return tl::unexpected(std::string("ConnectionOpened message too short"));
    }
    const uint32_t conn_no = detail::read_u32_be(payload.span());
    // A Python-handled channel without Python handler state falls through to the listening and
    // client-mode handling below.
    if (channel.active_protocol == ActiveProtocol::PythonHandler) {
        if (PythonHandlerState* state = detail::python_state(channel)) {
            co_return co_await python_connection_opened(channel, *state, conn_no);
        }
    }
    if (channel.server_mode) {
        co_return listening_connection_opened(channel, conn_no);
    }
    // On a client-side channel that is not Python-handled, ConnectionOpened needs no action and is
    // ignored with success.
    if (is_verbose_logging()) {
        VQ_DEBUG(kProtocolTarget,
                 "Endpoint Received ConnectionOpened in client mode (ignoring) ({})",
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
