// Where an OpenConnection goes, by the channel's protocol: a SOCKS5 destination the rules allow,
// guacd, the port-forward target, the database proxy, or a connection Python serves.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel::detail {

using platform::async::Task;
using platform::bytes::Bytes;
using Endpoint = asio::ip::tcp::endpoint;

namespace {

// The system resolver's first address for "host:port"; no cache.
Task<tl::expected<Endpoint, std::string>> resolve_target(std::string_view kind, std::string host,
                                                         uint16_t port) {
    // The lookup runs on the formatted "host:port" string with no caching. The port is reapplied
    // when the endpoint is built below.
    auto resolved = co_await resolve_host_port(fmt::format("{}:{}", host, port));
    if (!resolved) {
        co_return tl::unexpected(fmt::format("DNS lookup failed for {} host {}:{}: {}", kind, host,
                                             port, resolved.error().message()));
    }
    // A lookup can succeed yet yield no addresses. That case is turned into its own error so the
    // caller never indexes an empty list.
    if (resolved->empty()) {
        co_return tl::unexpected(
            fmt::format("Could not resolve {} host {}:{} to any SocketAddr", kind, host, port));
    }
    // Only the first address is used, with no fallback to later ones if connecting fails.
    co_return Endpoint((*resolved)[0], port);
}

// The backend at host:port; `kind` names the target in the texts ("Guacd", "PortForward",
// "DatabaseProxy").
Task<BranchEnd> open_resolved(Channel& channel, uint32_t conn_no, std::string_view kind,
                              std::string host, uint16_t port, ActiveProtocol protocol,
                              bool log_target) {
    // Failures are marked as failed, so handle_open_connection's reply sends CloseConnection with
    // this error text.
    auto address = co_await resolve_target(kind, host, port);
    if (!address) {
        co_return BranchEnd::failed(std::move(address.error()));
    }
    if (log_target) {
        VQ_DEBUG(kProtocolTarget,
                 "Channel({}): {} OpenConnection for target_conn_no {} to {}:{} (resolved to {}, "
                 "conversation_id: {}).",
                 channel.channel_id, kind, conn_no, host, port, endpoint_text(*address),
                 channel.conversation_id);
    }
    // Whatever the backend open returns is handed to the generic reply. A success becomes
    // ConnectionOpened and a failure becomes CloseConnection.
    co_return BranchEnd::reply(
        co_await channel.open_services.open_backend(channel, *address, conn_no, protocol));
}

Task<BranchEnd> open_socks5(Channel& channel, uint32_t conn_no, Bytes tail) {
    // SOCKS5 openings are served only on a client-side channel that has a network checker. The
    // checker decides both host and port below.
    if (channel.server_mode || !channel.network_checker) {
        VQ_WARN(kProtocolTarget,
                "SOCKS5 OpenConnection received but not in client mode with network checker ({})",
                ChannelIds{channel.channel_id, channel.conversation_id});
        co_return BranchEnd::failed("SOCKS5 OpenConnection not supported in this mode");
    }
    if (!channel.tunnel_protocol) {
        co_return BranchEnd::failed("SOCKS5 tunnel protocol not configured");
    }
    // The tunnel protocol parses the tail into a host and port. A malformed request stops here,
    // before any lookup.
    auto target = channel.tunnel_protocol->target_from_payload(tail.span());
    if (!target) {
        // Answered like every other refusal, so the peer's client is not left waiting.
        co_return BranchEnd::failed(std::move(target.error()));
    }
    // The host is checked and resolved in one step. A refused host and a failed lookup give the
    // same answer.
    auto allowed = co_await channel.network_checker->resolve_if_allowed(target->host);
    if (!allowed) {
        VQ_ERROR(kProtocolTarget, "SOCKS5 destination {} not allowed or unresolvable ({})",
                 target->host, ChannelIds{channel.channel_id, channel.conversation_id});
        co_return BranchEnd::failed(
            fmt::format("SOCKS5 destination {} not allowed or unresolvable", target->host));
    }
    // The port is checked only after the host has passed, so a request with both a refused host
    // and a refused port reports the host.
    if (!channel.network_checker->is_port_allowed(target->port)) {
        VQ_ERROR(kProtocolTarget, "SOCKS5 port {} not allowed ({})", target->port,
                 ChannelIds{channel.channel_id, channel.conversation_id});
        // Answered like a refused host: the peer's client waits for an answer to every request.
        co_return BranchEnd::failed(fmt::format("SOCKS5 port {} not allowed", target->port));
    }
    VQ_DEBUG(kProtocolTarget, "SOCKS5 connection allowed to {}:{} ({})", target->host, target->port,
             ChannelIds{channel.channel_id, channel.conversation_id});
    // This check comes after the "allowed" log, so an allowed host with no addresses logs as
    // allowed and then still fails.
    if (allowed->empty()) {
        co_return BranchEnd::failed(
            fmt::format("SOCKS5 host {} resolved to empty IP list", target->host));
    }
    // The first allowed address is paired with the requested port, and the backend is opened as
    // SOCKS5.
    co_return BranchEnd::reply(co_await channel.open_services.open_backend(
        channel, Endpoint((*allowed)[0], target->port), conn_no, ActiveProtocol::Socks5));
}

// The built-in handler route: refused with the short CloseConnection, and the error returned.
Task<BranchEnd> refuse_handler_route(Channel& channel, uint32_t conn_no, std::string error) {
    // The CloseConnection here has no text, unlike answer_failed_open.
    auto sent = co_await send_close_connection(
        channel, conn_no, CloseConnectionReason::ConnectionFailed, std::nullopt);
    if (!sent) {
        // When that send fails, its error is returned in place of the handler's error.
        co_return BranchEnd::returned(std::move(sent));
    }
    // Both outcomes are built with returned rather than failed, so the peer is answered only by
    // the CloseConnection above.
    co_return BranchEnd::returned(tl::unexpected(std::move(error)));
}

Task<BranchEnd> open_handler_connection(Channel& channel, uint32_t conn_no) {
    auto started = co_await channel.open_services.start_handler_connection(channel, conn_no);
    if (started) {
        VQ_DEBUG(kProtocolTarget,
                 "Handler spawned successfully, sending ConnectionOpened (channel: {}, "
                 "conversation_id: {}, conn: {})",
                 channel.channel_id, channel.conversation_id, conn_no);
        // On success, the ConnectionOpened is sent here, and its send result is what the opening
        // returns.
        co_return BranchEnd::returned(co_await send_connection_opened(channel, conn_no));
    }
    VQ_ERROR(kProtocolTarget,
             "Handler failed to start (channel: {}, conversation_id: {}, conn: {}): {}",
             channel.channel_id, channel.conversation_id, conn_no, started.error());
    co_return co_await refuse_handler_route(channel, conn_no, std::move(started.error()));
}

Task<BranchEnd> open_guacd(Channel& channel, uint32_t conn_no, std::optional<std::string> host,
                           std::optional<uint16_t> port) {
    bool builtin = false;
    {
        // The params lock is held only while use_tessel is read. The comparison needs the exact
        // string "true"; any other value or no key means external guacd.
        auto params = co_await channel.guacd.params.lock();
        auto it = params->find("use_tessel");
        builtin = it != params->end() && it->second == "true";
    }
    // Asking for the built-in handler without a registry is refused outright rather than sent to
    // external guacd.
    if (builtin && !channel.handlers.registry) {
        const std::string_view why =
            "this build has no built-in handler registry (the 'builtin-handlers' feature is "
            "disabled)";
        VQ_ERROR(kProtocolTarget,
                 "Session requested tessel but {} (channel: {}, conversation_id: {}, conn: {}). "
                 "Refusing to fall back to external guacd: the client is running a tessel viewer "
                 "and would render nothing.",
                 why, channel.channel_id, channel.conversation_id, conn_no);
        co_return co_await refuse_handler_route(
            channel, conn_no, fmt::format("tessel requested but unavailable: {}", why));
    }
    // Asking for the built-in handler on a channel that has a registry but no handler protocol
    // continues to the external guacd path below.
    if (builtin && channel.handlers.protocol) {
        co_return co_await open_handler_connection(channel, conn_no);
    }
    // host and port may come from configuration or from ConnectAs. Both are needed, and a missing
    // one fails before any lookup.
    if (!host || !port) {
        co_return BranchEnd::failed(
            "Guacd host/port not configured or supplied via ConnectAs for OpenConnection");
    }
    co_return co_await open_resolved(channel, conn_no, "Guacd", std::move(*host), *port,
                                     ActiveProtocol::Guacd, true);
}

Task<BranchEnd> open_port_forward(Channel& channel, uint32_t conn_no) {
    // The channel's protocol state must hold PortForwardState. Any other variant is a failure
    // rather than a fallback.
    const auto* state = std::get_if<PortForwardState>(&channel.protocol_state);
    if (!state) {
        co_return BranchEnd::failed(
            "Channel is in PortForward mode, but protocol state is not PortForward");
    }
    if (!state->target_host || !state->target_port) {
        co_return BranchEnd::failed(
            "PortForward target host/port not configured in channel protocol state");
    }
    // The target comes from the channel's stored state, not from the message.
    co_return co_await open_resolved(channel, conn_no, "PortForward", *state->target_host,
                                     *state->target_port, ActiveProtocol::PortForward, true);
}

Task<BranchEnd> open_database_proxy(Channel& channel, uint32_t conn_no) {
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget,
                 "Channel({}): DatabaseProxy OpenConnection requested, proxy_host={}, "
                 "proxy_port={} (conversation_id: {})",
                 channel.channel_id,
                 platform::text::optional_form(
                     channel.database.proxy_host,
                     [](const std::string& h) { return platform::text::quoted(h); }),
                 platform::text::optional_form(channel.database.proxy_port,
                                               [](uint16_t p) { return std::to_string(p); }),
                 channel.conversation_id);
    }
    // Both proxy_host and proxy_port must be configured. The proxy target is fixed by the channel,
    // and the tail is not read.
    if (!channel.database.proxy_host || !channel.database.proxy_port) {
        co_return BranchEnd::failed("DatabaseProxy host/port not configured for OpenConnection");
    }
    // The resolved target is logged only in verbose mode, unlike the guacd and port-forward
    // routes.
    co_return co_await open_resolved(channel, conn_no, "DatabaseProxy",
                                     *channel.database.proxy_host, *channel.database.proxy_port,
                                     ActiveProtocol::DatabaseProxy, verbose);
}

