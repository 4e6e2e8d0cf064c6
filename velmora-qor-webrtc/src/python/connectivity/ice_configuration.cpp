// Step 5 and the TURN credentials of step 6: which relay services the run uses, and who
// supplies the password for the TURN one.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/steps.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;

// Any value that is not a JSON boolean falls back, so {"use_turn": "no"} still reads as true.
bool flag_or(const Settings& settings, const char* key, bool fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->second.is_boolean() ? it->second.get<bool>() : fallback;
}

bool has_test_marker(const std::string& vlt_config) {
    return vlt_config.size() >= kTestModeMarker.size() &&
           std::string_view(vlt_config).substr(0, kTestModeMarker.size()) == kTestModeMarker;
}

bool has_passed_credentials(const TestInputs& inputs) {
    return inputs.username.has_value() && inputs.password.has_value();
}

// Only the plain "turn:" URL on 3478 gets the credentials; the "turns:" URL listed in step 5 is
// not part of the servers built here.
platform::rtc::IceServer turn_server(const std::string& server, std::string username,
                                     std::string password) {
    return {{fmt::format("turn:{}:3478", server)}, std::move(username), std::move(password)};
}

// Accepts an unsigned value or a non-negative signed integer, so 3600 logs "3600s (1.0h)"; a
// negative, fractional or missing ttl logs that none was found.
void log_router_ttl(const Json& answer) {
    if (answer.is_object()) {
        auto ttl = answer.find("ttl");
        if (ttl != answer.end() &&
            (ttl->is_number_unsigned() || (ttl->is_number_integer() && ttl->get<int64_t>() >= 0))) {
            const auto seconds = ttl->get<uint64_t>();
            VQ_DEBUG(kConnectivityTarget, "Router returned TURN TTL: {}s ({:.1f}h)", seconds,
                     static_cast<double>(seconds) / 3600.0);
            return;
        }
    }
    VQ_DEBUG(kConnectivityTarget, "No TTL in router response");
}

}  // namespace

// An empty map returns the struct's own defaults; otherwise each missing or non-boolean key falls
// back to use_turn true and turn_only false.
TurnFlags read_turn_flags(const Settings& settings) {
    if (settings.empty()) {
        return {};
    }
    return {flag_or(settings, "use_turn", true), flag_or(settings, "turn_only", false)};
}

// Reports URLs only and contacts nothing, so success is always true. use_turn with turn_only false
// lists three URLs; turn_only without use_turn lists none.
Json ice_configuration_step(const std::string& server, TurnFlags flags) {
    VQ_INFO(kConnectivityTarget, "Step 5: Testing WebRTC ICE configuration");
    const auto start = std::chrono::steady_clock::now();
    json urls = json::array();
    if (!flags.turn_only) {
        urls.push_back(fmt::format("stun:{}:3478", server));
    }
    if (flags.use_turn) {
        urls.push_back(fmt::format("turn:{}:3478", server));
        urls.push_back(fmt::format("turns:{}:5349", server));
    }
    const size_t count = urls.size();
    return json::object(
        {{"duration_ms", elapsed_ms(start)},
         {"ice_servers", std::move(urls)},
         {"message", fmt::format("Generated ICE configuration with {} servers", count)},
         {"server_count", count},
         {"success", true},
         {"turn_only", flags.turn_only},
         {"use_turn", flags.use_turn}});
}

// The router path needs a non-empty configuration, a client version, and a configuration that does
// not start with the test-mode marker.
bool router_may_supply_credentials(const TestInputs& inputs) {
    return inputs.vlt_config && !inputs.vlt_config->empty() && inputs.client_version &&
           !has_test_marker(*inputs.vlt_config);
}

// The driver calls this before any step runs, so a TURN run with no possible source of credentials
// is refused at once.
bool turn_credentials_possible(const TestInputs& inputs) {
    return router_may_supply_credentials(inputs) || has_passed_credentials(inputs);
}

// Tries the router first and falls back to passed credentials when the fetch fails or its answer
// lacks string username and password fields. It appends at most one server, and false means none
// was appended.
platform::async::Task<bool> resolve_turn_credentials(
    const TestInputs& inputs, const RelayCredentialFetch& fetch,
    std::vector<platform::rtc::IceServer>& servers) {
    if (router_may_supply_credentials(inputs)) {
        VQ_DEBUG(kConnectivityTarget, "Fetching TURN credentials from VLT router with 1h TTL");
        auto asking = fetch(*inputs.vlt_config, *inputs.client_version);
        auto answer = co_await std::move(asking);
        if (!answer) {
            VQ_WARN(kConnectivityTarget,
                    "Failed to get router credentials: {}, checking for passed credentials",
                    answer.error().display());
        } else {
            VQ_DEBUG(kConnectivityTarget, "Successfully fetched TURN credentials from router");
            log_router_ttl(*answer);
            const Json& a = *answer;
            if (a.is_object() && a.contains("username") && a["username"].is_string() &&
                a.contains("password") && a["password"].is_string()) {
                VQ_DEBUG(kConnectivityTarget, "Using router TURN credentials for test");
                servers.push_back(turn_server(inputs.server, a["username"].get<std::string>(),
                                              a["password"].get<std::string>()));
                co_return true;
            }
            VQ_WARN(kConnectivityTarget,
                    "Invalid router credentials format, checking for passed credentials");
        }
    }
    if (has_passed_credentials(inputs)) {
        VQ_DEBUG(kConnectivityTarget, "Using passed TURN credentials for test");
        servers.push_back(turn_server(inputs.server, *inputs.username, *inputs.password));
        co_return true;
    }
    co_return false;
}

}  // namespace velmora_qor_webrtc::python::connectivity
