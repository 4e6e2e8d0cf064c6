#pragma once
// What the rest of the system asks of the router: connection-state reports and relay (TURN)
// credentials. Both honour test mode and then never reach the network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/router_helpers.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kSkipConnectionStateVariable = "TEST_MODE_SKIP_POST_CONNECTION_STATE";

struct ConnectionStateRequest {
    std::string type;
    std::optional<std::string> token;
    std::optional<std::vector<std::string>> tokens;
    std::optional<bool> terminated;
    std::optional<uint64_t> recording_duration;
    std::optional<uint32_t> close_connection_reason;
    std::optional<std::string> ai_overall_risk_level;
    std::optional<std::string> ai_overall_summary;

    // Absent members are left out; keys come out in ascending byte order.
    Json to_json() const;
};

// Compact JSON text, or "failed to serialize".
std::string serialize_or_placeholder(const Json& value);

// `token` is a JSON string ("token") or an array whose strings become "tokens"; anything else is
// refused. A configuration that begins with the test marker, or the skip variable, sends nothing.
platform::async::Task<tl::expected<void, RouterError>> post_connection_state(
    std::string vlt_config, std::string connection_state, Json token,
    std::optional<bool> is_terminated, std::string client_version,
    std::optional<uint64_t> recording_duration, std::optional<uint32_t> closure_reason,
    std::optional<std::string> ai_overall_risk_level, std::optional<std::string> ai_overall_summary,
    RouterClient& router = RouterClient::shared());

// The router's JSON answer ("username", "password", "ttl"), unchanged. A configuration equal to
// the test marker gets fixed test credentials without a request.
platform::async::Task<tl::expected<Json, RouterError>> get_relay_access_creds(
    std::string vlt_config, std::optional<uint64_t> expire_sec, std::string client_version,
    RouterClient& router = RouterClient::shared());

}  // namespace velmora_qor_webrtc
