#pragma once
// A Channel on a data channel the tube holds: its set-up (shared by the tube's own data channels
// and those the peer opens), the record the router reports read, and the run timeouts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// Read timeout of `timeout_seconds`, guacd handshake timeout of two thirds of it; none without.
// Seconds that are not finite, negative or too large for a duration give none as well.
std::optional<channel::TunnelTimeouts> tunnel_timeouts_from(std::optional<double> timeout_seconds);
// "Some(TunnelTimeouts { read: 3s, guacd_handshake: 2s })" or "None".
std::string tunnel_timeouts_debug(const std::optional<channel::TunnelTimeouts>& timeouts);

// True only for "guacd_params" holding "recordingenabled" as the JSON boolean true.
bool recording_enabled_in(const ProtocolSettings& settings);

// What a channel set-up needs besides the tube.
struct ChannelSetup {
    std::string name;
    ProtocolSettings settings;
    bool server_mode = false;
    std::optional<std::string> callback_token = std::nullopt;
    std::optional<std::string> vlt_config = std::nullopt;
    std::string client_version;
    std::optional<PythonHandlerSender> python_handler_tx = std::nullopt;
    std::optional<channel::TunnelTimeouts> timeouts = std::nullopt;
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

// The handles by which the tube reaches one channel. The close-reason cell is also the channel's
// identity, which its metadata entry carries.
struct ChannelRegistration {
    platform::async::Notify shutdown_notifier;
    CloseReasonCell close_reason;
};
ChannelRegistration channel_registration_of(const channel::Channel& channel);

// Whether two handles are one notifier.
bool same_notifier(const platform::async::Notify& a, const platform::async::Notify& b);

// Inserts the channel's metadata, shutdown notifier and close-reason cell under the name (each
// map locked on its own) and logs "Registered channel metadata with tube". An earlier channel's
// entries under the name are replaced; that channel runs on, and its end leaves the new entries
// alone.
platform::async::Task<void> register_channel_metadata(std::shared_ptr<Tube> tube, std::string name,
                                                      ChannelMetadata metadata,
                                                      ChannelRegistration registration);
// Each takes the channel's entry under the name out only while it is still that channel's own;
// the first says whether it did.
platform::async::Task<bool> remove_own_shutdown_notifier(std::shared_ptr<Tube> tube,
                                                         std::string name,
                                                         platform::async::Notify own);
platform::async::Task<void> remove_own_close_reason(std::shared_ptr<Tube> tube, std::string name,
                                                    CloseReasonCell own);
// Takes the entries of a channel that will never run back out of the maps (each only while it is
// that channel's own), so the tube does not count it as active.
platform::async::Task<void> unregister_unstarted_channel(std::shared_ptr<Tube> tube,
                                                         std::string name,
                                                         ChannelRegistration registration);

// Where a channel's local listener listens, read from the bound socket ("127.0.0.1:40123",
// "[::1]:40123").
struct ChannelListener {
    uint16_t port = 0;
    std::string address;
};

// Everything Tube::create_channel takes.
struct CreateChannelArgs {
    std::string channel_name;
    WebRtcDataChannel data_channel;
    std::optional<double> timeout_seconds;
    ProtocolSettings protocol_settings;
    std::optional<std::string> callback_token;
    std::optional<std::string> vlt_config;
    std::optional<std::string> client_version;
    std::optional<PythonHandlerSender> python_handler_tx;
};

// Tube::create_channel, reporting the listener's bound address as well as its port.
platform::async::Task<tl::expected<std::optional<ChannelListener>, std::string>>
create_channel_with_listener(std::shared_ptr<Tube> tube, CreateChannelArgs args);

}  // namespace velmora_qor_webrtc
