// A new tube's peer connection: built, given the tube's event handlers, stored, and the tube moved
// to Connecting. The handlers hold the tube and the connection weakly: the stack's connection
// keeps its handlers, and the tube keeps the connection.
#include "velmora-qor-webrtc/src/tube/peer_connection_setup.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube/incoming_data_channel.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/video.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using IceState = platform::rtc::IceConnectionState;
using GatherState = platform::rtc::IceGatheringState;

namespace {

// The candidate types of both descriptions, told only in verbose mode: reading the descriptions
// waits on the stack and scans SDP text.
Task<void> pc_setup_log_connection_type(WebRtcPeerConnection pc, std::string tube_id,
                                        std::string conversation) {
    // Both descriptions are awaited in turn; when either is absent, no candidate types are read
    // and only the fallback line is logged.
    auto local = co_await pc.peer_connection->local_description();
    auto remote = co_await pc.peer_connection->remote_description();
    if (!local || !remote) {
        VQ_DEBUG(kTubeTarget,
                 "ICE connection established but SDP descriptions not available (tube_id: {}, "
                 "conversation_id: {})",
                 tube_id, conversation);
        co_return;
    }
    VQ_DEBUG(kTubeTarget, "ICE connection established (tube_id: {}, conversation_id: {})", tube_id,
             conversation);
    // Each side reports the type from its first candidate line that parses, not from the candidate
    // pair in use.
    auto local_type = first_candidate_type(local->sdp);
    auto remote_type = first_candidate_type(remote->sdp);
    if (!local_type || !remote_type) {
        VQ_DEBUG(kTubeTarget,
                 "ICE connection established but could not parse candidate types (tube_id: {}, "
                 "conversation_id: {})",
                 tube_id, conversation);
        co_return;
    }
    // A relay type on either side counts as TURN: a local host with a remote relay gives
    // using_turn true.
    const bool using_turn = *local_type == "relay" || *remote_type == "relay";
    VQ_DEBUG(kTubeTarget,
             "ICE candidates: local_type={} remote_type={} {} (tube_id: {}, conversation_id: {}, "
             "local_type: {}, remote_type: {}, using_turn: {})",
             *local_type, *remote_type, using_turn ? "(using TURN)" : "(no TURN)", tube_id,
             conversation, *local_type, *remote_type, using_turn);
    VQ_INFO(kTubeTarget, "Connection type: local={} remote={}{} (tube_id: {}, conversation_id: {})",
            *local_type, *remote_type, using_turn ? " (TURN relay in use)" : "", tube_id,
            conversation);
}

// The status is written under the write lock, and that lock is released before the debug read,
// which takes its own lock, so the logged name is whatever the status holds by then.
Task<void> pc_setup_set_connecting(std::shared_ptr<Tube> tube) {
    {
        auto guard = co_await tube->status->lock.write();
        tube->status->value = TubeStatus::Connecting;
    }
    // Checked first so the read lock is taken only when the debug line would be written.
    if (platform::log::level_enabled(platform::log::Level::Debug)) {
        auto guard = co_await tube->status->lock.read();
        VQ_DEBUG(kTubeTarget, "Updated tube status to: {} (tube_id: {}, conversation_id: {})",
                 tube_status_name(tube->status->value), tube->id, tube->conversation_text());
    }
}

void pc_setup_install_ice_handlers(const std::shared_ptr<WebRtcPeerConnection>& pc) {
    std::weak_ptr<WebRtcPeerConnection> weak = pc;
    // The handler keeps only a weak reference, so state events are dropped once the connection is
    // gone. Otherwise the handling is spawned as a task on the connection's runtime, so the
    // stack's callback returns without waiting, and the task gets its own WebRtcPeerConnection
    // value rather than the shared pointer.
    pc->peer_connection->on_ice_connection_state_change([weak](IceState state) {
        auto held = weak.lock();
        if (!held) {
            return;
        }
        held->runtime->spawn(
            handle_ice_connection_state_change(held->tube_id, held->conversation_id, *held, state));
    });
    // Captures only the two id strings, by value, so this handler holds no reference to the tube
    // or the connection and does its work inline within the callback.
    pc->peer_connection->on_ice_gathering_state_change(
        [tube_id = pc->tube_id, conversation_id = pc->conversation_id](GatherState state) {
            handle_ice_gathering_state_change(tube_id, conversation_id, state);
        });
}

}  // namespace

