#pragma once
// The byte-level pieces the handshake and the rejection share; internal to this package.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "platform/async/task.hpp"
#include "qor-socks5/src/handshake.hpp"

namespace qor_socks5::detail {

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr std::array<uint8_t, 2> kMethodRefused{kVersion, kNoAcceptableMethod};
inline constexpr std::array<uint8_t, 2> kMethodAccepted{kVersion, kMethodNoAuth};

Socks5Error io_error(std::error_code code);
Socks5Error protocol_error(std::string text);

// Reads exactly buf.size() bytes and never more, so that whatever the client sends after its
// request stays in the socket for the connection's reader. The client closing first is "early
// eof". A cancelled task ends as cancelled, never as a failed handshake.
platform::async::Task<Socks5Result<void>> read_exact(asio::ip::tcp::socket& socket,
                                                     std::span<uint8_t> buf);

// Ends the stream in order: the send direction first, then what the client already sent is read
// and dropped (up to 64 KiB; past that a flooding client gets the reset it asked for), then the
// socket closes. Closing a socket that still holds unread bytes makes the kernel answer with a
// reset, which can overtake the reply just written or make the client's stack throw it away.
void close_gracefully(asio::ip::tcp::socket& socket);

platform::async::Task<Socks5Result<void>> write_all(asio::ip::tcp::socket& socket,
                                                    std::span<const uint8_t> bytes);

}  // namespace qor_socks5::detail
