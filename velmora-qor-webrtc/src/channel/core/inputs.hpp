#pragma once
// What a channel is made from: the settings dictionary (JSON values by key) and the handles the
// tube passes in.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/core/setup_types.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc::channel {

// The protocol-settings dictionary; keys compared exactly.
using ProtocolSettings = std::map<std::string, nlohmann::json>;

struct ChannelInputs {
    RuntimeHandle runtime;  // where the channel's tasks run
    WebRtcDataChannel webrtc;
    platform::async::Receiver<platform::bytes::Bytes> receive_queue;
    ReceiveQueueSender receive_queue_sender;
    std::string channel_id;
    std::string conversation_id;
    std::string client_version;
    // What the tube's router reports need of the channel; kept, never logged.
    std::optional<std::string> callback_token = std::nullopt;
    std::optional<std::string> vlt_config = std::nullopt;
    std::optional<TunnelTimeouts> timeouts = std::nullopt;
    ProtocolSettings protocol_settings;
    bool server_mode = false;
    platform::async::Notify shutdown_notify;
    Capabilities capabilities = Capabilities::NONE;
    // Only a tube that serves Python-handled connections fills these.
    std::optional<platform::async::BoundedSender<PythonHandlerMessage>> python_handler_tx =
        std::nullopt;
    std::shared_ptr<HandlerRegistry> handler_registry = nullptr;
    // The tube's video output, if its peer connection carries a video track, and the queue on
    // which the channel's watched tasks report their end to the tube's close.
    std::shared_ptr<void> video_output = nullptr;
    std::optional<TaskReportSender> task_report_tx = std::nullopt;
    std::shared_ptr<HandlerEventQueue> handler_event_tx = nullptr;
    std::shared_ptr<HandlerHook> handler_hook = nullptr;
    // Per channel, so that a test can put stand-ins in one channel's place.
    ChannelServices services = default_channel_services();
    OpenConnectionServices open_services = default_open_connection_services();
};

// A port number: a non-negative JSON integer up to 65535.
std::optional<uint16_t> port_from_json_number(const nlohmann::json* value);
// "target_port": also a decimal text with an optional leading plus sign.
std::optional<uint16_t> port_from_value(const nlohmann::json* value);

}  // namespace velmora_qor_webrtc::channel
