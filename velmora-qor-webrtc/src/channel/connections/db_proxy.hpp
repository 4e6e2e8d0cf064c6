#pragma once
// The negotiation with a database proxy on a freshly connected backend socket: select the
// database type, answer the parameters the proxy asks for, wait until it is ready.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "tessel-protocol/src/instruction.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/channel/shared_state.hpp"

namespace velmora_qor_webrtc::channel {

using DbParams = AsyncShared<std::map<std::string, std::string>>;

// The value sent for one parameter the proxy asked for; the empty text when the map lacks it.
std::string proxy_param_value(const std::map<std::string, std::string>& params,
                              std::string_view name);

// On success, the bytes the proxy sent behind 'ready' (the first bytes of the session, often
// none). The error is the text reported to the peer. Abandoning the task at any wait (the
// caller's time limit) ends it with the cancellation exception, never with an error value.
platform::async::Task<tl::expected<std::string, std::string>> perform_database_proxy_handshake(
    asio::ip::tcp::socket& socket, std::string channel_id, std::string conversation_id,
    uint32_t conn_no, std::string db_type, DbParams db_params, BufferPool pool);

// Reads until one whole instruction is buffered and accepts it only when it is `expected`;
// bytes behind it stay in `buffer`.
platform::async::Task<tl::expected<tessel_protocol::OwnedInstruction, std::string>>
read_expected_proxy_instruction(asio::ip::tcp::socket& socket, platform::bytes::BytesMut& buffer,
                                std::string channel_id, std::string conversation_id,
                                std::string expected, uint32_t conn_no);

}  // namespace velmora_qor_webrtc::channel