// No backend: Python serves the connection, and the peer hears ConnectionOpened whether or not
// the Python side could be told.
Task<BranchEnd> open_python_handled(Channel& channel, uint32_t conn_no) {
    VQ_DEBUG(kProtocolTarget,
             "Channel({}): PythonHandler OpenConnection for virtual conn_no {} (conversation_id: "
             "{})",
             channel.channel_id, conn_no, channel.conversation_id);
    // Without python_tx, Python is not told at all, and the opening still succeeds.
    if (channel.handlers.python_tx) {
        const bool told = co_await tell_python_connection_opened(channel, conn_no);
        if (!told) {
            VQ_WARN(kProtocolTarget,
                    "Channel({}): Failed to send ConnectionOpened to Python handler "
                    "(conversation_id: {})",
                    channel.channel_id, channel.conversation_id);
        }
    }
    // The success goes through the generic reply, which sends ConnectionOpened to the peer.
    co_return BranchEnd::reply(ChannelResult{});
}

}  // namespace

Task<BranchEnd> open_by_protocol(Channel& channel, uint32_t conn_no, Bytes tail,
                                 std::optional<std::string> guacd_host,
                                 std::optional<uint16_t> guacd_port) {
    // Each case returns, so reaching the line after the switch means active_protocol held a value
    // none of the cases match.
    switch (channel.active_protocol) {
        case ActiveProtocol::Socks5:
            co_return co_await open_socks5(channel, conn_no, std::move(tail));
        case ActiveProtocol::Guacd:
            co_return co_await open_guacd(channel, conn_no, std::move(guacd_host), guacd_port);
        case ActiveProtocol::PortForward:
            co_return co_await open_port_forward(channel, conn_no);
        case ActiveProtocol::PythonHandler:
            co_return co_await open_python_handled(channel, conn_no);
        case ActiveProtocol::DatabaseProxy:
            co_return co_await open_database_proxy(channel, conn_no);
    }
    co_return BranchEnd::failed("unknown protocol");
}

}  // namespace velmora_qor_webrtc::channel::detail
