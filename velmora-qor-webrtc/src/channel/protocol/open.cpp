// OpenConnection: whether the connection number may be opened, the ConnectAs block, and the
// answer to the peer. Every refusal and every failure is answered, so the peer never waits for a
// connection that will not come.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_handoff.hpp"
#include "velmora-qor-webrtc/src/channel/handler_connections.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// The peer's answer to an OpenConnection that failed; a failure to send it is only logged, since
// the caller reports the opening's own failure.
Task<void> answer_failed_open(Channel& channel, uint32_t conn_no, std::string text) {
    // Both the CloseConnection text and its reason go to the peer. Only the send's own failure is
    // reported here, and only to the log.
    auto sent = co_await detail::send_close_connection(
        channel, conn_no, CloseConnectionReason::ConnectionFailed, text);
    if (!sent) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): Failed to send CloseConnection for failed OpenConnection {}: {} "
                 "(conversation_id: {})",
                 channel.channel_id, conn_no, sent.error(), channel.conversation_id);
    }
}

// A ConnectAs failure: the peer is answered like every other failed opening, with
// ConnectionFailed, and the dispatcher gets the error.
Task<ChannelResult> refuse_connect_as(Channel& channel, uint32_t conn_no, std::string error) {
    // The peer is answered first, then the same text goes back as the error. The dispatcher sees
    // the failure, and the peer does not wait for a ConnectionOpened.
    co_await answer_failed_open(channel, conn_no, error);
    co_return tl::unexpected(std::move(error));
}

// The guacd address an opening will use. It starts as the channel's configured host and port, and
// a decrypted ConnectAs block may replace either field.
struct GuacdTarget {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
};

// None: go on with `target`; otherwise the call's result.
Task<std::optional<ChannelResult>> apply_connect_as_block(Channel& channel, uint32_t conn_no,
                                                          const Bytes& tail, GuacdTarget& target) {
    VQ_DEBUG(kProtocolTarget,
             "Channel({}): Attempting ConnectAs for Guacd target_conn_no {} (conversation_id: {})",
             channel.channel_id, conn_no, channel.conversation_id);
    // A tail shorter than the four-byte length field has two cases. An empty tail means no
    // ConnectAs block was sent, and the opening goes on with the configured target. One to three
    // bytes is a malformed block and is refused.
    if (tail.size() < 4) {
        VQ_WARN(kProtocolTarget,
                "Channel({}): ConnectAs payload too short for connect_as_payload_len field "
                "(expected {} bytes, got {}) for target_conn_no {} (conversation_id: {})",
                channel.channel_id, 4, tail.size(), conn_no, channel.conversation_id);
        if (!tail.empty()) {
            co_return co_await refuse_connect_as(
                channel, conn_no,
                "ConnectAs payload present but too short for its own length field");
        }
        VQ_DEBUG(kProtocolTarget,
                 "Channel({}): No additional payload for ConnectAs provided after target_conn_no "
                 "{} (conversation_id: {}).",
                 channel.channel_id, conn_no, channel.conversation_id);
        co_return std::nullopt;
    }
    // The block's length is the 32-bit big-endian field plus a fixed 77 bytes, widened to 64 bits
    // so the sum cannot wrap. For example, a field of 10 gives block_len 87, so the tail must be
    // at least 91 bytes.
    const uint64_t block_len = uint64_t{detail::read_u32_be(tail.span())} + 77;
    // The check above ensures tail.size() is at least 4 here, so the subtraction cannot underflow.
    if (tail.size() - 4 < block_len) {
        VQ_WARN(kProtocolTarget,
                "Channel({}): ConnectAs payload too short for PK, Nonce, and encrypted data "
                "(expected {}, got {}) for target_conn_no {} (conversation_id: {})",
                channel.channel_id, block_len, tail.size() - 4, conn_no, channel.conversation_id);
        co_return co_await refuse_connect_as(
            channel, conn_no, "ConnectAs payload too short for PK, Nonce, and encrypted data");
    }
    // Only the block itself is copied, taken from just after the length field. Any bytes after it
    // are left in the tail, and the tail is still passed whole to open_by_protocol later.
    const Bytes block = channel.buffer_pool.copy_to_bytes(tail.span().subspan(4, block_len));
    auto decrypted = co_await channel.open_services.apply_connect_as(channel, conn_no, block);
    // A failed decrypt or check is answered to the peer with ConnectionFailed and ends the
    // opening. The target is left unchanged.
    if (!decrypted) {
        co_return co_await refuse_connect_as(channel, conn_no, std::move(decrypted.error()));
    }
    // Only fields the block actually supplies override the configured ones. A block carrying just
    // a host keeps the channel's port.
    if (decrypted->host) {
        target.host = decrypted->host;
    }
    if (decrypted->port) {
        target.port = decrypted->port;
    }
    co_return std::nullopt;
}