// Lines are split on '\n' and a trailing '\r' is dropped, so CRLF and LF texts read alike; lines
// not starting with "a=candidate:" are skipped.
std::optional<std::string> first_candidate_type(std::string_view sdp) {
    while (!sdp.empty()) {
        size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        // With no '\n' left, substr(0, npos) takes the rest as the line and the remainder is
        // emptied, ending the loop after this pass; for "a=x\nb" the loop runs twice, reading
        // "a=x" and then "b".
        sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with("a=candidate:")) {
            continue;
        }
        auto tokens = candidate_tokens(line);
        // Index 7 is the eighth token; a shorter candidate line yields nothing, and the scan moves
        // on to the next candidate line.
        if (tokens.size() >= 8) {
            return std::string(tokens[7]);
        }
    }
    return std::nullopt;
}

// Whole seconds and the sub-second remainder are converted separately and joined as integer
// milliseconds, so the result is truncated: 12 s plus 345,678,901 ns gives 12,000 + 345 = 12,345.
double wall_clock_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which would wrap when cast to uint64_t,
    // so 0 is returned instead.
    if (since.count() < 0) {
        return 0.0;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    uint64_t ms = static_cast<uint64_t>(secs.count()) * 1000 +
                  static_cast<uint64_t>(nanos.count()) / 1'000'000;
    return static_cast<double>(ms);
}

// Every state is logged at debug level first. Failed and Disconnected then notify Python and stop,
// Connected may also log the candidate types, and all other states end after that first line.
Task<void> handle_ice_connection_state_change(std::string tube_id,
                                              std::optional<std::string> conversation_id,
                                              WebRtcPeerConnection pc, IceState state) {
    const std::string conversation(conversation_or_dash(conversation_id));
    VQ_DEBUG(kTubeTarget,
             "ICE connection state changed (tube_id: {}, conversation_id: {}, state: {})", tube_id,
             conversation, ice_state_name(state));
    switch (state) {
        case IceState::Failed:
            VQ_WARN(kTubeTarget, "ICE connection failed (tube_id: {}, conversation_id: {})",
                    tube_id, conversation);
            send_connection_state_changed(pc, "failed");
            co_return;
        case IceState::Disconnected:
            VQ_INFO(kTubeTarget, "ICE connection disconnected (tube_id: {}, conversation_id: {})",
                    tube_id, conversation);
            send_connection_state_changed(pc, "disconnected");
            co_return;
        case IceState::Connected: {
            VQ_DEBUG(kTubeTarget, "ICE connection established (tube_id: {}, conversation_id: {})",
                     tube_id, conversation);
            // Outside verbose mode, the extra description reads are skipped entirely.
            if (!verbose_enabled()) {
                co_return;
            }
            // The candidate-type logging is awaited inside this task, so it finishes before this
            // handler's task ends; pc is moved because nothing after this line uses it.
            auto logging = pc_setup_log_connection_type(std::move(pc), tube_id, conversation);
            co_await std::move(logging);
            co_return;
        }
        default:
            co_return;
    }
}

void handle_ice_gathering_state_change(const std::string& tube_id,
                                       const std::optional<std::string>& conversation_id,
                                       GatherState state) {
    const auto conversation = conversation_or_dash(conversation_id);
    VQ_DEBUG(kTubeTarget,
             "ICE gathering state changed (tube_id: {}, conversation_id: {}, state: {})", tube_id,
             conversation, gathering_state_name(state));
    // One timestamp is taken per event, before the state is checked, and it serves whichever of
    // the two metrics gets recorded.
    const double timestamp = wall_clock_millis();
    if (state == GatherState::Gathering) {
        VQ_DEBUG(kTubeTarget, "ICE gathering started (tube_id: {}, conversation_id: {})", tube_id,
                 conversation);
        // Without a conversation id, nothing is recorded, although the debug lines are still
        // written.
        if (conversation_id) {
            metrics::METRICS_COLLECTOR().record_ice_gathering_started(*conversation_id, timestamp);
        }
    } else if (state == GatherState::Complete) {
        VQ_DEBUG(kTubeTarget, "ICE gathering complete (tube_id: {}, conversation_id: {})", tube_id,
                 conversation);
        if (conversation_id) {
            metrics::METRICS_COLLECTOR().record_ice_gathering_completed(*conversation_id,
                                                                        timestamp);
        }
    }
}

