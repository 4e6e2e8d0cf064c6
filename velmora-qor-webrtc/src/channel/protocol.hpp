#pragma once
// Control messages from the peer: pings, opening and closing connections, end of stream and
// metrics; and the watch on the data channel's own state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kProtocolTarget = "velmora_qor_webrtc::channel::protocol";

// `payload` is the control payload after its two type bytes.
platform::async::Task<ChannelResult> process_control_message(Channel& channel,
                                                             ControlMessage message_type,
                                                             platform::bytes::Bytes payload);

platform::async::Task<ChannelResult> handle_open_connection(Channel& channel,
                                                            platform::bytes::Bytes payload);

// Installs the data channel's open, close and error handlers and the monitoring task. Never
// fails; the result is there for the run loop's service slot.
platform::async::Task<ChannelResult> setup_webrtc_state_monitoring(Channel& channel);

// The handlers behind process_control_message, one per message type.
platform::async::Task<ChannelResult> handle_ping(Channel& channel, platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_pong(Channel& channel, platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_close_connection(Channel& channel,
                                                             platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_connection_opened(Channel& channel,
                                                              platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_send_eof(Channel& channel,
                                                     platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_metrics_request(Channel& channel,
                                                            platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_metrics_response(Channel& channel,
                                                             platform::bytes::Bytes payload);
platform::async::Task<ChannelResult> handle_metrics_config(Channel& channel,
                                                           platform::bytes::Bytes payload);

// Closes one connection because the peer asked for it; nothing is sent back.
platform::async::Task<void> close_connection_no_message(Channel& channel, uint32_t conn_no,
                                                        CloseConnectionReason reason);

// Error, ErrorRecording, GuacdError, DecryptionFailed, ConfigurationError, ProtocolError and
// ProxyError: logged at error level, and only replaced by one another in the close-reason slot.
bool is_error_class(CloseConnectionReason reason);
// What the close-reason slot holds after a whole-channel close with `incoming`.
CloseConnectionReason close_reason_after(std::optional<CloseConnectionReason> stored,
                                         CloseConnectionReason incoming);

// The MetricsResponse document for the channel's conversation, from the given collector.
platform::bytes::Bytes build_metrics_response(const Channel& channel);
std::string metrics_response_text(std::string_view conversation_id,
                                  const metrics::MetricsCollector& collector);

}  // namespace velmora_qor_webrtc::channel
