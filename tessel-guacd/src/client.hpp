#pragma once
// Negotiates a Guacamole session with guacd on a freshly connected backend socket, before any
// byte is relayed: opens a new session of a protocol, or joins an existing one by its connection
// id, optionally read-only.
//
// The handshake has no time limit of its own; the caller bounds it and may abandon it at any
// wait (it then ends with the cancellation exception, never with an error value). Every other
// failure is an error value whose display text the caller reports to the peer. On failure the
// caller closes the connection.
#include <cstdint>
#include <string>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "tessel-guacd/src/guacd_params.hpp"
#include "tessel-guacd/src/handshake_error.hpp"

namespace tessel_guacd {

struct GuacdSession {
    // Bytes guacd sent behind ready that arrived in the same read: the start of the session's
    // stream, which the relay must forward before anything it reads from the socket itself.
    std::string pending;
};

// `socket` is used for reading and writing by the handshake alone until it returns. The ids and
// conn_no only label log lines (conn_no also appears in one error text).
platform::async::Task<tl::expected<GuacdSession, HandshakeError>> perform_guacd_handshake(
    asio::ip::tcp::socket& socket, SharedGuacdParams guacd_params, std::string channel_id,
    std::string conversation_id, uint32_t conn_no);

}  // namespace tessel_guacd
