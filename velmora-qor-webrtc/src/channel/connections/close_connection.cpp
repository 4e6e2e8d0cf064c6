/*
 * Ends one backend connection of a channel and provides the Guacamole disconnect bytes and a way
 * to copy a connection's queue out of the map. close_connection copies the queue and cancel token
 * from the map entry. It hands the backend an end of stream, preceded for Guacd by a disconnect
 * and a delay, then cancels the token. It then removes the record and awaits graceful_shutdown on
 * it. If the number is not in the map, it returns without shutting anything down, so a second
 * close of the same number does nothing.
 */
#include "velmora-qor-webrtc/src/channel/connections/close_connection.hpp"

#include "platform/log/log.hpp"
#include "tessel-protocol/src/instruction.hpp"
#include "tessel-protocol/src/writers.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::CancellationToken;
using platform::async::Task;
using platform::async::UnboundedSender;

platform::bytes::Bytes guacamole_disconnect_bytes() {
    return tessel_protocol::instruction_to_bytes(
        tessel_protocol::OwnedInstruction{"disconnect", {}});
}

std::optional<UnboundedSender<BackendMessage>> backend_queue_of(
    const ConcurrentMap<uint32_t, Conn>& connections, uint32_t conn_no) {
    std::optional<UnboundedSender<BackendMessage>> tx;
    // The lambda runs only when the connection is present; otherwise tx stays empty.
    connections.update(conn_no, [&](Conn& conn) { tx.emplace(conn.data_tx); });
    return tx;
}

namespace {

// Guacd first learns that the session ends, so it can close the remote desktop cleanly; the end
// of stream then half-closes the socket towards it.
Task<void> hand_over_end_of_stream(const ConnectionCloseContext& ctx, uint32_t conn_no,
                                   UnboundedSender<BackendMessage> tx) {
    if (ctx.active_protocol == ActiveProtocol::Guacd) {
        VQ_DEBUG(
            kChannelCoreTarget,
            "close_single_connection: Sending Guacamole disconnect instruction ({}, conn_no: {})",
            ChannelIds{ctx.channel_id, ctx.conversation_id}, conn_no);
        (void)tx.send(BackendMessage::data(guacamole_disconnect_bytes()));
        // The sleep gives guacd time to act on the disconnect before the end of stream half-closes
        // the socket.
        const Duration delay = disconnect_to_eof_delay();
        VQ_DEBUG(
            kChannelCoreTarget,
            "close_single_connection: Waiting {} for guacd to process disconnect ({}, conn_no: {})",
            delay, ChannelIds{ctx.channel_id, ctx.conversation_id}, conn_no);
        co_await platform::async::sleep(delay);
    }
    VQ_DEBUG(kChannelCoreTarget,
             "close_single_connection: Sending EOF for TCP shutdown ({}, conn_no: {})",
             ChannelIds{ctx.channel_id, ctx.conversation_id}, conn_no);
    (void)tx.send(BackendMessage::eof());
}

}  // namespace

Task<void> close_connection(ConnectionCloseContext ctx, uint32_t conn_no) {
    std::optional<UnboundedSender<BackendMessage>> tx;
    std::optional<CancellationToken> token;
    ctx.connections.update(conn_no, [&](Conn& conn) {
        tx.emplace(conn.data_tx);
        token.emplace(conn.cancel_token);
    });
    if (tx) {
        // The copy of the queue's sending end must be gone before graceful_shutdown, which
        // closes the queue by dropping the record's own end.
        co_await hand_over_end_of_stream(ctx, conn_no, std::move(*tx));
        tx.reset();
        // The token is cancelled after the end of stream has been queued, so the EOF is already on
        // the queue before the tasks see cancellation.
        token->cancel();
    }
    // If another close removed the record meanwhile, this one returns here without a second
    // shutdown.
    std::optional<Conn> record = ctx.connections.remove(conn_no);
    if (!record) {
        co_return;
    }
    VQ_DEBUG(kChannelCoreTarget,
             "close_single_connection: Starting graceful_shutdown ({}, conn_no: {})",
             ChannelIds{ctx.channel_id, ctx.conversation_id}, conn_no);
    co_await graceful_shutdown(*record, ctx.channel_id, conn_no);
    // The record is dropped only after graceful_shutdown has finished with it.
    record.reset();
    VQ_DEBUG(kChannelCoreTarget,
             "close_single_connection: graceful_shutdown complete ({}, conn_no: {})",
             ChannelIds{ctx.channel_id, ctx.conversation_id}, conn_no);
}

}  // namespace velmora_qor_webrtc::channel