// Produces a redacted, quoted rendering such as {"a": "1", "b": "2"}. The separator is skipped
// while out is still just "{", so the first entry gets no leading comma.
std::string param_map_text(const std::map<std::string, std::string>& params) {
    // The map is copied into a ParamMap because redact_param_map works on that type. The channel's
    // own map is not touched.
    tessel_guacd::ParamMap copy(params.begin(), params.end());
    std::string out = "{";
    for (const auto& [key, value] : redact_param_map(copy)) {
        out += fmt::format("{}{}: {}", out.size() > 1 ? ", " : "", platform::text::quoted(key),
                           platform::text::quoted(value));
    }
    return out + "}";
}

Task<void> log_channel_state(Channel& channel, uint32_t conn_no, const GuacdTarget& target) {
    std::string params;
    {
        // The params lock is held only while the text is built. The scope closes before logging,
        // so the lock is not held across the log call.
        auto guard = co_await channel.guacd.params.lock();
        params = param_map_text(*guard);
    }
    VQ_DEBUG(
        kProtocolTarget,
        "Channel state for OpenConnection (after potential ConnectAs) ({}, conn_no: {}, "
        "effective_guacd_host: {}, effective_guacd_port: {}, connect_as_settings: {}, "
        "guacd_params_map: {})",
        ChannelIds{channel.channel_id, channel.conversation_id}, conn_no,
        platform::text::optional_form(
            target.host, [](const std::string& h) { return platform::text::quoted(h); }),
        platform::text::optional_form(target.port, [](uint16_t p) { return std::to_string(p); }),
        channel.guacd.connect_as.debug(), params);
}

// None: the number is free; otherwise the call's result.
Task<std::optional<ChannelResult>> answer_existing(Channel& channel, uint32_t conn_no) {
    // state stays empty unless the update callback ran for conn_no, and empty means the number is
    // free. Inside the callback, 1 means the connection's closing flag is set and 0 means it is
    // live.
    std::optional<int> state;
    channel.connections.update(
        conn_no, [&](Conn& conn) { state = conn.closing && conn.closing->load() ? 1 : 0; });
    if (!state) {
        co_return std::nullopt;
    }
    // A live connection is acknowledged again with ConnectionOpened. It is not reopened, so its
    // backend and parameters stay as they are.
    if (*state == 0) {
        VQ_DEBUG(kProtocolTarget,
                 "Active connection {} already exists. Sending ConnectionOpened. ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
        co_return co_await detail::send_connection_opened(channel, conn_no);
    }
    // A connection that is still closing cannot be reused until its cleanup ends. The peer is told
    // with ConnectionFailed and this text.
    const std::string text = fmt::format(
        "Connection {} is closing (state: {}), cannot reuse conn_no during cleanup window", conn_no,
        *state);
    VQ_ERROR(kProtocolTarget, "Rejected conn_no reuse during cleanup ({}, conn_no: {}, state: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, conn_no, *state);
    auto sent = co_await detail::send_close_connection(
        channel, conn_no, CloseConnectionReason::ConnectionFailed, text);
    if (!sent) {
        VQ_ERROR(kProtocolTarget, "Failed to send CloseConnection for reuse rejection: {} ({})",
                 sent.error(), ChannelIds{channel.channel_id, channel.conversation_id});
    }
    // The refusal is already answered to the peer, so the dispatcher gets success even when that
    // answer could not be sent.
    co_return ChannelResult{};
}

// This is the single answer for the routes that leave replying to the caller. A failure becomes
// CloseConnection with the error text, and success becomes ConnectionOpened. Both paths return
// success, because the peer has been answered, or an attempt was made and logged.
Task<ChannelResult> reply_to_opening(Channel& channel, uint32_t conn_no, ChannelResult result) {
    if (!result) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): Failed to process OpenConnection for target_conn_no {}: {}. Sending "
                 "CloseConnection back. (conversation_id: {})",
                 channel.channel_id, conn_no, result.error(), channel.conversation_id);
        co_await answer_failed_open(channel, conn_no, result.error());
        co_return ChannelResult{};
    }
    VQ_DEBUG(kProtocolTarget,
             "Channel({}): Successfully processed OpenConnection for target_conn_no {}, sending "
             "ConnectionOpened. (conversation_id: {})",
             channel.channel_id, conn_no, channel.conversation_id);
    // A failed ConnectionOpened send is only logged. The backend was opened, and the result still
    // reports success.
    auto sent = co_await detail::send_connection_opened(channel, conn_no);
    if (!sent) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): Error sending ConnectionOpened for conn_no {}: {} (conversation_id: "
                 "{})",
                 channel.channel_id, conn_no, sent.error(), channel.conversation_id);
    }
    co_return ChannelResult{};
}

}  // namespace

