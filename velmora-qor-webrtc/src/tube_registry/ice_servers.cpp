// The ICE server list of a new tube. Only usernames reach the log lines; passwords never do.
#include "velmora-qor-webrtc/src/tube_registry/ice_servers.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/resource_manager.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using platform::rtc::IceServer;

namespace {

// Log target shared by every message this file writes.
constexpr const char* kIceServersTarget = "velmora_qor_webrtc::tube_registry";
// Fresh router credentials are asked for with this lifetime, and it stands in for a missing one.
constexpr uint64_t kIceServersTurnLifetimeSecs = 3600;

// Returns a pointer into `settings`, so it stays valid only while that map lives unchanged; a
// missing key or a non-string value gives nullptr, while an empty string is still returned.
const std::string* ice_servers_text_setting(const channel::ProtocolSettings& settings,
                                            const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_string()) {
        return nullptr;
    }
    return it->second.get_ptr<const std::string*>();
}

// True only when the key exists, holds a JSON boolean and equals `value`; a missing key or a value
// such as the string "false" never matches.
bool ice_servers_bool_setting_is(const channel::ProtocolSettings& settings, const char* key,
                                 bool value) {
    auto it = settings.find(key);
    return it != settings.end() && it->second.is_boolean() && it->second.get<bool>() == value;
}

