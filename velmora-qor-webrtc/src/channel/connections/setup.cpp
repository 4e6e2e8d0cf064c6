// Setting up a connected backend: its handshake, bounded by the channel's handshake time limit and
// reported to the peer when it fails, then the connection's tasks and its connection-map entry.
// Also the CloseConnection frame the connection code sends when a connection cannot go on.
#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "tessel-guacd/src/client.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/connections/db_proxy.hpp"
#include "velmora-qor-webrtc/src/channel/connections/guacd_relay.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::async::UnboundedSender;
using platform::bytes::Bytes;

// Runs the backend handshake for a new connection and, once it succeeds, starts the connection's
// tasks and adds it to the channel's connection map. Guacd and DatabaseProxy connections each get
// a handshake bounded by the channel's guacd_handshake time limit; any other protocol has none. On
// a timeout or failure the peer gets a CloseConnection frame and the caller gets the error text.
// Guacd failures also raise the channel's should_exit flag; DatabaseProxy failures do not. Bytes
// the handshake read past its own end reach the outbound task as its first data.
Bytes close_connection_frame(const BufferPool& pool, uint32_t conn_no, CloseConnectionReason reason,
                             std::optional<std::string_view> message) {
    auto payload = pool.acquire();
    write_close_connection_payload(payload, conn_no, reason, message);
    const Frame frame = new_control_frame_pooled(
        static_cast<uint16_t>(ControlMessage::CloseConnection), payload.span(), pool);
    pool.return_buffer(std::move(payload));
    return encode_frame(frame, pool);
}

// Sends the report in two steps: the send, then a wait of up to 500 ms for the buffer to drain.
// The frame's length and send time are recorded on success, and the caller-named error metric on
// failure.
Task<void> report_handshake_failure(WebRtcDataChannel webrtc, BufferPool pool,
                                    std::string channel_id, uint32_t conn_no,
                                    CloseConnectionReason reason, std::string text,
                                    std::string send_failed_metric) {
    Bytes frame = close_connection_frame(pool, conn_no, reason, text);
    const size_t len = frame.size();
    // The clock starts just before the send, so the recorded duration covers only the send.
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await webrtc.send(std::move(frame));
    if (!sent) {
        metrics::METRICS_COLLECTOR().record_error(channel_id, send_failed_metric);
    } else {
        metrics::METRICS_COLLECTOR().record_message_sent(
            channel_id, len, platform::async::Duration(std::chrono::steady_clock::now() - started));
    }
    co_await webrtc.wait_for_buffer_drain(std::chrono::milliseconds(500));
}

