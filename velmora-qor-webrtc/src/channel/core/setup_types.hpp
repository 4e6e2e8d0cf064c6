#pragma once
// What the settings dictionary decides for a channel: its conversation type, time-outs, ConnectAs
// permissions and per-protocol state. Reading JSON is left to the units that parse settings.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc::channel {

// The value of the settings key "conversationType".
enum class ConversationType : uint8_t {
    Tunnel,
    Ssh,
    Rdp,
    Vnc,
    Http,
    Kubernetes,
    Telnet,
    Tn3270,
    Tn5250,
    Mysql,
    SqlServer,
    Postgresql,
    Oracle,
    Mariadb,
    Mongodb,
    Redis,
    Elasticsearch,
    Clickhouse,
    Dynamodb,
    PythonHandler,
};
// Exact, case-sensitive; "postgres" also reads as postgresql.
std::optional<ConversationType> conversation_type_from_text(std::string_view text);
std::string_view to_string(ConversationType type);
// The value of guacd's "protocol" parameter for the type.
std::string_view guacd_protocol_name(ConversationType type);

struct TunnelTimeouts {
    platform::async::Duration read = platform::async::Duration::from_secs(15);
    platform::async::Duration guacd_handshake = platform::async::Duration::from_secs(10);
};

struct ConnectAsSettings {
    bool allow_supply_user = false;
    bool allow_supply_host = false;
    std::optional<std::string> ostrel_private_key;

    // An object by field name or an array of the three values in order.
    static tl::expected<ConnectAsSettings, std::string> deserialize(const nlohmann::json& value);
    // Shows the key as "[redacted]".
    std::string debug() const;
};

struct PortForwardState {
    std::optional<std::string> target_host;
    std::optional<uint16_t> target_port;
};
struct PythonHandlerState {
    // The Python-handled connection set.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::set<uint32_t>> active_connections = std::make_shared<std::set<uint32_t>>();
};
struct Socks5State {};
struct GuacdState {};
struct DatabaseProxyState {};
// One alternative per ActiveProtocol, in the same order.
using ProtocolState =
    std::variant<Socks5State, GuacdState, PortForwardState, PythonHandlerState, DatabaseProxyState>;

}  // namespace velmora_qor_webrtc::channel
