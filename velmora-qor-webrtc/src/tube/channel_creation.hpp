#pragma once
// A Channel on a data channel the tube holds: its set-up (shared by the tube's own data channels
// and those the peer opens), the record the router reports read, and the run timeouts.
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// Read timeout of `timeout_seconds`, guacd handshake timeout of two thirds of it; none without.
std::optional<channel::TunnelTimeouts> tunnel_timeouts_from(std::optional<double> timeout_seconds);

// True only for "guacd_params" holding "recordingenabled" as the JSON boolean true.
bool recording_enabled_in(const ProtocolSettings& settings);

// What a channel set-up needs besides the tube.
struct ChannelSetup {
    std::string name;
    ProtocolSettings settings;
    bool server_mode = false;
    std::optional<std::string> callback_token;
    std::optional<std::string> vlt_config;
    std::string client_version;
    std::optional<PythonHandlerSender> python_handler_tx;
    std::optional<channel::TunnelTimeouts> timeouts;
    WebRtcDataChannel data_channel;
    // Activity tracking of every received message.
    std::shared_ptr<WebRtcPeerConnection> peer_connection;
};

// Builds the Channel, installs its message handler in place of the early capture and hands it
// the early messages in arrival order.
platform::async::Task<tl::expected<std::unique_ptr<channel::Channel>, std::string>>
setup_channel_for_data_channel(std::shared_ptr<Tube> tube, ChannelSetup setup);

// The record read back from the built channel.
ChannelMetadata channel_metadata_for(const channel::Channel& channel,
                                     const ProtocolSettings& settings);
// Inserts the channel's metadata, shutdown notifier and close-reason cell under its name (each
// map locked on its own) and logs "Registered channel metadata with tube".
platform::async::Task<void> register_channel_metadata(std::shared_ptr<Tube> tube, std::string name,
                                                      ChannelMetadata metadata);

}  // namespace velmora_qor_webrtc