namespace {

// Each text is logged, sent to the peer as the close message and returned as the error.
constexpr const char* kGuacdTimedOut = "Guacd handshake timed out";
constexpr const char* kDbProxyTimedOut = "DatabaseProxy handshake timed out";

// The handshake's view of the channel's parameter map is a copy; what it writes back (the user
// name edits) reaches the channel's map once it succeeded.
Task<tl::expected<std::string, std::string>> guacd_handshake(Channel& channel, uint32_t conn_no,
                                                             asio::ip::tcp::socket& socket) {
    // The copy is filled under the channel map's lock, and the lock is released when the block
    // ends, so the map is not held for the whole handshake.
    auto params = std::make_shared<tessel_guacd::GuacdParams>();
    {
        auto shared = co_await channel.guacd.params.lock();
        params->values.insert(shared->begin(), shared->end());
    }
    // An empty result means the time limit passed; otherwise it holds the handshake's own success
    // or error.
    auto done = co_await platform::async::timeout(
        channel.timeouts.guacd_handshake,
        tessel_guacd::perform_guacd_handshake(socket, params, channel.channel_id,
                                              channel.conversation_id, conn_no));
    if (!done) {
        VQ_ERROR(kConnectionsTarget, "Channel({}): {} for conn_no {} (conversation_id: {})",
                 channel.channel_id, kGuacdTimedOut, conn_no, channel.conversation_id);
        co_await report_handshake_failure(channel.webrtc, channel.buffer_pool, channel.channel_id,
                                          conn_no, CloseConnectionReason::GuacdError,
                                          kGuacdTimedOut, "handshake_timeout_send_failed");
        // Only guacd failures raise the channel-wide exit flag; the DatabaseProxy path below
        // leaves it unset.
        channel.close_state.should_exit->store(true);
        co_return tl::make_unexpected(std::string(kGuacdTimedOut));
    }
    if (!*done) {
        const std::string text = done->error().display();
        VQ_ERROR(kConnectionsTarget,
                 "Channel({}): Guacd handshake failed for conn_no {} (conversation_id: {}): {}",
                 channel.channel_id, conn_no, channel.conversation_id, text);
        co_await report_handshake_failure(channel.webrtc, channel.buffer_pool, channel.channel_id,
                                          conn_no, CloseConnectionReason::GuacdError, text,
                                          "handshake_error_send_failed");
        channel.close_state.should_exit->store(true);
        co_return tl::make_unexpected(text);
    }
    {
        // Each key in the copy overwrites the channel map's entry. A key present in the map but
        // missing from the copy keeps its old value.
        auto shared = co_await channel.guacd.params.lock();
        for (auto& [key, value] : params->values) {
            (*shared)[key] = value;
        }
    }
    if (verbose_enabled(platform::log::Level::Debug)) {
        VQ_DEBUG(kConnectionsTarget,
                 "Channel({}): Guacd handshake successful for conn_no {} (conversation_id: {})",
                 channel.channel_id, conn_no, channel.conversation_id);
    }
    // The bytes the handshake read beyond its last instruction become the outbound task's first
    // data.
    co_return std::move((*done)->pending);
}

Task<tl::expected<std::string, std::string>> db_proxy_handshake(Channel& channel, uint32_t conn_no,
                                                                asio::ip::tcp::socket& socket) {
    // The default "auto" is used when the database parameters have no "protocol" entry.
    std::string db_type = "auto";
    {
        auto params = co_await channel.database.params.lock();
        if (auto it = params->find("protocol"); it != params->end()) {
            db_type = it->second;
        }
    }
    // This handshake shares the guacd time limit and is given the channel's parameter map itself,
    // not a copy.
    auto done = co_await platform::async::timeout(
        channel.timeouts.guacd_handshake,
        perform_database_proxy_handshake(socket, channel.channel_id, channel.conversation_id,
                                         conn_no, db_type, channel.database.params,
                                         channel.buffer_pool));
    if (!done) {
        VQ_ERROR(kConnectionsTarget, "Channel({}): {} for conn_no {} (conversation_id: {})",
                 channel.channel_id, kDbProxyTimedOut, conn_no, channel.conversation_id);
        co_await report_handshake_failure(channel.webrtc, channel.buffer_pool, channel.channel_id,
                                          conn_no, CloseConnectionReason::ProxyError,
                                          kDbProxyTimedOut,
                                          "db_proxy_handshake_timeout_send_failed");
        // The channel's exit flag is left unset here, so a DatabaseProxy failure ends only this
        // connection's setup.
        co_return tl::make_unexpected(std::string(kDbProxyTimedOut));
    }
    if (!*done) {
        const std::string text = done->error();
        VQ_ERROR(kConnectionsTarget,
                 "Channel({}): DatabaseProxy handshake failed for conn_no {}: {} (conversation_id: "
                 "{})",
                 channel.channel_id, conn_no, text, channel.conversation_id);
        co_await report_handshake_failure(channel.webrtc, channel.buffer_pool, channel.channel_id,
                                          conn_no, CloseConnectionReason::ProxyError, text,
                                          "db_proxy_handshake_error_send_failed");
        co_return tl::make_unexpected(text);
    }
    if (verbose_enabled(platform::log::Level::Debug)) {
        VQ_DEBUG(kConnectionsTarget,
                 "Channel({}): DatabaseProxy handshake successful for conn_no {} (conversation_id: "
                 "{})",
                 channel.channel_id, conn_no, channel.conversation_id);
    }
    // Whatever the handshake hands back is passed on as the pending bytes.
    co_return std::move(**done);
}

Task<tl::expected<std::string, std::string>> backend_handshake(Channel& channel, uint32_t conn_no,
                                                               asio::ip::tcp::socket& socket,
                                                               ActiveProtocol protocol) {
    if (protocol == ActiveProtocol::Guacd) {
        if (verbose_enabled(platform::log::Level::Debug)) {
            VQ_DEBUG(kConnectionsTarget,
                     "Channel({}): Performing Guacd handshake for conn_no {} (conversation_id: {})",
                     channel.channel_id, conn_no, channel.conversation_id);
        }
        co_return co_await guacd_handshake(channel, conn_no, socket);
    }
    if (protocol == ActiveProtocol::DatabaseProxy) {
        if (verbose_enabled(platform::log::Level::Debug)) {
            VQ_DEBUG(kConnectionsTarget,
                     "Channel({}): Performing DatabaseProxy handshake for conn_no {} "
                     "(conversation_id: {})",
                     channel.channel_id, conn_no, channel.conversation_id);
        }
        co_return co_await db_proxy_handshake(channel, conn_no, socket);
    }
    // Other protocols have no handshake. The empty string gives the outbound task nothing to send
    // before its first read.
    co_return std::string();
}

void trace_setup(const char* what, const Channel& channel, uint32_t conn_no,
                 ActiveProtocol protocol) {
    // The check comes first, so nothing is formatted when trace logging is off.
    if (verbose_enabled(platform::log::Level::Trace)) {
        VQ_TRACE(kConnectionsTarget, "{} ({}, conn_no: {}, active_protocol: {}, server_mode: {})",
                 what, ChannelIds{channel.channel_id, channel.conversation_id}, conn_no, protocol,
                 channel.server_mode);
    }
}

}  // namespace

