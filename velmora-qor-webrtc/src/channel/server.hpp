#pragma once
// The local listening server of a server-mode channel: loopback clients become numbered
// connections that the peer opens on its side.
#include <string>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kServerTarget = "velmora_qor_webrtc::channel::server";

// The address really bound, or an error text. Fills server_handle, server_task and
// local_server_addr. (stop_server is Channel::stop_server.)
platform::async::Task<tl::expected<asio::ip::tcp::endpoint, std::string>> start_server(
    Channel& channel, std::string listen_addr);

}  // namespace velmora_qor_webrtc::channel
