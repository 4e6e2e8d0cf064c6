#pragma once
// Control messages from the peer: pings, opening and closing connections, end of stream and
// metrics; and the watch on the data channel's own state.
#include <cstdint>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kProtocolTarget = "velmora_qor_webrtc::channel::protocol";

// `payload` is the control payload after its two type bytes.
platform::async::Task<ChannelResult> process_control_message(Channel& channel,
                                                             ControlMessage message_type,
                                                             platform::bytes::Bytes payload);

platform::async::Task<ChannelResult> handle_open_connection(Channel& channel,
                                                            platform::bytes::Bytes payload);

// Installs the data channel's open, close and error handlers and the monitoring task.
platform::async::Task<ChannelResult> setup_webrtc_state_monitoring(Channel& channel);

}  // namespace velmora_qor_webrtc::channel
