#pragma once
// What every part of the peer-connection wrapper shares: its log target, how a missing
// conversation id is written, the process-wide base instant of its millisecond counters, and the
// names its log lines and texts give the stack's states.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtc/states.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kWebrtcCoreTarget = "velmora_qor_webrtc::webrtc_core";

// "-" for a tube without a conversation.
inline std::string_view conversation_or_dash(const std::optional<std::string>& conversation_id) {
    return conversation_id ? std::string_view(*conversation_id) : std::string_view("-");
}

// Whole milliseconds since one monotonic instant taken the first time anything asks; only
// differences between two readings mean something, and 0 doubles as "nothing recorded yet".
uint64_t millis_since_base_instant();
// Seconds from a reading of that clock to now; 0 when nothing was recorded (0) or now is earlier.
double seconds_since_reading(uint64_t reading_ms);

// "Stable", "HaveLocalOffer", ...
std::string_view signaling_state_name(platform::rtc::SignalingState state);
// "New", "Gathering", "Complete".
std::string_view gathering_state_name(platform::rtc::IceGatheringState state);
// "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view connection_state_name(platform::rtc::PeerConnectionState state);
// "New", "Checking", "Connected", "Completed", "Disconnected", "Failed", "Closed".
std::string_view ice_state_name(platform::rtc::IceConnectionState state);
// A candidate pair's state as the statistics report gives it ("in-progress", ...) by its name:
// "Waiting", "InProgress", "Failed", "Succeeded"; any other state is "Unspecified".
std::string_view candidate_pair_state_name(std::string_view state);

}  // namespace velmora_qor_webrtc
