/*
 * Runs the server half of a SOCKS5 exchange: the greeting, then one CONNECT request, read piece by
 * piece in the fixed order that read_request chains together. Each piece reads exactly the bytes
 * it needs, so nothing past the port is consumed. A refusal writes its answer before the error is
 * returned. socks5_handshake then either closes the socket gracefully or hands it back with the
 * target. That target travels to the peer through put_open_payload and is read back by
 * parse_socks5_target, and send_socks5_reply is left for the caller to send later.
 */
#include "qor-socks5/src/handshake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/bytes/big_endian.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "qor-socks5/src/wire.hpp"

namespace qor_socks5 {

using asio::ip::tcp;
using platform::async::Task;
using namespace detail;

namespace {

// The single command and the three address types this side accepts; any other value in the request
// header is refused with a reply code.
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAddressIpv4 = 0x01;
constexpr uint8_t kAddressDomain = 0x03;
constexpr uint8_t kAddressIpv6 = 0x04;

// Reads exactly N bytes into a zeroed array and returns the array by value; a read error passes
// through unchanged.
template <size_t N>
Task<Socks5Result<std::array<uint8_t, N>>> read_array(tcp::socket& socket) {
    std::array<uint8_t, N> bytes{};
    auto read = co_await read_exact(socket, bytes);
    if (!read) {
        co_return tl::unexpected(std::move(read.error()));
    }
    co_return bytes;
}

// Writes the answer the client is owed, then fails with `text`; when that write fails, its error
// is what the caller hears instead.
Task<Socks5Error> refuse(tcp::socket& socket, std::span<const uint8_t> answer, std::string text) {
    auto sent = co_await write_all(socket, answer);
    co_return sent ? protocol_error(std::move(text)) : std::move(sent.error());
}

// The refusals that leave an error record, which names the same fault as the error.
Task<Socks5Error> refuse_with_record(tcp::socket& socket, std::span<const uint8_t> answer,
                                     std::string text) {
    VQ_ERROR(kHandshakeLogTarget, "{}", text);
    co_return co_await refuse(socket, answer, std::move(text));
}

// Every request-stage refusal sends the 10-byte reply, e.g. code 0x07 gives 05 07 00 01 00 00 00
// 00 00 00, and logs its text.
Task<Socks5Error> refuse_request(tcp::socket& socket, uint8_t code, std::string text) {
    const std::array<uint8_t, 10> reply = reply_bytes(code);
    co_return co_await refuse_with_record(socket, reply, std::move(text));
}

// Reads VER and NMETHODS, then exactly NMETHODS method bytes, and accepts only no-auth. NMETHODS 0
// gives an empty span, so the find fails and the client is refused.
Task<Socks5Result<void>> negotiate_method(tcp::socket& socket) {
    auto greeting = co_await read_array<2>(socket);
    if (!greeting) {
        co_return tl::unexpected(std::move(greeting.error()));
    }
    const auto [version, method_count] = *greeting;
    if (version != kVersion) {
        // The methods are left unread: they mean nothing in another version.
        std::string text = fmt::format("Invalid SOCKS version: {}", version);
        Socks5Error error = co_await refuse_with_record(socket, kMethodRefused, std::move(text));
        co_return tl::unexpected(std::move(error));
    }
    std::array<uint8_t, 255> methods{};
    // method_count is a uint8_t, so it is at most 255 and the span always fits the fixed buffer.
    const std::span<uint8_t> offered(methods.data(), method_count);
    if (auto read = co_await read_exact(socket, offered); !read) {
        co_return read;
    }
    // No-auth may appear anywhere in the list (05 02 02 00 passes). This refusal leaves no log
    // record, unlike a wrong version.
    if (std::find(offered.begin(), offered.end(), kMethodNoAuth) == offered.end()) {
        std::string text = "No supported authentication method";
        Socks5Error error = co_await refuse(socket, kMethodRefused, std::move(text));
        co_return tl::unexpected(std::move(error));
    }
    // The write's own result is returned, so a failed 05 00 write becomes the handshake's error.
    co_return co_await write_all(socket, kMethodAccepted);
}

// Reads VER, CMD, RSV and ATYP and answers with the address type; RSV is ignored.
Task<Socks5Result<uint8_t>> read_request_header(tcp::socket& socket) {
    auto header = co_await read_array<4>(socket);
    if (!header) {
        co_return tl::unexpected(std::move(header.error()));
    }
    const auto [version, command, reserved, address_type] = *header;
    if (version != kVersion) {
        std::string text = fmt::format("Invalid SOCKS version in request: {}", version);
        // A wrong request version gets general failure (0x01), and the address bytes that follow
        // are left unread.
        Socks5Error error = co_await refuse_request(socket, kReplyGeneralFailure, std::move(text));
        co_return tl::unexpected(std::move(error));
    }
    if (command != kCommandConnect) {
        std::string text = fmt::format("Unsupported SOCKS command: {}", command);
        Socks5Error error =
            co_await refuse_request(socket, kReplyCommandNotSupported, std::move(text));
        co_return tl::unexpected(std::move(error));
    }
    // The address type is checked later, in read_host.
    co_return address_type;
}

// Reads a length byte of 1 to 255, then that many bytes, kept as sent with no case change. A zero
// length or bytes that are not UTF-8 fail without any reply, so the client has heard only 05 00.
Task<Socks5Result<std::string>> read_domain(tcp::socket& socket) {
    auto length = co_await read_array<1>(socket);
    if (!length) {
        co_return tl::unexpected(std::move(length.error()));
    }
    if ((*length)[0] == 0) {
        co_return tl::unexpected(protocol_error("SOCKS5 domain name length must be non-zero"));
    }
    // The string is sized first and read through a byte view of its buffer, so it holds exactly
    // the announced length.
    std::string name((*length)[0], '\0');
    const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(name.data()), name.size());
    if (auto read = co_await read_exact(socket, bytes); !read) {
        co_return tl::unexpected(std::move(read.error()));
    }
    if (auto bad = platform::text::validate_utf8(name)) {
        co_return tl::unexpected(protocol_error(platform::text::utf8_error_text(*bad)));
    }
    co_return name;
}

std::string ipv4_text(const std::array<uint8_t, 4>& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// Every group written out, never "::"-compressed, as the peer's resolver reads it.
std::string ipv6_text(const std::array<uint8_t, 16>& a) {
    std::string text;
    for (size_t i = 0; i < 16; i += 2) {
        if (i > 0) {
            text += ':';
        }
        // {:x} writes lowercase hex without leading zeros: 20 01 0D B8 gives "2001:db8", and 00 00
        // gives "0".
        fmt::format_to(std::back_inserter(text), "{:x}", platform::bytes::read_u16_be(a, i));
    }
    return text;
}

// Dispatches on the address type read in the header. Any other type, e.g. 0 or 5, gets reply 0x08
// with a log record.
Task<Socks5Result<std::string>> read_host(tcp::socket& socket, uint8_t address_type) {
    if (address_type == kAddressIpv4) {
        auto address = co_await read_array<4>(socket);
        // map converts only a successful read; a read error passes through.
        co_return address.map(ipv4_text);
    }
    if (address_type == kAddressDomain) {
        co_return co_await read_domain(socket);
    }
    if (address_type == kAddressIpv6) {
        auto address = co_await read_array<16>(socket);
        co_return address.map(ipv6_text);
    }
    std::string text = fmt::format("Unsupported address type: {}", address_type);
    Socks5Error error =
        co_await refuse_request(socket, kReplyAddressTypeNotSupported, std::move(text));
    co_return tl::unexpected(std::move(error));
}

Task<Socks5Result<uint16_t>> read_port(tcp::socket& socket) {
    auto port = co_await read_array<2>(socket);
    // Big-endian: 15 38 gives 5432.
    co_return port.map(
        [](const std::array<uint8_t, 2>& p) { return platform::bytes::read_u16_be(p); });
}

// Everything up to the destination; the socket stays the caller's.
Task<Socks5Result<Socks5Target>> read_request(tcp::socket& socket) {
    // Each step consumes exactly its own bytes, so the next step starts where the last one
    // stopped; the first failure ends the chain.
    if (auto negotiated = co_await negotiate_method(socket); !negotiated) {
        co_return tl::unexpected(negotiated.error());
    }
    auto address_type = co_await read_request_header(socket);
    if (!address_type) {
        co_return tl::unexpected(address_type.error());
    }
    auto host = co_await read_host(socket, *address_type);
    if (!host) {
        co_return tl::unexpected(host.error());
    }
    auto port = co_await read_port(socket);
    if (!port) {
        co_return tl::unexpected(port.error());
    }
    co_return Socks5Target{std::move(*host), *port};
}

}  // namespace

// A refused client may have sent more than was read (the methods of another version, the rest of
// a request): the close must not become a reset that costs it the refusal.
Task<Socks5Result<AcceptedRequest>> socks5_handshake(tcp::socket socket) {
    auto target = co_await read_request(socket);
    if (!target) {
        // The socket is owned by value here, so on failure it is closed rather than returned.
        close_gracefully(socket);
        co_return tl::unexpected(std::move(target.error()));
    }
    // No reply has been sent yet on success; the caller answers later with send_socks5_reply.
    co_return AcceptedRequest{std::move(socket), std::move(*target)};
}

void put_open_payload(platform::bytes::BytesMut& out, uint32_t conn_no,
                      const Socks5Target& target) {
    // 10 is 4 bytes of conn_no, 4 of host length and 2 of port.
    out.reserve(10 + target.host.size());
    out.put_u32_be(conn_no);
    out.put_u32_be(static_cast<uint32_t>(target.host.size()));
    out.extend(target.host);
    out.put_u16_be(target.port);
}

std::array<uint8_t, 10> reply_bytes(uint8_t code) {
    // The bound address and port are all zeros whatever the code.
    return {kVersion, code, 0x00, kAddressIpv4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

Task<Socks5Result<void>> send_socks5_reply(tcp::socket& socket, uint8_t code) {
    const std::array<uint8_t, 10> reply = reply_bytes(code);
    co_return co_await write_all(socket, reply);
}

// Expects the payload with conn_no already removed: a 4-byte host length, the host, then a 2-byte
// port. Bytes after the port are ignored. An empty host is accepted here, unlike in read_domain.
Socks5Result<Socks5Target> parse_socks5_target(std::span<const uint8_t> payload) {
    if (payload.size() < 4) {
        return tl::unexpected(protocol_error("SOCKS5 payload missing host length"));
    }
    const uint32_t host_len = platform::bytes::read_u32_be(payload);
    const std::span<const uint8_t> rest = payload.subspan(4);
    // Widened first: a length near 2^32 must not wrap around and pass the check.
    if (rest.size() < uint64_t{host_len} + 2) {
        return tl::unexpected(protocol_error(
            fmt::format("SOCKS5 payload too short for host and port data (need {} + 2, have {})",
                        host_len, rest.size())));
    }
    std::string host(reinterpret_cast<const char*>(rest.data()), host_len);
    if (auto bad = platform::text::validate_utf8(host)) {
        return tl::unexpected(protocol_error(
            fmt::format("Invalid UTF-8 in SOCKS host: {}", platform::text::utf8_error_text(*bad))));
    }
    // The port sits right after the host: for 00 00 00 02 "db" 15 38 it is read at rest offset 2,
    // giving 5432.
    const uint16_t port = platform::bytes::read_u16_be(rest, host_len);
    return Socks5Target{std::move(host), port};
}

}  // namespace qor_socks5
