// The end of a channel as the tube sees it: the router is told that the channel's connection
// closed, the channel leaves the tube's maps, and a tube left with nothing to do (a zombie) is
// closed through the registry.
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using platform::rtc::PeerConnectionState;

namespace {

// The tube's own reports stay quiet for the test marker followed by an underscore; the marker
// alone is the router client's own test mode.
bool deregistration_is_test_config(const std::string& vlt_config) {
    // True only when the config is longer than the marker, starts with it and has an underscore
    // right after it; the marker alone fails the length check, so its router calls still go out.
    return vlt_config.size() > kTestModeMarker.size() &&
           std::string_view(vlt_config).substr(0, kTestModeMarker.size()) == kTestModeMarker &&
           vlt_config[kTestModeMarker.size()] == '_';
}

// Runs at once: a channel registered in the meantime keeps the tube.
Task<void> zombie_auto_close_task(std::string tube_id) {
    // The tube may have left the registry between the spawn and this run; then there is nothing
    // left to close.
    TubeRef tube = find_tube(tube_id);
    if (!tube) {
        co_return;
    }
    // Checked again here because the tube's maps were unlocked after the deregistration; a channel
    // registered since then keeps the tube open.
    auto counting = tube->has_active_channels();
    if (co_await std::move(counting)) {
        VQ_DEBUG(kTubeTarget,
                 "Auto-close cancelled \u2014 new channel arrived after deregister (tube_id: {}, "
                 "conversation_id: {})",
                 tube_id, tube->conversation_id().value_or("-"));
        co_return;
    }
    // Closed through the registry with the Normal reason; a failure is only logged, and the tube
    // stays as it is.
    auto closing = close_tube(tube_id, CloseConnectionReason::Normal);
    auto closed = co_await std::move(closing);
    if (!closed) {
        VQ_WARN(kTubeTarget,
                "Auto-close of zombie tube failed: {} (tube_id: {}, conversation_id: {})",
                closed.error(), tube_id, tube->conversation_id().value_or("-"));
    }
}

// The connection counts as settled only when it is Connected, Failed or Closed and not already
// closing; any other state returns false, so an idle tube in those states is not auto-closed.
bool deregistration_peer_connection_settled(const WebRtcPeerConnection& pc) {
    switch (pc.connection_state()) {
        case PeerConnectionState::Connected:
        case PeerConnectionState::Failed:
        case PeerConnectionState::Closed:
            return !pc.is_closing->load();
        default:
            return false;
    }
}

}  // namespace

