// A local client's bytes through the SOCKS5 server side, over a real loopback connection, held to
// a reading of RFC 1928 written here on its own: the bytes the client hears, the destination or
// the error text, and which bytes stay unread for the connection's reader. The refusal path and
// the OpenConnection payload's round trip are checked the same way.
// The first byte picks the path; the rest is what the client sends (or the payload).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/local_loop.hpp"
#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/text/text.hpp"
#include "qor-socks5/src/handshake.hpp"
#include "test-support/loopback.hpp"

namespace {

using asio::ip::tcp;
using platform::async::Task;
using namespace qor_socks5;

// RFC 3629 well-formedness, written without the library's validator.
bool well_formed_utf8(std::string_view s) {
    // Walks the text one sequence at a time: the lead byte fixes the length and seeds the code
    // point with its payload bits, so 0xC0, 0xC1, 0xF5 and above, and a lone continuation byte
    // (0x80..0xBF) all fail at once.
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here instead of reading past it.
        if (i + len > s.size()) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // least[len] is the smallest code point that needs len bytes, which refuses overlong
        // forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives 0x110000 and fails the
        // upper bound; ED A0 80 gives 0xD800, a surrogate.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Ten bytes: version 5, the reply code, a zero reserved byte, address type 1 (IPv4), then a zero
// address and a zero port.
std::string reply(uint8_t code) {
    return std::string{0x05, static_cast<char>(code), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

// What the RFC says the server does with `in`, the client having sent it all and then ended.
struct Expected {
    // The exact bytes the client must read before the server's end, e.g. "05 00" alone when the
    // client ends after a good greeting.
    std::string heard;
    std::optional<Socks5Target> target;
    std::string error;       // when no target
    bool early_eof = false;  // the error is the client's end, not a protocol fault
    size_t consumed = 0;     // bytes the server must have read
};

// Reads the input in the RFC's order: greeting (version, method count, methods), request head
// (version, command, reserved, address type), address, then a two-byte port.
Expected expected_handshake(std::string_view in) {
    Expected e;
    size_t pos = 0;
    // Fails with early eof when fewer than n bytes remain; on success it advances pos and records
    // it, so consumed always marks the end of the last whole piece read. pos never exceeds
    // in.size(), so the subtraction cannot wrap.
    auto take = [&](size_t n) -> std::optional<std::string_view> {
        if (in.size() - pos < n) {
            e.early_eof = true;
            e.error = "early eof";
            return std::nullopt;
        }
        auto part = in.substr(pos, n);
        pos += n;
        e.consumed = pos;
        return part;
    };
    auto byte = [](std::string_view part, size_t i) { return static_cast<uint8_t>(part[i]); };
    auto head = take(2);
    if (!head) {
        return e;
    }
    // A wrong version stops after two bytes, so consumed is 2 and the methods are never read.
    if (byte(*head, 0) != 5) {
        e.heard = "\x05\xFF";
        e.error = fmt::format("Invalid SOCKS version: {}", byte(*head, 0));
        return e;
    }
    // A method count of 0 takes an empty view, which holds no '\0' and so ends as "No supported
    // authentication method".
    auto methods = take(byte(*head, 1));
    if (!methods) {
        return e;
    }
    // Only method 0 is accepted, wherever it stands in the list: methods 02 00 pass.
    if (methods->find('\0') == std::string_view::npos) {
        e.heard = "\x05\xFF";
        e.error = "No supported authentication method";
        return e;
    }
    // The explicit length keeps the zero byte; the bare literal would stop at "\x05".
    e.heard = std::string("\x05\x00", 2);
    auto request = take(4);
    if (!request) {
        return e;
    }
    if (byte(*request, 0) != 5) {
        e.heard += reply(1);
        e.error = fmt::format("Invalid SOCKS version in request: {}", byte(*request, 0));
        return e;
    }
    if (byte(*request, 1) != 1) {
        e.heard += reply(7);
        e.error = fmt::format("Unsupported SOCKS command: {}", byte(*request, 1));
        return e;
    }
    std::string host;
    // The reserved byte at index 2 is read but never checked.
    switch (byte(*request, 3)) {
        case 1: {
            auto a = take(4);
            if (!a) {
                return e;
            }
            host = fmt::format("{}.{}.{}.{}", byte(*a, 0), byte(*a, 1), byte(*a, 2), byte(*a, 3));
            break;
        }
        case 3: {
            auto length = take(1);
            if (!length) {
                return e;
            }
            // A zero-length name is refused without any reply, so heard stays "05 00".
            if (byte(*length, 0) == 0) {
                e.error = "SOCKS5 domain name length must be non-zero";
                return e;
            }
            auto name = take(byte(*length, 0));
            if (!name) {
                return e;
            }
            // The library's validator must also find a fault here, and its error text is the one
            // expected.
            if (!well_formed_utf8(*name)) {
                auto bad = platform::text::validate_utf8(*name);
                FUZZ_CHECK(bad.has_value());
                e.error = platform::text::utf8_error_text(*bad);
                return e;
            }
            host = std::string(*name);
            break;
        }
        case 4: {
            auto a = take(16);
            if (!a) {
                return e;
            }
            // Eight groups of lowercase hex without leading zeros or "::" shortening: sixteen zero
            // bytes give "0:0:0:0:0:0:0:0".
            for (size_t i = 0; i < 16; i += 2) {
                host += fmt::format("{}{:x}", i ? ":" : "", byte(*a, i) * 256 + byte(*a, i + 1));
            }
            break;
        }
        default:
            e.heard += reply(8);
            e.error = fmt::format("Unsupported address type: {}", byte(*request, 3));
            return e;
    }
    auto port = take(2);
    if (!port) {
        return e;
    }
    // Port bytes are big-endian: 01 BB gives 443.
    e.target = Socks5Target{host, static_cast<uint16_t>(byte(*port, 0) * 256 + byte(*port, 1))};
    return e;
}

// One loop is made on first use and never freed, and every input runs on it.
fuzz_support::LocalLoop& loop() {
    static fuzz_support::LocalLoop* made = new fuzz_support::LocalLoop();
    return *made;
}

// A fresh connection whose client has sent `bytes` and ended its side: the server side closes or
// keeps its socket as the code under test decides, so no connection serves two inputs.
std::pair<tcp::socket, tcp::socket> client_that_sent(std::string_view bytes) {
    // All bytes are written and the send side shut down before the server runs, so the server
    // meets end of stream right after the input.
    auto [client, accepted] = loop().connect();
    asio::write(client, asio::buffer(bytes));
    client.shutdown(tcp::socket::shutdown_send);
    return {std::move(client), std::move(accepted)};
}

struct Seen {
    std::string heard;
    // Starts as an error so the field holds a value before either branch sets it.
    Socks5Result<Socks5Target> result = tl::unexpected(Socks5Error{});
    std::string left;
};

Task<Seen> handshake_over_loopback(tcp::socket client, tcp::socket accepted) {
    Seen seen;
    auto done = co_await socks5_handshake(std::move(accepted));
    if (done) {
        seen.result = done->target;
        // The server's socket is closed before the client is read, or the client's read would
        // never reach an end; on the failure path that end must come from socks5_handshake itself.
        seen.left = co_await test_support::read_to_end(done->socket);
        done->socket.close();
    } else {
        seen.result = tl::unexpected(done.error());
    }
    seen.heard = co_await test_support::read_to_end(client);
    co_return seen;
}

void check_handshake(std::string_view in) {
    const Expected e = expected_handshake(in);
    auto [client, accepted] = client_that_sent(in);
    const Seen seen = loop().run(handshake_over_loopback(std::move(client), std::move(accepted)));
    if (e.target) {
        FUZZ_CHECK(seen.result.has_value());
        FUZZ_CHECK(*seen.result == *e.target);
        // The server must leave every byte past the RFC reading unread: no over-read into the
        // connection's data.
        FUZZ_CHECK(seen.left == in.substr(e.consumed));
        FUZZ_CHECK(seen.heard == e.heard);
        return;
    }
    FUZZ_CHECK(!seen.result.has_value());
    FUZZ_CHECK(seen.result.error().text == e.error);
    // An I/O error is expected only when the client ended early, never for a protocol fault.
    FUZZ_CHECK(bool(seen.result.error().io) == e.early_eof);
    FUZZ_CHECK(seen.heard == e.heard);
}

Task<std::string> reject_over_loopback(tcp::socket client, tcp::socket accepted) {
    auto outcome = co_await reject_socks5_client(std::move(accepted));
    FUZZ_CHECK(outcome.has_value());
    co_return co_await test_support::read_to_end(client);
}

// A refused client hears the refusal in its own version's form, then an orderly end.
void check_reject(std::string_view in) {
    // Under two bytes the client hears nothing; otherwise a first byte of 5 gets "05 FF" and any
    // other byte, e.g. 4, gets the ten-byte reply with code 1.
    std::string expected;
    if (in.size() >= 2) {
        expected = in[0] == 5 ? std::string("\x05\xFF") : reply(1);
    }
    auto [client, accepted] = client_that_sent(in);
    FUZZ_CHECK(loop().run(reject_over_loopback(std::move(client), std::move(accepted))) ==
               expected);
}

// The OpenConnection payload after its conn_no: u32 host length, host, u16 port.
void check_payload(std::string_view in) {
    const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    auto parsed = parse_socks5_target(payload);
    std::optional<Socks5Target> expected;
    if (in.size() >= 4) {
        // The big-endian length is built in 64 bits so len + 2 cannot wrap: FF FF FF FF plus 2
        // still compares correctly.
        uint64_t len = 0;
        for (size_t i = 0; i < 4; ++i) {
            len = len * 256 + static_cast<uint8_t>(in[i]);
        }
        // Bytes after the port are allowed and ignored.
        if (in.size() - 4 >= len + 2) {
            std::string host(in.substr(4, len));
            const auto hi = static_cast<uint8_t>(in[4 + len]);
            const auto lo = static_cast<uint8_t>(in[5 + len]);
            if (well_formed_utf8(host)) {
                expected = Socks5Target{host, static_cast<uint16_t>(hi * 256 + lo)};
            }
        }
    }
    FUZZ_CHECK(parsed.has_value() == expected.has_value());
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().text.empty() && !parsed.error().io);
        return;
    }
    FUZZ_CHECK(*parsed == *expected);
    platform::bytes::BytesMut out;
    // conn_no goes first, big-endian: 0xA1B2C3D4 must appear as A1 B2 C3 D4.
    put_open_payload(out, 0xA1B2C3D4u, *parsed);
    const std::string wire(std::move(out).freeze().view());
    FUZZ_CHECK(wire.substr(0, 4) == "\xA1\xB2\xC3\xD4");
    auto again = parse_socks5_target(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(wire.data()) + 4, wire.size() - 4));
    FUZZ_CHECK(again.has_value() && *again == *parsed);
    // 10 = 4 bytes of conn_no, 4 of host length and 2 of port.
    FUZZ_CHECK(wire.size() == 10 + parsed->host.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte; inputs over 4096 bytes are skipped.
    if (size == 0 || size > 4096) {
        return 0;
    }
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check_handshake(in);
            break;
        case 1:
            check_reject(in);
            break;
        default:
            check_payload(in);
            break;
    }
    return 0;
}
