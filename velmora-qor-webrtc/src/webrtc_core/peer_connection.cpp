/*
 * Builds the tube's wrapper around a stack peer connection, and answers the restart and activity
 * questions on it. `create` runs in a fixed order: it makes the isolated API (with or without
 * video), the circuit breaker and the network monitor, takes an ICE agent permit, configures and
 * creates the stack connection, and adds the video track. Only then does it fill every shared
 * flag, counter and slot. A failure at any step returns only a text, and the permit stays a local
 * until the last step moves it into the wrapper. The restart helpers read and clear the restart
 * book and the in-progress flag together, so one answer ends a restart whichever road started it.
 */
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

namespace {

// Each call makes its own atomic, so two fields set from separate calls never share a flag.
SharedFlag new_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}
// Starts at 0, which the timestamp counters read as "not yet": first_remote_candidate_ms is only
// claimed while it still reads 0.
SharedCounter new_counter() {
    return std::make_shared<std::atomic<uint64_t>>(0);
}

// The monitor is given the configured connectivity check endpoints and the runtime, and the
// conversation id is passed to it unchanged.
std::shared_ptr<NetworkMonitor> make_network_monitor(
    const std::optional<std::string>& conversation_id, RuntimeHandle runtime) {
    NetworkMonitorConfig config;
    config.connectivity_check_endpoints = connectivity_check_endpoints();
    NetworkMonitorDeps deps;
    deps.runtime = std::move(runtime);
    return NetworkMonitor::create(std::move(config), conversation_id, std::move(deps));
}

}  // namespace

uint8_t candidate_pool_size_from_limit(size_t max_interfaces_per_agent) {
    // A limit above what the configuration can carry means "as many as it can", not the limit
    // modulo 256 (300 would otherwise ask for 44).
    return static_cast<uint8_t>(std::min<size_t>(max_interfaces_per_agent, 255));
}

// The permit is taken after the API, breaker and monitor are built, so a failed video setup
// returns before any permit is asked for.
platform::async::Task<tl::expected<WebRtcPeerConnection, std::string>> WebRtcPeerConnection::create(
    PeerConnectionOptions o) {
    auto conversation = std::string(conversation_or_dash(o.conversation_id));
    VQ_DEBUG(kWebrtcCoreTarget,
             "Creating isolated WebRTC connection for tube {} (conversation_id: {})", o.tube_id,
             conversation);
    // An absent runtime in the options falls back to the shared one, and the same handle goes to
    // the API, the monitor and the wrapper.
    auto runtime = o.runtime ? o.runtime : get_runtime();
    std::shared_ptr<IsolatedWebRtcApi> api;
    // Only the video road can fail here, and its error text is returned unchanged; the plain
    // road's create yields the pointer directly.
    if (o.with_video) {
        auto video =
            IsolatedWebRtcApi::new_with_video(o.tube_id, o.conversation_id, runtime, o.ice_timers);
        if (!video) {
            co_return tl::make_unexpected(std::move(video.error()));
        }
        api = std::move(*video);
    } else {
        api = IsolatedWebRtcApi::create(o.tube_id, o.conversation_id, runtime, o.ice_timers);
    }
    // The breaker reaches the wrapper through the private constructor together with the API.
    CircuitBreaker breaker(o.tube_id, CircuitBreakerConfig::defaults());
    auto monitor = make_network_monitor(o.conversation_id, runtime);
    // The handle returned here is kept as network_integration on the wrapper.
    auto integration = monitor->register_network_change_callback();

    // A manager given in the options takes precedence over the shared one, and both the permit and
    // the limits below come from the same manager.
    const ResourceManager& manager = o.resource_manager ? *o.resource_manager : resource_manager();
    auto permit = manager.acquire_ice_agent_permit();
    if (!permit) {
        // The error's kind is read as ResourceExhausted, and its resource name and limit are used
        // for both the log and the returned text.
        const auto& exhausted = std::get<ResourceExhausted>(permit.error().kind);
        VQ_WARN(kWebrtcCoreTarget,
                "ICE agent resource exhausted: {} limit ({}) exceeded (tube_id: {}, "
                "conversation_id: {})",
                exhausted.resource, exhausted.limit, o.tube_id, conversation);
        co_return tl::make_unexpected(fmt::format("Resource exhausted: {} limit ({}) exceeded",
                                                  exhausted.resource, exhausted.limit));
    }

    // The caller's configuration is kept except for two fields that are always overwritten:
    // turn_only chooses relay-only or all transports, and the pool size always comes from the
    // limit, replacing any caller value.
    auto configuration = o.configuration.value_or(platform::rtc::RtcConfiguration{});
    configuration.ice_transport_policy = o.turn_only ? platform::rtc::IceTransportPolicy::Relay
                                                     : platform::rtc::IceTransportPolicy::All;
    auto limits = manager.get_limits();
    configuration.ice_candidate_pool_size =
        candidate_pool_size_from_limit(limits.max_interfaces_per_agent);

    auto created = co_await api->new_peer_connection(configuration);
    if (!created) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create isolated peer connection for tube {}: {}", o.tube_id,
                        created.error().message));
    }

    // The wrapper exists only once the stack connection does, and the API's track is read from it:
    // a null track yields no VideoTrack.
    WebRtcPeerConnection pc(std::move(api), std::move(breaker));
    pc.peer_connection = std::move(*created);
    auto adding = add_video_track(pc.peer_connection, pc.isolated_api->video_track(), o.tube_id,
                                  conversation);
    // A failed add_track fails the whole creation, and its text already names the tube.
    auto added = co_await std::move(adding);
    if (!added) {
        co_return tl::make_unexpected(std::move(added.error()));
    }
    pc.video_track = std::move(*added);
    VQ_DEBUG(kWebrtcCoreTarget,
             "Successfully created WebRTC peer connection with resource management (tube_id: {}, "
             "conversation_id: {})",
             o.tube_id, conversation);
    // From here on, every shared piece is made fresh for this connection, so copies of the
    // returned wrapper share them but two created connections never do.
    pc.trickle_ice = o.trickle_ice;
    pc.is_closing = new_flag();
    pc.close_started = new_flag();
    pc.pending_remote_candidates = std::make_shared<Lockable<RemoteCandidateBuffer>>();
    pc.signal_sender = std::move(o.signal_sender);
    pc.tube_id = std::move(o.tube_id);
    pc.conversation_id = std::move(o.conversation_id);
    pc.ice_agent_permit = std::make_shared<Lockable<std::optional<IceAgentPermit>>>();
    // The permit leaves the local only now, moving into the slot that every copy shares.
    pc.ice_agent_permit->with([&](auto& slot) { slot.emplace(std::move(*permit)); });
    pc.keepalive_task =
        std::make_shared<Lockable<std::optional<platform::async::TaskHandle<void>>>>();
    // The keepalive interval is taken from the limits' peer_connection_duration.
    pc.keepalive_interval = limits.peer_connection_duration;
    // Activity is stamped with the creation time rather than 0.
    pc.last_activity_ms = std::make_shared<std::atomic<uint64_t>>(millis_since_base_instant());
    pc.keepalive_running = new_flag();
    pc.stats_task = std::make_shared<Lockable<std::optional<platform::async::TaskHandle<void>>>>();
    pc.network_monitor = std::move(monitor);
    pc.network_integration = std::move(integration);
    pc.network_restart_flag = new_flag();
    pc.ice_restart_in_progress = new_flag();
    pc.vlt_config = std::move(o.vlt_config);
    pc.client_version = std::move(o.client_version);
    pc.first_local_candidate_ms = new_counter();
    pc.local_candidate_count = new_counter();
    pc.remote_candidate_count = new_counter();
    pc.first_remote_candidate_ms = new_counter();
    pc.ice_restart_state = std::make_shared<Lockable<uint32_t>>();
    pc.runtime = std::move(runtime);
    pc.restart_book = std::make_shared<Lockable<RestartBook>>();
    co_return pc;
}

