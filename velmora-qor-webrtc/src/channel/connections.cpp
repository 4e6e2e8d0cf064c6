// Opening a numbered connection's backend: the TCP connect and the socket's tuning, before the
// connection is set up.
#include "velmora-qor-webrtc/src/channel/connections.hpp"

#include <chrono>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/endpoint_text.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::endpoint_text;
using platform::async::Task;

namespace {

// Under the primary_conn lock, the first Guacd connection number seen becomes the primary and
// stays so; later numbers are only logged. Example: opening 3 and then 5 leaves 3 as the primary,
// and opening 3 again logs nothing.
Task<void> note_guacd_connection(Channel& channel, uint32_t conn_no) {
    auto primary = co_await channel.guacd.primary_conn.lock();
    if (!*primary) {
        *primary = conn_no;
        if (verbose_enabled()) {
            VQ_DEBUG(kConnectionsTarget, "Marked as primary Guacd data connection. ({})",
                     ChannelIds{channel.channel_id, channel.conversation_id});
        }
    } else if (**primary != conn_no && verbose_enabled()) {
        VQ_DEBUG(
            kConnectionsTarget,
            "Opening additional Guacd connection; primary already set. ({}, existing_primary: {})",
            ChannelIds{channel.channel_id, channel.conversation_id},
            platform::text::optional_form(*primary, [](uint32_t n) { return std::to_string(n); }));
    }
}

}  // namespace

// Chooses the channel's own runtime first, then the runtime the caller runs on, and only then
// get_runtime().
RuntimeHandle connection_runtime(const Channel& channel) {
    if (channel.runtime) {
        return channel.runtime;
    }
    if (auto current = platform::async::Runtime::current()) {
        return current;
    }
    return get_runtime();
}

// Gathers what a connection's outbound side uses from the channel: ids, server mode, whether
// FRAGMENTATION is among the capabilities, the close-state members and the sender. Each connection
// starts with no upload, no download ack sender and nothing pending.
OutboundContext outbound_context(Channel& channel, uint32_t conn_no, ActiveProtocol protocol,
                                 platform::async::CancellationToken cancel,
                                 std::shared_ptr<std::atomic<bool>> conn_closing) {
    EventDrivenSender sender = ensure_event_sender(channel);
    return OutboundContext{
        .channel_id = channel.channel_id,
        .conversation_id = channel.conversation_id,
        .conn_no = conn_no,
        .server_mode = channel.server_mode,
        .fragmentation = channel.capabilities.contains(Capabilities::FRAGMENTATION),
        .protocol = protocol,
        .webrtc = channel.webrtc,
        .buffer_pool = channel.buffer_pool,
        .sender = std::move(sender),
        .cancel = std::move(cancel),
        .conn_closing = std::move(conn_closing),
        .conn_closed_tx = channel.close_state.conn_closed_tx,
        .should_exit = channel.close_state.should_exit,
        .shutdown_notify = channel.close_state.shutdown_notify,
        .close_reason = channel.close_state.reason,
        .error_message = channel.close_state.error_message,
        .upload = std::nullopt,
        .download_ack_tx = std::nullopt,
        .pending = {},
    };
}

// Steps run in order: the duplicate check, primary marking for Guacd, the TCP connect,
// TCP_NODELAY, then setup_outbound_task, which takes the socket. A conn_no already in use returns
// an empty success without connecting. A connect or option error returns the error_code's message.
Task<ChannelResult> open_backend_connection(Channel& channel, asio::ip::tcp::endpoint address,
                                            uint32_t conn_no, ActiveProtocol protocol) {
    const std::string address_text = endpoint_text(address);
    if (verbose_enabled()) {
        VQ_DEBUG(
            kConnectionsTarget,
            "Endpoint {}: Opening connection {} to {} for protocol {} (Channel ServerMode: {}, "
            "conversation_id: {})",
            channel.channel_id, conn_no, address_text, protocol, channel.server_mode,
            channel.conversation_id);
    }
    if (channel.connections.contains(conn_no)) {
        VQ_WARN(kConnectionsTarget,
                "Endpoint {}: Connection {} already exists (conversation_id: {})",
                channel.channel_id, conn_no, channel.conversation_id);
        co_return ChannelResult{};
    }
    // The primary is recorded before the connect, so it is set even when the connect below fails.
    if (protocol == ActiveProtocol::Guacd) {
        co_await note_guacd_connection(channel, conn_no);
    }

    const auto started = std::chrono::steady_clock::now();
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return tl::make_unexpected(ec.message());
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The time is truncated to whole milliseconds and clamped at 0 before the conversion, so the
    // {:.1f} log always ends in .0; for example, 12.7 ms shows as 12.0.
    const double elapsed_ms = static_cast<double>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    // Disables Nagle's algorithm so small writes go out without waiting to be batched. On failure
    // the connected socket is dropped with the coroutine frame and only the message is returned.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        co_return tl::make_unexpected(ec.message());
    }
    if (verbose_enabled()) {
        VQ_DEBUG(kConnectionsTarget,
                 "Backend connection established (TCP_NODELAY) | channel_id: {} | conversation_id: "
                 "{} | {}: {:.1f}ms | addr: {}",
                 channel.channel_id, channel.conversation_id,
                 protocol == ActiveProtocol::Guacd ? "Ostrel<->Guacd" : "Ostrel<->Target",
                 elapsed_ms, address_text);
        VQ_DEBUG(kConnectionsTarget,
                 "PRE-CALL to setup_outbound_task ({}, conn_no: {}, backend_addr: {}, "
                 "active_protocol: {}, server_mode: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, conn_no, address_text,
                 protocol, channel.server_mode);
    }
    // The socket is moved into the setup, and its result is returned unchanged.
    co_return co_await setup_outbound_task(channel, conn_no, std::move(socket), protocol);
}

}  // namespace velmora_qor_webrtc::channel
