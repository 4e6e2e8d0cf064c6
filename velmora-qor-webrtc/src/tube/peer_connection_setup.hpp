#pragma once
// What a tube does when its peer connection reports ICE states: tells Python of a failed or lost
// connection, records the gathering times, and in verbose mode says which candidate types won.
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/async.hpp"
#include "platform/rtc/states.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

// "failed" and "disconnected" go to Python as "connection_state_changed".
platform::async::Task<void> handle_ice_connection_state_change(
    std::string tube_id, std::optional<std::string> conversation_id, WebRtcPeerConnection pc,
    platform::rtc::IceConnectionState state);

// Gathering started and completed are recorded under the conversation; none without one.
void handle_ice_gathering_state_change(const std::string& tube_id,
                                       const std::optional<std::string>& conversation_id,
                                       platform::rtc::IceGatheringState state);

// The type ("host", "srflx", "relay", ...) of the first candidate line of an SDP text that has at
// least eight tokens; none when there is no such line.
std::optional<std::string> first_candidate_type(std::string_view sdp);

// Milliseconds since the Unix epoch, 0 before it.
double wall_clock_millis();

}  // namespace velmora_qor_webrtc
