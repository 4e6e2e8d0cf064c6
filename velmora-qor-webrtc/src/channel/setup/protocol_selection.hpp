#pragma once
// What the settings decide for a channel before its record exists: the active protocol with its
// state, the guacd, port-forward or database-proxy target, and the parameter maps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_reader.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"

namespace velmora_qor_webrtc::channel::setup {

struct ProtocolPlan {
    ActiveProtocol active_protocol = ActiveProtocol::PortForward;
    ProtocolState protocol_state;
    std::optional<std::string> local_listen_addr;
    std::optional<std::string> guacd_host;
    std::optional<uint16_t> guacd_port;
    std::optional<std::string> proxy_host;
    std::optional<uint16_t> proxy_port;
    std::optional<ConversationType> handler_protocol;
    TextMap guacd_params;
    TextMap db_params;
    std::shared_ptr<const TunnelProtocol> tunnel_protocol;
};

struct PlanInputs {
    const ProtocolSettings& settings;
    ConversationType type;
    const std::string& type_text;  // as the setting holds it ("postgres" stays "postgres")
    bool has_network_checker;
    bool server_mode;
    bool has_python_handler_tx;
    LogContext log;
};

// Fails only for a Python-handled channel without its queue.
tl::expected<ProtocolPlan, std::string> plan_protocol(const PlanInputs& in);

}  // namespace velmora_qor_webrtc::channel::setup
