#pragma once
// The server side of SOCKS5 (RFC 1928) for a channel's local clients: no authentication, the
// CONNECT command only, IPv4, domain-name and IPv6 destinations. The destination a client asks for
// travels to the peer in the OpenConnection payload, so this side never connects anywhere itself;
// the client hears the success reply only once the peer has opened the connection.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/bytes/bytes.hpp"

namespace qor_socks5 {

inline constexpr const char* kHandshakeLogTarget = "qor_socks5::handshake";

// Reply codes this side writes.
inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyGeneralFailure = 0x01;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr uint8_t kReplyAddressTypeNotSupported = 0x08;

// The I/O failure that no system error code names. A write that accepts no bytes is
// platform::async::WriteErrc::WriteZero.
enum class Socks5Errc {
    UnexpectedEof = 1,  // "early eof": the client closed before the bytes arrived
};
const std::error_category& socks5_category();
std::error_code make_error_code(Socks5Errc e);

struct Socks5Error {
    std::error_code io;  // empty for a protocol failure
    std::string text;    // the display text
    friend bool operator==(const Socks5Error&, const Socks5Error&) = default;
};

template <class T>
using Socks5Result = tl::expected<T, Socks5Error>;

struct Socks5Target {
    std::string host;  // dotted IPv4, the domain name as sent, or eight uncompressed hex groups
    uint16_t port = 0;
    friend bool operator==(const Socks5Target&, const Socks5Target&) = default;
};

// The client's socket, handed back after its request has been read (and nothing beyond it), with
// the destination it asked for.
struct AcceptedRequest {
    asio::ip::tcp::socket socket;
    Socks5Target target;
};

// Greets the client and reads its request. Owns the socket: whatever fails, it is closed when
// the operation ends. A cancelled task ends with asio's operation_aborted exception.
platform::async::Task<Socks5Result<AcceptedRequest>> socks5_handshake(asio::ip::tcp::socket socket);

// The OpenConnection payload: conn_no, host length, host, port, all big-endian.
void put_open_payload(platform::bytes::BytesMut& out, uint32_t conn_no, const Socks5Target& target);

// The request reply: version 5, the code, bound address 0.0.0.0, bound port 0.
std::array<uint8_t, 10> reply_bytes(uint8_t code);
platform::async::Task<Socks5Result<void>> send_socks5_reply(asio::ip::tcp::socket& socket,
                                                            uint8_t code);

// Refuses a client that may not use the proxy, answering its greeting in a form it understands,
// then ends the stream in order and closes the socket. The whole greeting is read first (for a
// second at most), so that no unread byte turns the close into a reset that could cost the client
// the refusal. A client that leaves before its first two bytes is closed in silence; one that
// stays silent is closed in silence too, and the rejection fails with a time-out error.
platform::async::Task<Socks5Result<void>> reject_socks5_client(asio::ip::tcp::socket socket);

// Reads the OpenConnection payload after its conn_no; bytes after the port are ignored.
Socks5Result<Socks5Target> parse_socks5_target(std::span<const uint8_t> payload);

}  // namespace qor_socks5

template <>
struct std::is_error_code_enum<qor_socks5::Socks5Errc> : std::true_type {};