// A URL variable adds an entry only when it holds non-empty UTF-8.
std::optional<std::string> ice_servers_env_url(const char* name) {
    // An unset variable and an empty one are treated alike.
    auto value = read_env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// One URL per entry; STUN entries leave username and credential empty.
IceServer ice_servers_entry(std::string url, std::string username = {},
                            std::string credential = {}) {
    return IceServer{{std::move(url)}, std::move(username), std::move(credential)};
}

struct IceServersLogIds {
    const std::string& tube_id;
    const std::string& conversation_id;
};

// The router's credentials, put into the pool and returned as the tube's TURN entry.
Task<std::optional<IceServer>> ice_servers_fresh_turn(const IceServerInputs& in,
                                                      RouterClient& router) {
    // The clock spans the whole router round trip, and elapsed time is taken before the reply is
    // checked, so failed requests are timed too.
    const auto started = std::chrono::steady_clock::now();
    auto asking = get_relay_access_creds(*in.vlt_config, kIceServersTurnLifetimeSecs,
                                         in.client_version, router);
    auto reply = co_await std::move(asking);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    auto& collector = metrics::METRICS_COLLECTOR();
    // A failed request is counted as a failed allocation and adds no entry; the pool is left
    // untouched.
    if (!reply) {
        VQ_ERROR(kIceServersTarget,
                 "Failed to get TURN credentials: {} (tube_id: {}, conversation_id: {}, "
                 "duration: {:.1f}ms)",
                 reply.error().display(), in.tube_id, in.conversation_id, elapsed_ms);
        collector.record_turn_allocation(in.conversation_id, elapsed_ms, false);
        co_return std::nullopt;
    }
    VQ_DEBUG(kIceServersTarget,
             "Successfully fetched TURN credentials (tube_id: {}, conversation_id: {}, duration: "
             "{:.1f}ms)",
             in.tube_id, in.conversation_id, elapsed_ms);
    const Json& creds = *reply;
    // The reply's "ttl" replaces the default only when it is a non-negative integer, so "ttl":
    // 7200 logs "7200s (2.0h)", while -5 or "7200" as text keep 3600. The value is only logged
    // here.
    uint64_t ttl = kIceServersTurnLifetimeSecs;
    if (creds.is_object()) {
        auto found = creds.find("ttl");
        if (found != creds.end() && found->is_number_integer() &&
            (found->is_number_unsigned() || found->get<int64_t>() >= 0)) {
            ttl = found->get<uint64_t>();
        }
    }
    if (verbose_enabled()) {
        VQ_DEBUG(kIceServersTarget,
                 "TURN credentials TTL: {}s ({:.1f}h) (tube_id: {}, conversation_id: {})", ttl,
                 static_cast<double>(ttl) / 3600.0, in.tube_id, in.conversation_id);
    }
    // Counted as a successful allocation before the username and password are checked, so a reply
    // lacking them still counts as a success.
    collector.record_turn_allocation(in.conversation_id, elapsed_ms, true);
    const Json* username = nullptr;
    const Json* password = nullptr;
    if (creds.is_object()) {
        auto u = creds.find("username");
        auto p = creds.find("password");
        // Both must be JSON strings; any other reply shape is treated as missing credentials.
        username = u != creds.end() && u->is_string() ? &*u : nullptr;
        password = p != creds.end() && p->is_string() ? &*p : nullptr;
    }
    if (!username || !password) {
        VQ_WARN(kIceServersTarget,
                "Invalid TURN credentials format (tube_id: {}, conversation_id: {})", in.tube_id,
                in.conversation_id);
        co_return std::nullopt;
    }
    const auto& user = username->get_ref<const std::string&>();
    // Pooled under the relay server, so the next tube on the same relay takes the pool branch in
    // ice_servers_turn instead of asking the router.
    resource_manager().pool_turn_connection(in.vrelay_server, user, password->get<std::string>());
    VQ_DEBUG(kIceServersTarget,
             "Created new TURN connection in pool (tube_id: {}, conversation_id: {}, username: "
             "{})",
             in.tube_id, in.conversation_id, user);
    if (verbose_enabled()) {
        VQ_DEBUG(kIceServersTarget,
                 "Fresh TURN credentials (tube_id: {}, conversation_id: {}, username: {})",
                 in.tube_id, in.conversation_id, user);
    }
    // The URL is the relay value with "turn:" in front and no port added: a vrelay_server of "r"
    // gives "turn:r".
    co_return ice_servers_entry(fmt::format("turn:{}", in.vrelay_server), user,
                                password->get<std::string>());
}

// At most one TURN entry: explicit settings, else the pool, else the router.
Task<std::optional<IceServer>> ice_servers_turn(const IceServerInputs& in, RouterClient& router) {
    // All three settings must be strings; if any one is missing, the others are ignored and the
    // pool or router path is used.
    const auto* url = ice_servers_text_setting(in.settings, "turn_url");
    const auto* username = ice_servers_text_setting(in.settings, "turn_username");
    const auto* password = ice_servers_text_setting(in.settings, "turn_password");
    if (url && username && password) {
        VQ_DEBUG(kIceServersTarget,
                 "Using explicit TURN credentials (tube_id: {}, conversation_id: {}, url: {})",
                 in.tube_id, in.conversation_id, *url);
        co_return ice_servers_entry(*url, *username, *password);
    }
    // No config, an empty one, or one starting with a prefix of the test-mode marker gives no TURN
    // entry and no router call. build_ice_servers already returns early for the full marker, so
    // this check catches configs that share only the prefix.
    if (!in.vlt_config || in.vlt_config->empty() ||
        in.vlt_config->starts_with(kTestModeMarker.substr(0, 9))) {
        co_return std::nullopt;
    }
    // Pooled credentials are looked up by relay server and reused without asking the router.
    if (auto pooled = resource_manager().get_pooled_turn_connection(in.vrelay_server)) {
        VQ_DEBUG(kIceServersTarget,
                 "Reusing pooled TURN connection (tube_id: {}, conversation_id: {}, username: {})",
                 in.tube_id, in.conversation_id, pooled->username);
        if (verbose_enabled()) {
            VQ_DEBUG(kIceServersTarget,
                     "Pooled TURN credentials (tube_id: {}, conversation_id: {}, username: {})",
                     in.tube_id, in.conversation_id, pooled->username);
        }
        co_return ice_servers_entry(fmt::format("turn:{}", in.vrelay_server), pooled->username,
                                    pooled->password);
    }
    auto fetching = ice_servers_fresh_turn(in, router);
    co_return co_await std::move(fetching);
}

}  // namespace

