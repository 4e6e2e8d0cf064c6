// The run: header entries, the six checks in order, then the summary.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/python/connectivity.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/public_names.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/steps.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;
using platform::async::Task;

// Lifetime asked of the router for fetched TURN credentials, one hour.
constexpr uint64_t kRouterCredentialTtlSecs = 3600;

// The default RelayCredentialFetch: it forwards both arguments to the router helper together with
// the fixed lifetime above.
Task<tl::expected<Json, RouterError>> fetch_from_router(std::string vlt_config,
                                                        std::string client_version) {
    co_return co_await get_relay_access_creds(std::move(vlt_config), kRouterCredentialTtlSecs,
                                              std::move(client_version));
}

// "host:port" entries, comma-separated; an entry without a valid port is skipped.
std::vector<CloudEndpoint> endpoints_from_text(std::string_view text) {
    // Example: "hostA:443, hostB:0,hostC" keeps only hostA on 443, since port 0 fails the range
    // check and hostC has no colon. rfind splits at the last colon, so everything before it is the
    // host.
    std::vector<CloudEndpoint> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view entry = platform::text::trim_unicode_space(text.substr(0, comma));
        // With no comma the rest of the text is consumed, so the loop ends after this entry; a
        // trailing comma leaves nothing further to parse.
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        const size_t colon = entry.rfind(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto port = parse_env_u64(entry.substr(colon + 1));
        if (!port || *port == 0 || *port > UINT16_MAX) {
            continue;
        }
        out.push_back({std::string(entry.substr(0, colon)), static_cast<uint16_t>(*port)});
    }
    return out;
}

json settings_object(const Settings& settings) {
    json out = json::object();
    for (const auto& [key, value] : settings) {
        out[key] = value;
    }
    return out;
}

}  // namespace

// When the variable is present its list replaces both default endpoints, even if no entry in it
// parses, and step 2 then tests nothing.
TestEnvironment default_environment() {
    TestEnvironment env;
    if (auto listed = read_env(kCloudEndpointsVariable)) {
        env.cloud_endpoints = endpoints_from_text(*listed);
    } else {
        env.cloud_endpoints = {{std::string(kCloudServiceDomain), 443},
                               {std::string(kCloudWebSite), 443}};
    }
    env.fetch_credentials = fetch_from_router;
    return env;
}

Task<tl::expected<Json, std::string>> test_webrtc_connectivity(TestInputs inputs,
                                                               TestEnvironment environment) {
    const auto start = std::chrono::steady_clock::now();
    // Read once here and shared by step 5, step 6 and the summary, so all three agree on whether
    // TURN was used.
    const TurnFlags flags = read_turn_flags(inputs.settings);
    // Known before anything runs: a run that would end without credentials is refused at once
    // rather than after every other check has been thrown away.
    if (flags.use_turn && !turn_credentials_possible(inputs)) {
        co_return tl::make_unexpected(std::string(kMissingTurnCredentials));
    }
    VQ_INFO(kConnectivityTarget, "Starting WebRTC connectivity test for server: {}", inputs.server);
    json report = json::object();
    report["server"] = inputs.server;
    report["test_started_at"] = platform::text::rfc3339(std::chrono::system_clock::now());
    report["timeout_seconds"] = inputs.timeout_seconds;
    report["settings"] = settings_object(inputs.settings);

    // The steps run strictly one after another. A failed check is only recorded under its key and
    // never stops the checks after it.
    auto resolving = dns_resolution_step(inputs.server);
    report["dns_resolution"] = co_await std::move(resolving);
    auto reaching = cloud_reachability_step(environment.cloud_endpoints);
    report["aws_connectivity"] = co_await std::move(reaching);
    auto connecting = relay_tcp_step(inputs.server);
    report["tcp_connectivity"] = co_await std::move(connecting);
    report["udp_binding"] = udp_binding_step();
    report["ice_configuration"] = ice_configuration_step(inputs.server, flags);
    auto peering = peer_connection_step(inputs, flags, environment);
    auto peered = co_await std::move(peering);
    // Only step 6 can end the run: its error is returned in place of the report, and every record
    // gathered so far is dropped.
    if (!peered) {
        co_return tl::make_unexpected(std::move(peered.error()));
    }
    report["webrtc_peer_connection"] = std::move(*peered);

    // start is a steady clock reading used for the total duration; the wall clock is used only for
    // the start timestamp.
    co_return build_connectivity_summary(std::move(report), start, inputs.server, flags.use_turn);
}

}  // namespace velmora_qor_webrtc::python::connectivity