// Builds the production set of callables that handle_open_connection and the opening routes reach
// through channel.open_services. These are backend opening, ConnectAs decryption, database handoff
// staging and handler start.
OpenConnectionServices default_open_connection_services() {
    OpenConnectionServices services;
    // The lambda adapts open_backend_connection to the service slot's call shape. The other three
    // slots take their functions directly.
    services.open_backend = [](Channel& channel, asio::ip::tcp::endpoint address, uint32_t conn_no,
                               ActiveProtocol protocol) {
        return open_backend_connection(channel, address, conn_no, protocol);
    };
    services.apply_connect_as = open_connect_as_block;
    services.stage_velmoradb_handoff = stage_channel_velmoradb_handoff;
    services.start_handler_connection = start_handler_connection;
    return services;
}

Task<ChannelResult> handle_open_connection(Channel& channel, Bytes payload) {
    // Without four bytes there is no conn_no to answer, so the error goes only to the dispatcher
    // and the peer is sent nothing.
    if (payload.size() < 4) {
        co_return tl::unexpected(fmt::format(
            "OpenConnection message too short, expected at least {} bytes for conn_no", 4));
    }
    const uint32_t conn_no = detail::read_u32_be(payload.span());
    // Everything after conn_no is the tail. Depending on protocol, it may carry a ConnectAs block
    // or a SOCKS5 request.
    const Bytes tail = payload.slice(4, payload.size());
    // The verbose flag is read once, so both logging points in this call agree.
    const bool verbose = is_verbose_logging();
    if (verbose) {
        VQ_DEBUG(kProtocolTarget,
                 "Endpoint Received OpenConnection request ({}, conn_no: {}, payload_len: {}, "
                 "server_mode: {}, active_protocol: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, conn_no, tail.size(),
                 channel.server_mode, channel.active_protocol);
    }
    // A listening port-forward channel only acknowledges the number here. Nothing is resolved or
    // connected on this side.
    if (channel.server_mode && channel.active_protocol == ActiveProtocol::PortForward) {
        VQ_DEBUG(kProtocolTarget,
                 "Server-mode PortForward received OpenConnection for conn_no {}. Acknowledging "
                 "with ConnectionOpened. ({})",
                 conn_no, ChannelIds{channel.channel_id, channel.conversation_id});
        co_return co_await detail::send_connection_opened(channel, conn_no);
    }
    // Before any ConnectAs block is read: a repeated opening of a live connection must neither
    // change its parameters nor, when its block fails, make the peer close that connection.
    if (auto answered = co_await answer_existing(channel, conn_no)) {
        co_return std::move(*answered);
    }
    // The target starts from the configured guacd host and port and is only changed by a ConnectAs
    // block.
    GuacdTarget target{channel.guacd.host, channel.guacd.port};
    const ConnectAsSettings& connect_as = channel.guacd.connect_as;
    // may_supply gates two steps below: reading the ConnectAs block, and staging the database
    // handoff.
    const bool may_supply = connect_as.allow_supply_user || connect_as.allow_supply_host;
    // A ConnectAs block is read only for guacd channels that allow a supplied user or host and
    // hold a private key. On other channels the tail is left for the protocol route.
    if (channel.active_protocol == ActiveProtocol::Guacd && may_supply &&
        connect_as.ostrel_private_key) {
        // A returned result means the block was refused and the peer already answered, so the
        // opening stops. Otherwise target may now hold the supplied host or port.
        if (auto ended = co_await apply_connect_as_block(channel, conn_no, tail, target)) {
            co_return std::move(*ended);
        }
    }
    // The handoff is staged on every channel that allows supplied settings, whether or not a
    // ConnectAs block was read above.
    if (may_supply) {
        co_await channel.open_services.stage_velmoradb_handoff(channel);
    }
    if (verbose) {
        co_await log_channel_state(channel, conn_no, target);
    }
    // The host is moved out of target, which is not used after this call.
    detail::BranchEnd end = co_await detail::open_by_protocol(channel, conn_no, tail,
                                                              std::move(target.host), target.port);
    // A direct result has already been dealt with by its route, for example the handler route. It
    // is returned as-is rather than answered a second time.
    if (end.direct) {
        co_return std::move(end.result);
    }
    co_return co_await reply_to_opening(channel, conn_no, std::move(end.result));
}

}  // namespace velmora_qor_webrtc::channel
