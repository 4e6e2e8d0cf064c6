#pragma once
// Control messages from the peer: pings, opening and closing connections, end of stream and
// metrics; and the watch on the data channel's own state.
#include <cstdint>
#include <functional>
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

// The guacd target a ConnectAs block supplies, where the settings allow it.
struct ConnectAsTarget {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
};

// What the OpenConnection handling calls beyond this file. Each has a default; a test may put a
// stand-in in its place (set_open_connection_services), and the branches that come later replace
// their refusal here.
struct OpenConnectionServices {
    std::function<platform::async::Task<ChannelResult>(Channel&, asio::ip::tcp::endpoint, uint32_t,
                                                       ActiveProtocol)>
        open_backend;
    // Loads the key, decrypts the block (public key, nonce, ciphertext), applies the user to the
    // guacd parameters and yields the host and port the settings let it supply. It logs its own
    // failure; the error is the text returned to the dispatcher.
    std::function<platform::async::Task<tl::expected<ConnectAsTarget, std::string>>(
        Channel&, uint32_t, platform::bytes::Bytes block)>
        apply_connect_as;
    // Never fails the opening.
    std::function<platform::async::Task<void>(Channel&)> stage_velmoradb_handoff;
    std::function<platform::async::Task<ChannelResult>(Channel&, uint32_t)>
        start_handler_connection;
};
OpenConnectionServices default_open_connection_services();
// Replaces the process-wide services; returns the ones it replaced.
OpenConnectionServices set_open_connection_services(OpenConnectionServices services);
OpenConnectionServices open_connection_services();

}  // namespace velmora_qor_webrtc::channel
