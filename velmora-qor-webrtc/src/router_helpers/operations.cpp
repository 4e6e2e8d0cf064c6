/*
 * Reports a device's connection state to the router and fetches relay credentials through a
 * RouterClient, returning early in test mode. post_connection_state checks the configuration and
 * turns the JSON token into one string or a list of strings. It then builds a
 * ConnectionStateRequest, serialises it with to_json and sends it as a POST.
 * get_relay_access_creds sends a GET with an optional expiry query. Both coroutines pass the
 * configuration and client version on to the router and return its errors as they are.
 */
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

namespace {

// Any configuration that begins with the marker counts here, whatever follows it, whereas
// get_relay_access_creds needs an exact match.
bool begins_with_test_marker(const std::string& vlt_config) {
    return vlt_config.size() >= kTestModeMarker.size() && vlt_config.starts_with(kTestModeMarker);
}

}  // namespace

// Each optional member becomes a key only when it is set, so the body never carries null values.
// For example, a request with only type and token gives the two keys "token" and "type".
Json ConnectionStateRequest::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    if (token) {
        out["token"] = *token;
    }
    if (tokens) {
        out["tokens"] = *tokens;
    }
    if (terminated) {
        out["terminated"] = *terminated;
    }
    if (recording_duration) {
        out["recordingDuration"] = *recording_duration;
    }
    if (close_connection_reason) {
        out["closeConnectionReason"] = *close_connection_reason;
    }
    if (ai_overall_risk_level) {
        out["aiOverallRiskLevel"] = *ai_overall_risk_level;
    }
    if (ai_overall_summary) {
        out["aiOverallSummary"] = *ai_overall_summary;
    }
    return out;
}

// dump() throws on strings that are not valid UTF-8. The placeholder keeps logging and error
// messages from failing in turn.
std::string serialize_or_placeholder(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return "failed to serialize";
    }
}

platform::async::Task<tl::expected<void, RouterError>> post_connection_state(
    std::string vlt_config, std::string connection_state, Json token,
    std::optional<bool> is_terminated, std::string client_version,
    std::optional<uint64_t> recording_duration, std::optional<uint32_t> closure_reason,
    std::optional<std::string> ai_overall_risk_level, std::optional<std::string> ai_overall_summary,
    RouterClient& router) {
    // An empty configuration is refused and logged as an error before any test-mode check is made.
    if (vlt_config.empty()) {
        VQ_ERROR(kRouterTarget,
                 "post_connection_state called with empty vlt_config in non-test mode. This is "
                 "not allowed. (connection_state: {})",
                 connection_state);
        co_return tl::make_unexpected(RouterError(VRouterError{
            "VLT config is empty and not in test mode. Cannot post connection state."}));
    }
    // Only the text before the first '_' is logged, which is "QA" for the marker, so the rest of
    // the configuration stays out of the log.
    if (begins_with_test_marker(vlt_config)) {
        VQ_DEBUG(kRouterTarget,
                 "TEST MODE: Skipping post_connection_state (connection_state: {}, "
                 "vlt_config_prefix: {})",
                 connection_state, vlt_config.substr(0, vlt_config.find('_')));
        co_return tl::expected<void, RouterError>{};
    }
    std::optional<std::string> single;
    std::optional<std::vector<std::string>> many;
    // A string fills token. An array fills tokens with its string elements only and drops the
    // others, so [1,"a"] sends tokens ["a"] and an empty array sends tokens [].
    if (token.is_string()) {
        single = token.get<std::string>();
    } else if (token.is_array()) {
        many.emplace();
        for (const auto& t : token) {
            if (t.is_string()) {
                many->push_back(t.get<std::string>());
            }
        }
    } else {
        // Null, numbers, booleans and objects are refused, with the token's JSON text in the
        // message.
        co_return tl::make_unexpected(
            RouterError(VRouterError{"Invalid token type: " + serialize_or_placeholder(token)}));
    }
    const ConnectionStateRequest req{connection_state,
                                     std::move(single),
                                     std::move(many),
                                     is_terminated,
                                     recording_duration,
                                     closure_reason,
                                     std::move(ai_overall_risk_level),
                                     std::move(ai_overall_summary)};
    // The skip variable is read on every call, after the token has been checked, so a token of the
    // wrong type still fails while skipping is on.
    if (read_env(kSkipConnectionStateVariable)) {
        VQ_DEBUG(kRouterTarget,
                 "ENV VAR TEST_MODE: Skipping post_connection_state due to "
                 "TEST_MODE_SKIP_POST_CONNECTION_STATE env var (connection_state: {})",
                 connection_state);
        co_return tl::expected<void, RouterError>{};
    }
    Json body = req.to_json();
    // The body is serialised for the log only when verbose logging is on.
    if (is_verbose_logging()) {
        VQ_DEBUG(kRouterTarget, "Sending connection state to router (request_body: {})",
                 serialize_or_placeholder(body));
    }
    auto sending = router.request(std::move(vlt_config), "POST", "api/device/connect_state",
                                  std::move(body), std::nullopt, std::move(client_version));
    auto answer = co_await std::move(sending);
    // A router failure is passed on unchanged; the content of a successful answer is discarded.
    if (!answer) {
        co_return tl::make_unexpected(std::move(answer.error()));
    }
    co_return tl::expected<void, RouterError>{};
}

platform::async::Task<tl::expected<Json, RouterError>> get_relay_access_creds(
    std::string vlt_config, std::optional<uint64_t> expire_sec, std::string client_version,
    RouterClient& router) {
    // Only a configuration exactly equal to the marker gets these fixed credentials. A longer text
    // that begins with the marker is sent to the router.
    if (vlt_config == kTestModeMarker) {
        co_return Json{
            {"username", "test_username"}, {"password", "dummy_credval"}, {"ttl", 86400}};
    }
    QueryMap query;
    // Without expire_sec no query parameter is sent. A value of 3600, for example, sends
    // expire-sec=3600.
    if (expire_sec) {
        query.emplace("expire-sec", std::to_string(*expire_sec));
    }
    auto sending = router.request(std::move(vlt_config), "GET", "api/device/relay_access_creds",
                                  std::nullopt, std::move(query), std::move(client_version));
    co_return co_await std::move(sending);
}

}  // namespace velmora_qor_webrtc