// With no track there is nothing to add, and the result is an empty optional, not an error.
platform::async::Task<tl::expected<std::optional<VideoTrack>, std::string>> add_video_track(
    std::shared_ptr<platform::rtc::PeerConnection> pc,
    std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> track, std::string tube_id,
    std::string conversation) {
    if (!track) {
        co_return std::optional<VideoTrack>();
    }
    // The track pointer is kept for the result alongside the sender that the stack returns.
    auto adding = pc->add_track(track);
    auto sender = co_await std::move(adding);
    if (!sender) {
        // A tube that chose video is of no use without its picture: creation fails rather than
        // go on with a session that would never show anything.
        co_return tl::make_unexpected(
            fmt::format("add_track failed for tube {}: {}", tube_id, sender.error().message));
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Video track registered with peer connection (tube_id: {}, conversation_id: {})",
             tube_id, conversation);
    co_return std::optional<VideoTrack>(VideoTrack{std::move(track), std::move(*sender)});
}

void WebRtcPeerConnection::update_activity() const {
    // The verbose check comes first so that the line is only formatted when it would be shown; the
    // store below happens either way.
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Activity updated - connection active (tube_id: {}, conversation_id: {})", tube_id,
                 conversation_or_dash(conversation_id));
    }
    // The stamp is milliseconds since the base instant, the same clock that create uses.
    last_activity_ms->store(millis_since_base_instant());
}

bool WebRtcPeerConnection::ice_restart_awaiting_answer() const {
    // Either marker counts: the in-progress flag or a restart recorded in the book as awaiting its
    // answer.
    return ice_restart_in_progress->load() ||
           restart_book->with([](const RestartBook& b) { return b.awaiting.has_value(); });
}

void WebRtcPeerConnection::complete_ice_restart() const {
    // Whichever road started the restart, its answer ends it, and with it the guard of the
    // network road against a second restart.
    auto answered =
        restart_book->with([](RestartBook& b) { return std::exchange(b.awaiting, std::nullopt); });
    // exchange rather than load, so the flag is cleared even when the book alone held the restart.
    // A second call then finds both empty and only logs, and the breaker records one success per
    // restart.
    bool flagged = ice_restart_in_progress->exchange(false);
    if (answered || flagged) {
        VQ_INFO(kWebrtcCoreTarget,
                "ICE restart completed successfully - answer received and applied (tube_id: {}, "
                "conversation_id: {})",
                tube_id, conversation_or_dash(conversation_id));
        circuit_breaker.record_success();
        return;
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "complete_ice_restart called but no restart was in progress (tube_id: {}, "
             "conversation_id: {})",
             tube_id, conversation_or_dash(conversation_id));
}

platform::async::Task<platform::rtc::StatsReport> WebRtcPeerConnection::get_stats() const {
    // Plain forwarding to the stack connection, with no closing check.
    return peer_connection->get_stats();
}

platform::rtc::PeerConnectionState WebRtcPeerConnection::connection_state() const {
    return peer_connection->connection_state();
}

}  // namespace velmora_qor_webrtc