// Builds the connection from this call's options, installs every handler before the connection is
// stored, and then marks the tube Connecting. A failure from WebRtcPeerConnection::create is
// returned as it is; nothing is stored and the status is unchanged, but client_version may already
// have been set.
Task<tl::expected<void, std::string>> Tube::create_peer_connection(
    platform::rtc::RtcConfiguration configuration, bool trickle_ice, bool turn_only,
    bool video_enabled, SignalSender signal_sender, std::string vlt_config,
    std::string callback_token, std::string client_version, ProtocolSettings settings) {
    auto self = shared_from_this();
    VQ_DEBUG(kTubeTarget,
             "[TUBE_DEBUG] Tube {}: create_peer_connection called. trickle_ice: {}, turn_only: {} "
             "(conversation_id: {})",
             id, trickle_ice, turn_only, conversation_text());
    if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "Create_peer_connection protocol_settings (tube_id: {}, conversation_id: {}, "
                 "protocol_settings: {})",
                 id, conversation_text(), channel::settings_log_text(settings));
    }
    {
        // The first call wins: a client version already recorded is kept, while the connection
        // options below still receive this call's value.
        auto guard = co_await self->client_version.lock.write();
        if (!self->client_version.value) {
            self->client_version.value = client_version;
        }
    }

    PeerConnectionOptions options;
    options.tube_id = id;
    options.client_version = client_version;
    options.configuration = std::move(configuration);
    options.conversation_id = conversation_id;
    options.vlt_config = vlt_config;
    options.signal_sender = std::move(signal_sender);
    options.trickle_ice = trickle_ice;
    options.turn_only = turn_only;
    options.with_video = video_enabled;
    options.runtime = runtime;
    auto creating = WebRtcPeerConnection::create(std::move(options));
    auto created = co_await std::move(creating);
    if (!created) {
        co_return tl::make_unexpected(created.error());
    }
    // Held through a shared pointer so the handlers can keep weak references to it and the tube
    // can publish it with peer_connection.store.
    auto pc = std::make_shared<WebRtcPeerConnection>(std::move(*created));

    // The token is a credential of the session: the line keeps its place but not its value.
    VQ_DEBUG(
        kTubeTarget,
        "[TUBE_DEBUG] Tube {}: About to call setup_ice_candidate_handler. Callback token (used "
        "as conv_id before): {} (conversation_id: {})",
        id, "[REDACTED]", conversation_text());
    setup_ice_candidate_handler(*pc);

    // The candidate, connection-state and ICE handlers are all installed before the store below,
    // so they are in place before other parts of the tube can load this connection.
    install_connection_state_handler(status, *pc);
    pc_setup_install_ice_handlers(pc);
    VQ_DEBUG(kTubeTarget,
             "[DATA_CHANNEL_SETUP] Registering on_data_channel callback (tube_id: {}, "
             "conversation_id: {}, is_server_mode: {})",
             id, conversation_text(), is_server_mode);
    // The context takes this call's settings, token and vlt_config, and holds the tube and the
    // connection weakly; client_version is not part of it.
    DataChannelCallbackContext context;
    context.tube = self;
    context.settings = std::move(settings);
    context.callback_token = std::move(callback_token);
    context.vlt_config = std::move(vlt_config);
    context.peer_connection = pc;
    pc->peer_connection->on_data_channel(make_data_channel_callback(std::move(context)));

    // video_output is set only when make_video_sender yields a sender for this connection;
    // otherwise any earlier value stays as it was.
    if (auto video = make_video_sender(*pc)) {
        auto guard = co_await self->video_output.lock.write();
        self->video_output.value = std::move(video);
        VQ_DEBUG(kTubeTarget, "Video output set for tube {} (conversation_id: {})", id,
                 conversation_text());
    }
    // is_stale, set_remote_description and create_data_channel all load the connection from here,
    // so until this store they see no connection or the previous one.
    peer_connection.store(pc);

    // The status moves to Connecting only after the connection is stored, and the call returns
    // only after a further fixed 10 ms sleep.
    auto connecting = pc_setup_set_connecting(self);
    co_await std::move(connecting);
    co_await platform::async::sleep(platform::async::Duration::from_millis(10));
    co_return tl::expected<void, std::string>{};
}

}  // namespace velmora_qor_webrtc