// The boolean becomes the caller's "handled" flag, which stops the zombie auto-close: true for a
// report sent or deliberately skipped (recording on, tube ending, server mode, test config), false
// when the entry is missing or lacks token or config, and an error when the router request fails.
Task<tl::expected<bool, std::string>> Tube::send_connection_close_callback(
    std::string channel_name) {
    // Holds the tube alive across the awaits below.
    auto self = shared_from_this();
    const std::string_view conv = conversation_text();
    bool recording = false;
    {
        // A short read lock for the recording flag alone; it is released before the status lock is
        // taken.
        auto guard = co_await channel_metadata.lock.read();
        auto it = channel_metadata.value.find(channel_name);
        recording = it != channel_metadata.value.end() && it->second.recording_enabled;
    }
    if (recording) {
        VQ_DEBUG(kTubeTarget,
                 "Skipping connection_close callback - recordings are enabled for this channel "
                 "(tube_id: {}, conversation_id: {}, channel_name: {})",
                 id, conv, channel_name);
        co_return true;
    }
    // The default is overwritten under the status lock below.
    TubeStatus current = TubeStatus::New;
    {
        auto guard = co_await status->lock.read();
        current = status->value;
    }
    // A tube that is failing or closing reports its own end, so a per-channel report would add
    // nothing.
    if (current == TubeStatus::Failed || current == TubeStatus::Closing ||
        current == TubeStatus::Closed) {
        VQ_DEBUG(kTubeTarget,
                 "Skipping connection_close callback - tube already closed/closing/failed "
                 "(tube_id: {}, conversation_id: {}, channel_name: {}, status: {})",
                 id, conv, channel_name, tube_status_name(current));
        co_return true;
    }
    // Server mode never reports to the router but still counts as handled.
    if (is_server_mode) {
        co_return true;
    }
    // Held across the router request: the channel's entry cannot change under the report.
    auto guard = co_await channel_metadata.lock.read();
    // The entry is looked up again: it may have gone between the first lock and this one.
    auto it = channel_metadata.value.find(channel_name);
    if (it == channel_metadata.value.end()) {
        VQ_DEBUG(kTubeTarget,
                 "Channel not found when trying to send connection_close callback (tube_id: {}, "
                 "conversation_id: {}, channel_name: {})",
                 id, conv, channel_name);
        co_return false;
    }
    const ChannelMetadata& meta = it->second;
    // Both the token and the config are needed for the request; either missing gives false.
    if (!meta.callback_token || !meta.vlt_config) {
        VQ_WARN(kTubeTarget,
                "Channel missing vlt_config or callback_token for connection_close callback "
                "(tube_id: {}, conversation_id: {}, channel_name: {})",
                id, conv, channel_name);
        co_return false;
    }
    if (deregistration_is_test_config(*meta.vlt_config)) {
        VQ_DEBUG(kTubeTarget,
                 "TEST MODE: Skipping connection_close callback (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conv, channel_name);
        co_return true;
    }
    VQ_DEBUG(kTubeTarget,
             "Sending connection_close callback to router (tube_id: {}, conversation_id: {}, "
             "channel_name: {})",
             id, conv, channel_name);
    // The callback token goes as a JSON value; the trailing optional arguments stay empty.
    auto posting = post_connection_state(*meta.vlt_config, "connection_close",
                                         Json(*meta.callback_token), true, meta.client_version,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto posted = co_await std::move(posting);
    // The error text is logged here and returned as well; the caller then leaves "handled" false.
    if (!posted) {
        const std::string error = posted.error().display();
        VQ_ERROR(kTubeTarget,
                 "Error sending connection close callback: {} (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 error, id, conv, channel_name);
        co_return tl::make_unexpected(
            fmt::format("Failed to send connection close callback: {}", error));
    }
    VQ_DEBUG(kTubeTarget,
             "Connection close callback sent successfully (tube_id: {}, conversation_id: {}, "
             "channel_name: {})",
             id, conv, channel_name);
    co_return true;
}

// Removes the channel's metadata entry, but only while it belongs to the channel whose
// close-reason cell is `owner`, and may then spawn the zombie auto-close.
Task<void> Tube::deregister_channel(std::string channel_name, bool handled, CloseReasonCell owner) {
    auto self = shared_from_this();
    const std::string_view conv = conversation_text();
    size_t remaining = 0;
    {
        // A later channel under the same name may have replaced the entry: that one stays.
        auto guard = co_await channel_metadata.lock.write();
        auto it = channel_metadata.value.find(channel_name);
        // The cell compares by shared state, so a newer channel registered under the same name,
        // whose cell is different, keeps its entry.
        if (it == channel_metadata.value.end() || !it->second.owner.shares_state_with(owner)) {
            VQ_DEBUG(kTubeTarget,
                     "Attempted to deregister channel that wasn't registered (tube_id: {}, "
                     "conversation_id: {}, channel_name: {})",
                     id, conv, channel_name);
            co_return;
        }
        channel_metadata.value.erase(it);
        // Metrics are dropped only after the ownership check, so a replacing channel's
        // registration stays.
        metrics::METRICS_COLLECTOR().unregister_connection(channel_name);
        VQ_DEBUG(kTubeTarget,
                 "Unregistered channel from metrics system (tube_id: {}, conversation_id: {}, "
                 "channel_name: {})",
                 id, conv, channel_name);
        VQ_INFO(kTubeTarget,
                "Deregistered channel from tube (tube_id: {}, conversation_id: {}, channel_name: "
                "{})",
                id, conv, channel_name);
        // Counted under the same write lock as the erase, so no registration can slip in between.
        remaining = channel_metadata.value.size();
    }
    // Channels remain, or the connection_close report already covered this end: no auto-close.
    if (remaining != 0 || handled) {
        co_return;
    }
    // Without a peer connection, or with one still negotiating or already closing, the tube is
    // left alone.
    std::shared_ptr<WebRtcPeerConnection> pc = peer_connection.load();
    if (!pc || !deregistration_peer_connection_settled(*pc)) {
        co_return;
    }
    VQ_INFO(kTubeTarget,
            "Last channel deregistered on a terminal/active tube \u2014 auto-closing to prevent "
            "zombie (tube_id: {}, conversation_id: {})",
            id, conv);
    (void)runtime->spawn(zombie_auto_close_task(id));
}

}  // namespace velmora_qor_webrtc
