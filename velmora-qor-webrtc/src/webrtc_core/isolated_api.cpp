/*
 * Builds a tube's own WebRTC API object with the tube's ICE timers and guards its peer-connection
 * creation. Each failed creation raises an error counter, and a failure whose message mentions
 * TURN also raises a separate TURN counter. At the fifth TURN failure the healthy flag is cleared;
 * after that new_peer_connection refuses without calling the stack, and nothing here sets the flag
 * back. The counters are atomic, so concurrent creations do not lose counts.
 */
#include "velmora-qor-webrtc/src/webrtc_core/isolated_api.hpp"

#include <chrono>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

std::shared_ptr<IsolatedWebRtcApi> IsolatedWebRtcApi::create(
    std::string tube_id, std::optional<std::string> conversation_id, RuntimeHandle runtime,
    IceTimers timers) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    platform::rtc::SettingEngine engine;
    engine.set_ice_timeouts(timers.disconnected, timers.failed, timers.keepalive);
    // Disconnected and failed times are logged in whole seconds, truncated (a 1500 ms timer shows
    // as 1s), and keepalive in milliseconds.
    VQ_DEBUG(kWebrtcCoreTarget,
             "Configured ICE timeouts for tube {} (conversation_id: {}, disconnected: {}s, "
             "failed: {}s, keepalive: {}ms)",
             tube_id, conversation_or_dash(conversation_id),
             duration_cast<seconds>(timers.disconnected).count(),
             duration_cast<seconds>(timers.failed).count(), timers.keepalive.count());
    // A null runtime falls back to the shared one.
    if (!runtime) {
        runtime = get_runtime();
    }
    platform::rtc::Api api(std::move(runtime), std::move(engine));
    return std::shared_ptr<IsolatedWebRtcApi>(
        new IsolatedWebRtcApi(std::move(api), std::move(tube_id), std::move(conversation_id)));
}

platform::async::Task<platform::rtc::Result<std::shared_ptr<platform::rtc::PeerConnection>>>
IsolatedWebRtcApi::new_peer_connection(platform::rtc::RtcConfiguration configuration) {
    // Once unhealthy, every call fails at once with the circuit-open text, and the refusal raises
    // no counter.
    if (!healthy_.load()) {
        co_return platform::rtc::fail(platform::rtc::RtcError::operation(kIsolatedApiCircuitOpen));
    }
    auto created = co_await api_.new_peer_connection(std::move(configuration));
    if (created) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Successful peer connection created for tube {} (conversation_id: {})", tube_id_,
                 conversation_or_dash(conversation_id_));
    } else {
        count_failure(created.error());
    }
    co_return created;
}

void IsolatedWebRtcApi::count_failure(const platform::rtc::RtcError& error) {
    // fetch_add returns the old value, so adding one gives the count that includes this error.
    uint64_t errors = error_count_.fetch_add(1) + 1;
    const std::string& text = error.message;
    auto conversation = conversation_or_dash(conversation_id_);
    // The match is case-sensitive and checks only "turn" and "TURN". A message with just "Turn"
    // counts as a plain error and never moves the TURN counter.
    if (text.find("turn") == std::string::npos && text.find("TURN") == std::string::npos) {
        VQ_WARN(kWebrtcCoreTarget,
                "WebRTC error in isolated API for tube {} (conversation_id: {}, error #{}): {}",
                tube_id_, conversation, errors, text);
        return;
    }
    uint64_t failures = turn_failure_count_.fetch_add(1) + 1;
    VQ_WARN(kWebrtcCoreTarget,
            "TURN failure in isolated API for tube {} (conversation_id: {}, failure #{}, "
            "total_errors:{})",
            tube_id_, conversation, failures, errors);
    // With a threshold of 5, the fifth TURN failure gives failures 5, opens the circuit and logs
    // the error. Later TURN failures that are already in flight keep counting and clear the flag
    // again.
    if (failures >= kIsolatedApiTurnFailureThreshold) {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Circuit breaker OPEN for tube {} (conversation_id: {}) after {} TURN failures",
                 tube_id_, conversation, failures);
        healthy_.store(false);
    }
}

}  // namespace velmora_qor_webrtc
