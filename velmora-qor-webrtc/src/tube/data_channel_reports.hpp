#pragma once
// The router's view of a tube's data channels: opened (the tube is Ready) and closed.
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// Starts the open-wait task and its watcher and registers the close handler; never waits.
void setup_data_channel_handlers(std::shared_ptr<Tube> tube, WebRtcDataChannel data_channel,
                                 std::string label, std::string vlt_config,
                                 std::string callback_token, std::string client_version);

platform::async::Task<tl::expected<void, std::string>> report_connection_open(
    std::shared_ptr<Tube> tube, std::string vlt_config, std::string callback_token,
    std::string client_version);
platform::async::Task<tl::expected<void, std::string>> report_connection_close(
    std::shared_ptr<Tube> tube, std::string vlt_config, std::string callback_token,
    std::string client_version);

}  // namespace velmora_qor_webrtc
