#pragma once
// The STUN and TURN servers a new tube's peer connection may use, and the peer-connection
// configuration built from them. TURN credentials come from the tube's settings, from the
// process-wide pool, or from the router, which then fills the pool for the next tube.
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/rtc/configuration.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"

namespace velmora_qor_webrtc {

class RouterClient;

// What the list is built from.
struct IceServerInputs {
    std::string tube_id;
    std::string conversation_id;
    std::string vrelay_server;
    std::optional<std::string> vlt_config;
    std::string client_version;
    channel::ProtocolSettings settings;
};

// In this order: STUN on the relay (unless "turn_only"), one TURN entry (explicit settings,
// pooled or fresh router credentials; none when "use_turn" is false), then the environment's
// extra TURN and STUN servers. Never fails: every problem leaves an entry out and is logged.
// The router client defaults to the process's.
platform::async::Task<std::vector<platform::rtc::IceServer>> build_ice_servers(
    IceServerInputs inputs, RouterClient* router = nullptr);

// "turn_only" as the JSON boolean true.
bool turn_only_setting(const channel::ProtocolSettings& settings);

// The servers, and the relay-only policy when "turn_only" is true; the rest at the stack's
// defaults.
platform::rtc::RtcConfiguration build_rtc_configuration(
    std::vector<platform::rtc::IceServer> servers, const channel::ProtocolSettings& settings);

}  // namespace velmora_qor_webrtc
