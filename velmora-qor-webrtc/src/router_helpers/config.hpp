#pragma once
// The device configuration handed in from Python (`vlt_config`), the router's base URL derived
// from it, and the process-wide instance id sent with every router request. Pure: no network,
// no logging.
//
// A configuration is JSON text, or that text in standard base64; every reader here accepts
// both, so a device works the same whichever form it was given in.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

namespace velmora_qor_webrtc {

// A configuration equal to this switches the router client to test mode.
inline constexpr std::string_view kTestModeMarker = "QA_HARNESS_DRYRUN_ON";
// The relay host that test mode talks to instead of the router.
inline constexpr std::string_view kTestRelayHost = "relay.qadryrun.invalid";
// The government-cloud router domain, and the domain its router really answers at.
inline constexpr std::string_view kGovCloudDomain = "govcloud.velmora-vault.com";
inline constexpr std::string_view kGovCloudRouterDomain = "velmora-vault.com";

inline constexpr const char* kRouterHostVariable = "VQOR_ROUTER_HOST";

struct ConfigError {
    enum class Kind { Base64, Utf8, Json };
    Kind kind;
    std::string reader_message;

    // "Failed to decode base64: {}", "Failed to convert to UTF-8: {}", "Failed to parse JSON: {}".
    std::string display() const;
};

struct VltConfig {
    std::string client_id;
    std::string hostname;
};

// Taken for base64 when its length is a multiple of 4 or it ends in "=", and every character is
// a Unicode letter or digit or one of "+-/_=".
bool looks_like_base64(std::string_view text);

// The configuration's JSON text: decoded when it looks like base64, else the text itself.
tl::expected<std::string, ConfigError> config_json_text(std::string_view vlt_config);

// The members `clientId` and `hostname` (strings, required, each at most once; others skipped),
// from an object or a two-element array, with nothing but whitespace after it.
tl::expected<VltConfig, ConfigError> read_vlt_config(std::string_view vlt_config);

// Scheme, host and whatever else the source gave, with ws/wss mapped to http/https and
// "https://" put in front of a bare host. Reads VQOR_ROUTER_HOST at every call.
tl::expected<std::string, RouterError> get_router_base_url(std::string_view vlt_config);

// Set once per process; later calls fail with "Instance ID already initialized". An empty text
// is a value like any other.
tl::expected<void, std::string> set_instance_id(std::string instance_id);
std::optional<std::string> instance_id();

}  // namespace velmora_qor_webrtc
