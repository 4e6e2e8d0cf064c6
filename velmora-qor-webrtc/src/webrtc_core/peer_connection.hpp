#pragma once
// The tube's wrapper of the stack's peer connection. A copy is a clone: every flag, counter,
// slot and handle is shared, so all clones see the same state. Texts and settings copied in at
// creation never change.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "velmora-qor-webrtc/src/resource_manager.hpp"
#include "velmora-qor-webrtc/src/webrtc_circuit_breaker.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/isolated_api.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor.hpp"

namespace velmora_qor_webrtc {

// A value behind a short lock, never held across a wait.
template <class T>
class Lockable {
  public:
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(mu_);
        return fn(value_);
    }
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }

  private:
    std::mutex mu_;
    T value_{};
};

// Remote candidates wait here until the stack holds the remote description. The flag is set by
// the flush that first finds the remote description, under the same lock as the buffer, so a
// candidate is either appended before a flush takes the buffer or sent straight to the stack.
struct RemoteCandidateBuffer {
    std::vector<std::string> candidates;
    bool remote_applied = false;
};

// The ICE restart whose offer waits for the peer's answer. Every restart takes the next
// generation, so that the answer timer of one restart never acts on a later one.
struct PendingRestart {
    uint64_t generation = 0;
    // Started on the tube's own behalf: a missing answer closes the tube.
    bool closes_tube = false;
};
struct RestartBook {
    uint64_t last_generation = 0;
    std::optional<PendingRestart> awaiting;
};

// The tube's local video track and the RTP sender that sends it.
struct VideoTrack {
    std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> track;
    std::shared_ptr<platform::rtc::media::RtpSender> sender;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;
using TaskSlot = std::shared_ptr<Lockable<std::optional<platform::async::TaskHandle<void>>>>;

struct PeerConnectionOptions {
    std::string tube_id;
    std::string client_version;
    std::optional<platform::rtc::RtcConfiguration> configuration;
    std::optional<std::string> conversation_id;
    std::optional<std::string> vlt_config;
    std::optional<SignalSender> signal_sender;
    bool trickle_ice = true;
    bool turn_only = false;
    // The tube sends H.264 video: its API has the video setup and its connection the track.
    bool with_video = false;
    // The tube's usual ICE timers unless a test needs a quicker verdict on a quiet peer.
    IceTimers ice_timers;
    // The shared ones when absent.
    RuntimeHandle runtime;
    std::optional<ResourceManager> resource_manager;
};

class WebRtcPeerConnection {
  public:
    static platform::async::Task<tl::expected<WebRtcPeerConnection, std::string>> create(
        PeerConnectionOptions options);

    // Stores the milliseconds since the base instant as the last activity.
    void update_activity() const;
    // Marks the ICE restart whose offer is outstanding as answered and records the breaker's
    // success; only the first call after a restart counts.
    void complete_ice_restart() const;
    // A restart is under way and its answer not yet applied.
    bool ice_restart_awaiting_answer() const;

    // The stack's statistics report of this connection; never fails (a closed connection
    // reports what it last knew of its channels and nothing of its transport).
    platform::async::Task<platform::rtc::StatsReport> get_stats() const;
    platform::rtc::PeerConnectionState connection_state() const;

    std::shared_ptr<platform::rtc::PeerConnection> peer_connection;
    bool trickle_ice = true;
    SharedFlag is_closing;
    SharedFlag close_started;
    std::shared_ptr<Lockable<RemoteCandidateBuffer>> pending_remote_candidates;
    std::optional<SignalSender> signal_sender;
    std::string tube_id;
    std::optional<std::string> conversation_id;
    std::shared_ptr<Lockable<std::optional<IceAgentPermit>>> ice_agent_permit;
    std::shared_ptr<IsolatedWebRtcApi> isolated_api;
    CircuitBreaker circuit_breaker;
    TaskSlot keepalive_task;
    platform::async::Duration keepalive_interval;
    SharedCounter last_activity_ms;
    SharedFlag keepalive_running;
    TaskSlot stats_task;
    std::shared_ptr<NetworkMonitor> network_monitor;
    std::shared_ptr<NetworkChangeHandler> network_integration;
    SharedFlag network_restart_flag;
    SharedFlag ice_restart_in_progress;
    std::optional<std::string> vlt_config;
    std::string client_version;
    SharedCounter first_local_candidate_ms;
    SharedCounter local_candidate_count;
    SharedCounter remote_candidate_count;
    SharedCounter first_remote_candidate_ms;
    std::shared_ptr<Lockable<uint32_t>> ice_restart_state;
    // Where the monitoring tasks run.
    RuntimeHandle runtime;
    std::shared_ptr<Lockable<RestartBook>> restart_book;
    // Present when the API has a track (adding it to the connection must succeed).
    std::optional<VideoTrack> video_track;

  private:
    WebRtcPeerConnection(std::shared_ptr<IsolatedWebRtcApi> api, CircuitBreaker breaker)
        : isolated_api(std::move(api)), circuit_breaker(std::move(breaker)) {}
};

// Adds the API's video track, if it has one, to a new connection: none without a track, the
// track and its sender once added, the failure text naming the tube when the stack refuses it.
platform::async::Task<tl::expected<std::optional<VideoTrack>, std::string>> add_video_track(
    std::shared_ptr<platform::rtc::PeerConnection> pc,
    std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> track, std::string tube_id,
    std::string conversation);

// The pool size a limit gives: kept within what the configuration can carry.
uint8_t candidate_pool_size_from_limit(size_t max_interfaces_per_agent);

}  // namespace velmora_qor_webrtc