// The order of steps matters: first the handshake, then the socket split, then the queues, then
// the backend writer and the outbound relay, and last the map entry. Any early failure returns an
// error string and adds no map entry.
Task<ChannelResult> setup_outbound_task(Channel& channel, uint32_t conn_no,
                                        asio::ip::tcp::socket stream, ActiveProtocol protocol) {
    trace_setup("ENTERING setup_outbound_task function", channel, conn_no, protocol);
    auto pending = co_await backend_handshake(channel, conn_no, stream, protocol);
    // The peer has already been told through report_handshake_failure; the socket is dropped with
    // this frame.
    if (!pending) {
        co_return tl::make_unexpected(std::move(pending.error()));
    }
    trace_setup("PRE-SPAWN (outer scope) in setup_outbound_task", channel, conn_no, protocol);

    auto halves = split_tcp(std::move(stream));
    // A split failure returns only the error message, and no CloseConnection is sent to the peer.
    if (!halves) {
        co_return tl::make_unexpected(halves.error().message());
    }
    const RuntimeHandle runtime = connection_runtime(channel);

    // data_tx is stored in the Conn. Its receiving end feeds the backend writer directly, or
    // through the accelerator for guacd.
    auto [data_tx, data_rx] = platform::async::unbounded_channel<BackendMessage>();
    std::optional<UploadAcceleratorHandle> upload;
    // What the connection itself says to guacd (download acks, keep-alive nops). Unlike a copy
    // of data_tx it does not hold the accelerator's input open, so closing the connection's own
    // queue ends the accelerator and, behind it, the backend writer.
    std::optional<UnboundedSender<BackendMessage>> to_guacd;
    auto backend_rx = std::move(data_rx);
    if (protocol == ActiveProtocol::Guacd) {
        // The accelerator sits between the peer's bytes and guacd.
        auto [out_tx, out_rx] = platform::async::unbounded_channel<BackendMessage>();
        auto [accelerator, handle] = UploadAccelerator::create(
            std::move(backend_rx), std::move(out_tx), channel.channel_id, conn_no);
        to_guacd = accelerator.take_own_instruction_sender();
        runtime->spawn(run_upload_accelerator(std::move(accelerator)));
        upload.emplace(std::move(handle));
        // From here on the backend writer reads the accelerator's output instead of the
        // connection's queue.
        backend_rx = std::move(out_rx);
    }

    // The same token and closing flag reach both the Conn and the outbound context. Cancelling the
    // Conn's token therefore ends the outbound task's reads.
    platform::async::CancellationToken cancel;
    auto closing = std::make_shared<std::atomic<bool>>(false);
    // Only the write half goes to the backend writer; the read half goes to the outbound task.
    auto backend_stream =
        std::make_unique<TcpHalvesStream>(std::nullopt, std::move(halves->second));
    // Guacd's writer reads the accelerator's output, not the connection's queue: the peer's bytes
    // must pass the accelerator, so only the other protocols write at once.
    std::shared_ptr<DirectWrite> direct;
    if (protocol != ActiveProtocol::Guacd) {
        direct = std::make_shared<DirectWrite>(channel.channel_id, conn_no);
    }
    auto backend_task = runtime->spawn(
        run_backend_task(channel.channel_id, std::move(backend_stream), std::move(backend_rx),
                         TrafficObserverSlot{}, conn_no, direct));

    // The context must be complete before the spawn below moves it into to_webrtc.
    OutboundContext ctx = outbound_context(channel, conn_no, protocol, cancel, closing);
    ctx.pending = std::move(*pending);
    if (protocol == ActiveProtocol::Guacd) {
        ctx.upload = std::move(upload);
        ctx.download_ack_tx = to_guacd;
        ctx.clock = channel.guacd.clock;
    }
    auto outbound = runtime->spawn(to_webrtc(std::move(ctx), std::move(halves->first)));
    if (protocol == ActiveProtocol::Guacd && to_guacd) {
        runtime->spawn(guacd_keepalive_task(channel.close_state.should_exit, std::move(*to_guacd),
                                            channel.guacd.clock));
    }

    // The Conn holds the data sender, token, closing flag, both task handles and the direct
    // writer, so the run loop can stop them later.
    Conn conn{
        .data_tx = std::move(data_tx),
        .cancel_token = std::move(cancel),
        .closing = std::move(closing),
        .backend_task = std::move(backend_task),
        .to_webrtc = std::move(outbound),
        .direct = std::move(direct),
    };
    // The entry is added only after every task is spawned, keyed by conn_no. That conn_no is the
    // one the outbound task reports to the run loop when it exits.
    channel.connections.insert(conn_no, std::move(conn));
    if (verbose_enabled(platform::log::Level::Debug)) {
        VQ_DEBUG(kConnectionsTarget,
                 "Endpoint {}: Connection {} added to registry (conversation_id: {})",
                 channel.channel_id, conn_no, channel.conversation_id);
    }
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
