#pragma once
// The "connect_as_settings" block: which ConnectAs targets the peer may supply, and the key that
// opens them.
#include <string>

#include <tl/expected.hpp>

#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_reader.hpp"

namespace velmora_qor_webrtc::channel::setup {

// Defaults when the key is absent; a block that does not deserialize refuses the channel.
tl::expected<ConnectAsSettings, std::string> read_connect_as(const ProtocolSettings& settings,
                                                             const LogContext& c);

}  // namespace velmora_qor_webrtc::channel::setup
