#pragma once
// Each peer connection of a tube (and of each connectivity test) is made through an API object
// of its own: its ICE timers stay the tube's, its failures are counted per tube, and after
// repeated TURN failures it refuses to make more peer connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/api.hpp"
#include "platform/rtc/media/track_local.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace velmora_qor_webrtc {

inline constexpr uint64_t kIsolatedApiTurnFailureThreshold = 5;
inline constexpr const char* kIsolatedApiCircuitOpen = "Tube WebRTC API circuit breaker open";

// How long a quiet peer may stay quiet before the connection counts as disconnected, then as
// failed, and how often it is asked whether it is still there.
struct IceTimers {
    std::chrono::milliseconds disconnected{std::chrono::seconds(30)};
    std::chrono::milliseconds failed{std::chrono::seconds(60)};
    std::chrono::milliseconds keepalive{200};
};

class IsolatedWebRtcApi {
  public:
    // Data channels only: no codecs and no interceptors. `runtime` defaults to the shared one.
    static std::shared_ptr<IsolatedWebRtcApi> create(std::string tube_id,
                                                     std::optional<std::string> conversation_id,
                                                     RuntimeHandle runtime = nullptr,
                                                     IceTimers timers = {});

    // The same with H.264 video: its codec, feedback, the playout-delay extension and the NACK,
    // report and transport-wide interceptors, and the tube's local video track ("video-{tube}" in
    // stream "tessel-stream"). Fails with the text of the registration step that failed.
    static tl::expected<std::shared_ptr<IsolatedWebRtcApi>, std::string> new_with_video(
        std::string tube_id, std::optional<std::string> conversation_id,
        RuntimeHandle runtime = nullptr, IceTimers timers = {});

    // The stack's error unchanged; once the circuit is open, a refusal that counts nothing.
    platform::async::Task<platform::rtc::Result<std::shared_ptr<platform::rtc::PeerConnection>>>
    new_peer_connection(platform::rtc::RtcConfiguration configuration);

    const platform::rtc::Api& api() const { return api_; }
    const std::string& tube_id() const { return tube_id_; }
    const std::optional<std::string>& conversation_id() const { return conversation_id_; }
    uint64_t error_count() const { return error_count_.load(); }
    uint64_t turn_failure_count() const { return turn_failure_count_.load(); }
    bool healthy() const { return healthy_.load(); }
    // Present for the video variant only.
    const std::shared_ptr<platform::rtc::media::TrackLocalStaticSample>& video_track() const {
        return video_track_;
    }

  private:
    IsolatedWebRtcApi(
        platform::rtc::Api api, std::string tube_id, std::optional<std::string> conversation_id,
        std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> video_track = nullptr)
        : api_(std::move(api)),
          tube_id_(std::move(tube_id)),
          conversation_id_(std::move(conversation_id)),
          video_track_(std::move(video_track)) {}
    void count_failure(const platform::rtc::RtcError& error);

    platform::rtc::Api api_;
    std::string tube_id_;
    std::optional<std::string> conversation_id_;
    std::shared_ptr<platform::rtc::media::TrackLocalStaticSample> video_track_;
    std::atomic<uint64_t> error_count_{0};
    std::atomic<uint64_t> turn_failure_count_{0};
    std::atomic<bool> healthy_{true};
};

}  // namespace velmora_qor_webrtc
