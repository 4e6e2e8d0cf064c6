#pragma once
// Small pieces shared by the control-message handlers: reading the wire's integers and sending
// the two replies every handler may give.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/async.hpp"
#include "platform/async/endpoint_text.hpp"
#include "platform/bytes/big_endian.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"

namespace velmora_qor_webrtc::channel::detail {

using platform::bytes::read_u32_be;

// The Python-handled connection set, or none on other channels.
PythonHandlerState* python_state(Channel& channel);

// ConnectionOpened: conn_no alone, in a pooled buffer.
platform::async::Task<ChannelResult> send_connection_opened(Channel& channel, uint32_t conn_no);
// CloseConnection with the text cut to 1024 bytes, or the short form without one.
platform::async::Task<ChannelResult> send_close_connection(Channel& channel, uint32_t conn_no,
                                                           CloseConnectionReason reason,
                                                           std::optional<std::string_view> text);

// Tells the Python handler that conn_no is open; false when its queue is closed. The channel must
// have the queue.
platform::async::Task<bool> tell_python_connection_opened(Channel& channel, uint32_t conn_no);

// "[1, 2, 3]" of the channel's connection numbers in ascending order, without `except`.
std::string connection_list(const Channel& channel, std::optional<uint32_t> except = std::nullopt);

}  // namespace velmora_qor_webrtc::channel::detail

namespace velmora_qor_webrtc::channel::detail {

// How one protocol's opening ended: a result for the reply step (success, or the text that goes
// back in CloseConnection), or, with `direct`, a result returned as it is because the branch
// already answered the peer.
struct BranchEnd {
    ChannelResult result;
    bool direct = false;

    static BranchEnd reply(ChannelResult r) { return {std::move(r), false}; }
    static BranchEnd failed(std::string text) { return {tl::unexpected(std::move(text)), false}; }
    static BranchEnd returned(ChannelResult r) { return {std::move(r), true}; }
};

// Step by ActiveProtocol for a conn_no that is not in the connection map. The guacd target is
// the configured one or the one ConnectAs supplied.
platform::async::Task<BranchEnd> open_by_protocol(Channel& channel, uint32_t conn_no,
                                                  platform::bytes::Bytes tail,
                                                  std::optional<std::string> guacd_host,
                                                  std::optional<uint16_t> guacd_port);

// "127.0.0.1:4822", "[::1]:4822".
using platform::async::endpoint_text;

}  // namespace velmora_qor_webrtc::channel::detail
