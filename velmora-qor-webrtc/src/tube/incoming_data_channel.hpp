#pragma once
// Data channels the peer opens on a tube's peer connection: each is wrapped at once, so nothing
// it carries is lost, and then made into a running channel by a task of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/async.hpp"
#include "platform/rtc/data_channel.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// What the callback keeps from the tube's creation. The tube and the peer connection are held
// weakly: the stack's connection holds the callback, and the tube holds the connection.
struct DataChannelCallbackContext {
    std::weak_ptr<Tube> tube;
    ProtocolSettings settings;
    std::string callback_token;
    std::string vlt_config;
    std::weak_ptr<WebRtcPeerConnection> peer_connection;
};

// The stack's data-channel callback: wraps the channel, then starts on_data_channel and returns.
std::function<void(std::shared_ptr<platform::rtc::DataChannel>)> make_data_channel_callback(
    DataChannelCallbackContext context);

// Makes the wrapped data channel a running channel of the tube. One whose label is already in
// use is left alone, neither closed nor recorded: the channel under that label keeps it. One that
// is otherwise not taken over (the tube lacks a client version, the set-up or its listener fails,
// or the map stays locked too long) is closed, and what was recorded for it is taken out again.
// `lock_limit` bounds the wait for the data-channel map.
platform::async::Task<void> on_data_channel(
    DataChannelCallbackContext context, WebRtcDataChannel data_channel, std::string label,
    uint16_t rtc_channel_id,
    platform::async::Duration lock_limit = platform::async::Duration::from_secs(10));

}  // namespace velmora_qor_webrtc
