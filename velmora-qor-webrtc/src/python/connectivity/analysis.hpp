#pragma once
// What the candidates of the test connection's local description say about the paths this host
// has: counts by kind, one record per candidate, a verdict on local interfaces, STUN and TURN,
// and one overall assessment.
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora_qor_webrtc::python::connectivity {

// Any text gives a result; `turn_configured` says whether the connection had TURN credentials.
nlohmann::json analyze_ice_candidates(std::string_view sdp, bool turn_configured);

}  // namespace velmora_qor_webrtc::python::connectivity
