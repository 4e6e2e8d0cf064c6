#pragma once
// The network self-test an operator runs from Python: can this host reach a relay server well
// enough for WebRTC, and if not, where does it break? Six checks run one after another; each one
// leaves a record in the report, and a summary with advice for IT staff closes it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/router_helpers.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"

namespace platform::rtc {
class PeerConnection;
}

namespace velmora_qor_webrtc::python::connectivity {

inline constexpr const char* kConnectivityTarget = "velmora_qor_webrtc::python::connectivity";

// The one failure of a whole run: TURN is wanted and nothing can supply credentials.
inline constexpr const char* kMissingTurnCredentials =
    "TURN server testing requires either vlt_config with client_version or username/password "
    "parameters";

// Host names of the public cloud endpoints whose reachability the test reports (comma-separated
// "host:port" entries); tests point it at loopback so that nothing leaves the machine.
inline constexpr const char* kCloudEndpointsVariable = "VELMORA_CONNECTIVITY_CLOUD_ENDPOINTS";

using Json = nlohmann::json;
using Settings = std::map<std::string, Json>;

struct TestInputs {
    std::string server;
    Settings settings;
    uint64_t timeout_seconds = 30;
    std::optional<std::string> vlt_config;
    std::optional<std::string> client_version;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct CloudEndpoint {
    std::string host;
    uint16_t port = 443;
};

// Asks the router for relay credentials (configuration, client version).
using RelayCredentialFetch = std::function<platform::async::Task<tl::expected<Json, RouterError>>(
    std::string vlt_config, std::string client_version)>;

// What a run reaches beyond its inputs.
struct TestEnvironment {
    std::vector<CloudEndpoint> cloud_endpoints;
    RelayCredentialFetch fetch_credentials;
    RuntimeHandle runtime;  // null: the process-wide one
    // Sees the test connection just before it is closed; tests hold the stack up there.
    std::function<void(platform::rtc::PeerConnection&)> before_close;
};

// The public endpoints (or the variable's list) and the router client.
TestEnvironment default_environment();

// The finished report, or the text of the one failure of a whole run.
platform::async::Task<tl::expected<Json, std::string>> test_webrtc_connectivity(
    TestInputs inputs, TestEnvironment environment);

}  // namespace velmora_qor_webrtc::python::connectivity