// Only the JSON boolean true counts; a missing key or any other value means false.
bool turn_only_setting(const channel::ProtocolSettings& settings) {
    return ice_servers_bool_setting_is(settings, "turn_only", true);
}

// Inputs are taken by value so that the coroutine frame owns them; the helpers receive references
// to `in` across their suspensions.
Task<std::vector<IceServer>> build_ice_servers(IceServerInputs in, RouterClient* router) {
    std::vector<IceServer> servers;
    // A config starting with the full marker yields an empty list: no STUN, no TURN and no
    // environment extras.
    if (in.vlt_config && in.vlt_config->starts_with(kTestModeMarker)) {
        VQ_INFO(kIceServersTarget,
                "QA_HARNESS_DRYRUN_ON active: using host candidates only, no STUN (tube_id: {}, "
                "conversation_id: {})",
                in.tube_id, in.conversation_id);
        co_return servers;
    }
    // Without a relay server the list is empty, and the environment's extra servers are skipped as
    // well.
    if (in.vrelay_server.empty()) {
        VQ_WARN(kIceServersTarget, "No vrelay_server provided (tube_id: {}, conversation_id: {})",
                in.tube_id, in.conversation_id);
        co_return servers;
    }
    if (!turn_only_setting(in.settings)) {
        // The STUN port is fixed: a relay "r" gives "stun:r:3478".
        auto url = fmt::format("stun:{}:3478", in.vrelay_server);
        VQ_DEBUG(kIceServersTarget, "Added STUN server (tube_id: {}, conversation_id: {}, url: {})",
                 in.tube_id, in.conversation_id, url);
        servers.push_back(ice_servers_entry(std::move(url)));
    }
    // TURN is skipped only when "use_turn" is exactly false; a missing key or true still tries for
    // one.
    if (!ice_servers_bool_setting_is(in.settings, "use_turn", false)) {
        // A null router falls back to the process-wide client.
        auto turn = ice_servers_turn(in, router ? *router : RouterClient::shared());
        if (auto entry = co_await std::move(turn)) {
            servers.push_back(std::move(*entry));
        }
    }
    // Environment extras are appended even under "turn_only"; a missing username or password
    // becomes an empty string.
    if (auto url = ice_servers_env_url("VELMORA_OSTREL_TURN_URL")) {
        VQ_INFO(kIceServersTarget,
                "Adding extra TURN server from VELMORA_OSTREL_TURN_URL (tube_id: {}, "
                "conversation_id: {}, url: {})",
                in.tube_id, in.conversation_id, *url);
        servers.push_back(ice_servers_entry(std::move(*url),
                                            read_env("VELMORA_OSTREL_TURN_USERNAME").value_or(""),
                                            read_env("VELMORA_OSTREL_TURN_PASSWORD").value_or("")));
    }
    if (auto url = ice_servers_env_url("VELMORA_OSTREL_STUN_URL")) {
        VQ_INFO(kIceServersTarget,
                "Adding extra STUN server from VELMORA_OSTREL_STUN_URL (tube_id: {}, "
                "conversation_id: {}, url: {})",
                in.tube_id, in.conversation_id, *url);
        servers.push_back(ice_servers_entry(std::move(*url)));
    }
    co_return servers;
}

platform::rtc::RtcConfiguration build_rtc_configuration(std::vector<IceServer> servers,
                                                        const channel::ProtocolSettings& settings) {
    platform::rtc::RtcConfiguration configuration;
    configuration.ice_servers = std::move(servers);
    // Relay-only goes with turn_only, which also kept the STUN entry out of the list in
    // build_ice_servers.
    configuration.ice_transport_policy = turn_only_setting(settings)
                                             ? platform::rtc::IceTransportPolicy::Relay
                                             : platform::rtc::IceTransportPolicy::All;
    return configuration;
}

}  // namespace velmora_qor_webrtc
