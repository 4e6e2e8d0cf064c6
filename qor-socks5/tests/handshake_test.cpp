/*
 * Tests the SOCKS5 handshake, the reply layout, the rejection and the OpenConnection payload over
 * real loopback sockets on one shared runtime. handshake_exchange drives socks5_handshake with
 * scripted client bytes. It records what the client heard, the result, and what the handshake left
 * unread, and its 2 s limit turns a read past the script into the kNoWait text. Log capture checks
 * that only the expected refusals leave a record under the handshake's target. rejection_heard_by
 * does the same for reject_socks5_client, adding bytes sent late and a 3 s limit.
 */
#include "qor-socks5/src/handshake.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "test-support/bytes.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"

using namespace qor_socks5;
using asio::ip::tcp;
using platform::async::Duration;
using platform::async::Task;
using test_support::connect_on_loopback;
using test_support::from_hex;
using test_support::read_to_end;
using test_support::send_text;

namespace {

// Created once on first use and shared by every test that blocks on it.
std::shared_ptr<platform::async::Runtime> rt() {
    static auto r = platform::async::Runtime::create(2);
    return r;
}

// Installs the capture at Trace level, so records of every level from the handshake are kept.
test_support::LogCapture& captured_log() {
    return test_support::LogCapture::install(platform::log::LevelFilter::Trace);
}

// The records of the handshake's own target, as "LEVEL message".
std::vector<std::string> handshake_records() {
    std::vector<std::string> out;
    for (const auto& line : captured_log().lines()) {
        // Records from other targets are skipped, so only the handshake's own records are
        // compared.
        if (line.target == kHandshakeLogTarget) {
            out.push_back(
                fmt::format("{} {}", platform::log::level_name(line.level), line.message));
        }
    }
    return out;
}

// "05 01 00" for the three bytes.
std::string spaced_hex(std::string_view bytes) {
    return test_support::to_hex(bytes, " ", test_support::HexCase::Upper);
}

// Also Outcome's default error text: it stays in the result only when the handshake did not finish
// in time.
constexpr std::string_view kNoWait = "<handshake waited for bytes it must not read>";

struct Outcome {
    std::string heard;  // what the client received
    // Left as the kNoWait error only when the timeout fires and done is empty.
    Socks5Result<Socks5Target> result = tl::unexpected(Socks5Error{{}, std::string(kNoWait)});
    std::string left;  // what the client sent that the handshake left in the socket
};

// The client sends its bytes at once, ending its sending direction only when told to, so a
// handshake that reads past what it needs stalls and shows as kNoWait.
Outcome handshake_exchange(std::string client_bytes, bool client_ends) {
    // The arguments are taken by value so that the coroutine frame owns its copies.
    return rt()->block_on([](std::string bytes, bool ends) -> Task<Outcome> {
        auto conn = co_await connect_on_loopback();
        co_await send_text(conn.client, bytes);
        if (ends) {
            // When the client ends first, a handshake that needs more bytes than were sent reads
            // eof and fails with early eof instead of waiting.
            conn.client.shutdown(tcp::socket::shutdown_send);
        }
        Outcome out;
        auto done = co_await platform::async::timeout(Duration::from_secs(2),
                                                      socks5_handshake(std::move(conn.accepted)));
        // done is empty on timeout; *done holds the handshake's own result.
        if (done && *done) {
            out.result = (*done)->target;
            // A client that kept sending open ends now, so reading the returned socket to its end
            // yields only the leftover bytes.
            if (!ends) {
                conn.client.shutdown(tcp::socket::shutdown_send);
            }
            out.left = co_await read_to_end((*done)->socket);
            (*done)->socket.close();
        } else if (done) {
            // On failure the handshake has already closed its socket, so there is nothing left to
            // read on that side.
            out.result = tl::unexpected(done->error());
        }
        // Read last, after the server side is closed, so heard holds every byte the client
        // received.
        out.heard = co_await read_to_end(conn.client);
        co_return out;
    }(std::move(client_bytes), client_ends));
}

std::string describe(const Socks5Result<Socks5Target>& r) {
    // Turns success and error into the same kind of string, "host:port" or "error: text", so both
    // compare with EXPECT_EQ.
    return r ? fmt::format("{}:{}", r->host, r->port) : "error: " + r.error().text;
}

// Version 5 offering a single method, no-auth.
const std::string kGreeting = from_hex("05 01 00");
const std::string kAccepted = from_hex("05 00");
const std::string kRefused = from_hex("05 FF");

// The reply as a string, so it can follow kAccepted in an expected transcript.
std::string reply(uint8_t code) {
    const auto bytes = reply_bytes(code);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The client never ends its send side here, so a case that reads beyond its script stalls and
// shows as kNoWait. A success must leave nothing unread, and a failure must be a protocol error
// with an empty io code.
TEST(Socks5Handshake, ByteScripts) {
    struct Case {
        const char* what;
        std::string client;
        std::string heard;
        std::optional<Socks5Target> target;  // else `error`
        std::string error = {};
        std::string record = {};  // the one record of the handshake's target, if any
    };
    // 255 is the largest length one byte can announce (FF).
    const std::string domain255(255, 'a');
    // The expected text comes from the same UTF-8 library the handshake uses rather than being
    // written out.
    const std::string bad_utf8_text =
        platform::text::utf8_error_text(*platform::text::validate_utf8("\xC3\x28"));
    const std::vector<Case> cases = {
        {"IPv4 CONNECT", kGreeting + from_hex("05 01 00 01 0A 00 00 05 15 38"), kAccepted,
         Socks5Target{"10.0.0.5", 5432}},
        {"no-auth among other methods", from_hex("05 02 02 00 05 01 00 01 7F 00 00 01 00 50"),
         kAccepted, Socks5Target{"127.0.0.1", 80}},
        {"reserved byte is ignored", kGreeting + from_hex("05 01 07 01 7F 00 00 01 00 50"),
         kAccepted, Socks5Target{"127.0.0.1", 80}},
        {"domain name", kGreeting + from_hex("05 01 00 03 0B") + "example.com" + from_hex("01 BB"),
         kAccepted, Socks5Target{"example.com", 443}},
        {"domain name kept as sent",
         kGreeting + from_hex("05 01 00 03 09") + "D\xC3\xB6.Local" + from_hex("FF FF"), kAccepted,
         Socks5Target{"D\xC3\xB6.Local", 65535}},
        {"longest domain name",
         kGreeting + from_hex("05 01 00 03 FF") + domain255 + from_hex("00 01"), kAccepted,
         Socks5Target{domain255, 1}},
        {"IPv6 loopback",
         kGreeting + from_hex("05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 16"),
         kAccepted, Socks5Target{"0:0:0:0:0:0:0:1", 22}},
        {"IPv6 groups without leading zeros, uncompressed",
         kGreeting + from_hex("05 01 00 04 20 01 0D B8 00 00 00 00 00 00 FF 00 00 42 83 29 00 00"),
         kAccepted, Socks5Target{"2001:db8:0:0:0:ff00:42:8329", 0}},
        {"only method offered is not no-auth", from_hex("05 01 02"), kRefused, std::nullopt,
         "No supported authentication method"},
        {"no methods at all", from_hex("05 00"), kRefused, std::nullopt,
         "No supported authentication method"},
        {"greeting version 4; methods left unread", from_hex("04 05"), kRefused, std::nullopt,
         "Invalid SOCKS version: 4", "ERROR Invalid SOCKS version: 4"},
        {"request version 4; address left unread", kGreeting + from_hex("04 01 00 01"),
         kAccepted + reply(1), std::nullopt, "Invalid SOCKS version in request: 4",
         "ERROR Invalid SOCKS version in request: 4"},
        {"BIND", kGreeting + from_hex("05 02 00 01"), kAccepted + reply(7), std::nullopt,
         "Unsupported SOCKS command: 2", "ERROR Unsupported SOCKS command: 2"},
        {"UDP ASSOCIATE", kGreeting + from_hex("05 03 00 01"), kAccepted + reply(7), std::nullopt,
         "Unsupported SOCKS command: 3", "ERROR Unsupported SOCKS command: 3"},
        {"address type 5", kGreeting + from_hex("05 01 00 05"), kAccepted + reply(8), std::nullopt,
         "Unsupported address type: 5", "ERROR Unsupported address type: 5"},
        {"address type 0", kGreeting + from_hex("05 01 00 00"), kAccepted + reply(8), std::nullopt,
         "Unsupported address type: 0", "ERROR Unsupported address type: 0"},
        {"zero-length domain gets no reply", kGreeting + from_hex("05 01 00 03 00"), kAccepted,
         std::nullopt, "SOCKS5 domain name length must be non-zero"},
        {"domain that is not UTF-8 gets no reply", kGreeting + from_hex("05 01 00 03 02 C3 28"),
         kAccepted, std::nullopt, bad_utf8_text},
    };
    for (const auto& c : cases) {
        captured_log().clear();
        const Outcome got = handshake_exchange(c.client, false);
        EXPECT_EQ(spaced_hex(got.heard), spaced_hex(c.heard)) << c.what;
        if (c.target) {
            EXPECT_EQ(describe(got.result), describe(*c.target)) << c.what;
            EXPECT_EQ(got.left, "") << c.what;
        } else {
            ASSERT_FALSE(got.result) << c.what;
            EXPECT_EQ(got.result.error().text, c.error) << c.what;
            EXPECT_FALSE(got.result.error().io) << c.what;
        }
        const std::vector<std::string> expected_records =
            c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record};
        EXPECT_EQ(handshake_records(), expected_records) << c.what;
    }
}

// Ending the client at each prefix must give early eof, with 05 00 heard only once the whole
// greeting had arrived.
TEST(Socks5Handshake, ClientLeavingEarlyIsEarlyEofWithoutAReply) {
    struct Case {
        const char* what;
        std::string client;
        bool greeted;  // the client heard 05 00 before it left
    };
    const Case cases[] = {
        {"before the greeting", "", false},
        {"inside the greeting", from_hex("05"), false},
        {"inside the methods", from_hex("05 03 00 01"), false},
        {"before the request", kGreeting, true},
        {"inside the request header", kGreeting + from_hex("05 01 00"), true},
        {"inside an IPv4 address", kGreeting + from_hex("05 01 00 01 0A 00"), true},
        {"before the domain length", kGreeting + from_hex("05 01 00 03"), true},
        {"inside a domain name", kGreeting + from_hex("05 01 00 03 05 61 62"), true},
        {"inside an IPv6 address", kGreeting + from_hex("05 01 00 04 00 00 00 00"), true},
        {"inside the port", kGreeting + from_hex("05 01 00 01 0A 00 00 05 15"), true},
    };
    for (const auto& c : cases) {
        const Outcome got = handshake_exchange(c.client, true);
        ASSERT_FALSE(got.result) << c.what;
        EXPECT_EQ(got.result.error().text, "early eof") << c.what;
        EXPECT_EQ(got.result.error().io, make_error_code(Socks5Errc::UnexpectedEof)) << c.what;
        EXPECT_EQ(spaced_hex(got.heard), c.greeted ? spaced_hex(kAccepted) : "") << c.what;
    }
}

// Bytes after the port stay in the socket, and the handshake sends no success reply of its own:
// heard is only 05 00.
TEST(Socks5Handshake, BytesSentAfterTheRequestStayForTheConnection) {
    const std::string request = kGreeting + from_hex("05 01 00 01 0A 00 00 05 15 38");
    const Outcome got = handshake_exchange(request + "GET / HTTP/1.1\r\n", true);
    EXPECT_EQ(describe(got.result), "10.0.0.5:5432");
    EXPECT_EQ(got.left, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(spaced_hex(got.heard), spaced_hex(kAccepted))
        << "no success reply from the handshake";
}

// A refused client that sent more than the handshake reads still hears the whole refusal and an
// orderly end: closing with its bytes unread would answer with a reset that can cost it the reply.
TEST(Socks5Handshake, RefusalReachesAClientThatSentMoreThanWasRead) {
    // 3000 bytes beyond what the handshake reads; closing without draining them would answer with
    // a reset.
    const std::string junk(3000, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {from_hex("04 05 01 02 03 04 05") + junk, kRefused},
        {from_hex("05 01 02") + junk, kRefused},
        {kGreeting + from_hex("05 02 00 01 0A 00 00 05 15 38") + junk, kAccepted + reply(7)},
        {kGreeting + from_hex("04 01 00 01 0A 00 00 05 15 38") + junk, kAccepted + reply(1)},
        {kGreeting + from_hex("05 01 00 09") + junk, kAccepted + reply(8)},
    };
    for (const auto& [client, heard] : cases) {
        const Outcome got = handshake_exchange(client, true);
        // The first 12 bytes label each case.
        ASSERT_FALSE(got.result) << spaced_hex(client.substr(0, 12));
        EXPECT_EQ(spaced_hex(got.heard), spaced_hex(heard)) << spaced_hex(client.substr(0, 12));
    }
}

// The client resets (linger 0, then close), so the refusal cannot be written and the write's I/O
// error replaces the version error.
TEST(Socks5Handshake, FailedReplyWriteIsReportedInsteadOfTheProtocolError) {
    const auto result = rt()->block_on([]() -> Task<Socks5Result<AcceptedRequest>> {
        auto conn = co_await connect_on_loopback();
        co_await send_text(conn.client, from_hex("04 01"));
        // A reset, so that the refusal cannot be written.
        conn.client.set_option(asio::socket_base::linger(true, 0));
        conn.client.close();
        // The pause lets the reset arrive before the handshake tries to write.
        co_await platform::async::sleep(Duration::from_millis(50));
        co_return co_await socks5_handshake(std::move(conn.accepted));
    }());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().io) << result.error().text;
    EXPECT_NE(result.error().text, "Invalid SOCKS version: 4");
}

TEST(Socks5Reply, LayoutIsVersionCodeReservedIpv4AndZeroAddress) {
    const std::pair<uint8_t, const char*> cases[] = {
        {kReplySucceeded, "05 00 00 01 00 00 00 00 00 00"},
        {kReplyGeneralFailure, "05 01 00 01 00 00 00 00 00 00"},
        {kReplyCommandNotSupported, "05 07 00 01 00 00 00 00 00 00"},
        {kReplyAddressTypeNotSupported, "05 08 00 01 00 00 00 00 00 00"},
    };
    for (const auto& [code, bytes] : cases) {
        const std::string heard = rt()->block_on([](uint8_t code) -> Task<std::string> {
            auto conn = co_await connect_on_loopback();
            auto sent = co_await send_socks5_reply(conn.accepted, code);
            EXPECT_TRUE(sent);
            // Closing the server side lets read_to_end on the client finish.
            conn.accepted.close();
            co_return co_await read_to_end(conn.client);
        }(code));
        EXPECT_EQ(spaced_hex(heard), bytes);
    }
}

namespace {

// One scripted client for reject_socks5_client, with the transcript expected in spaced hex.
struct RejectCase {
    const char* what;
    std::string first;  // sent at once
    std::string later;  // sent 100 ms after the rejection began
    bool client_ends;   // the client ends its sending direction after its bytes
    std::string heard;  // in spaced hex; read_to_end marks a reset or a missing end
};

// What the client hears from a rejection, after the rejection's error text when it fails.
std::string rejection_heard_by(const RejectCase& c) {
    return rt()->block_on([](const RejectCase* c) -> Task<std::string> {
        auto conn = co_await connect_on_loopback();
        co_await send_text(conn.client, c->first);
        // The client ends its send side at once only when it has no later bytes still to send.
        if (c->client_ends && c->later.empty()) {
            conn.client.shutdown(tcp::socket::shutdown_send);
        }
        // Spawned so that the test can send later bytes while the rejection waits.
        auto rejection = rt()->spawn(reject_socks5_client(std::move(conn.accepted)));
        if (!c->later.empty()) {
            co_await platform::async::sleep(Duration::from_millis(100));
            // Anything received before the later bytes means the rejection replied before the
            // greeting was complete.
            if (conn.client.available() != 0) {
                co_return std::string("<answered before the whole greeting>");
            }
            co_await send_text(conn.client, c->later);
        }
        // 3 s is more than the rejection's 1 s greeting limit, so a rejection that keeps to its
        // limit finishes inside it.
        auto done = co_await platform::async::timeout(Duration::from_secs(3), rejection.join());
        if (!done) {
            co_return std::string(kNoWait);
        }
        // An empty join result is reported as "<panicked>".
        if (!*done) {
            co_return std::string("<panicked>");
        }
        const std::string failed = **done ? "" : "error: " + (**done).error().text + "; ";
        const std::string got = co_await read_to_end(conn.client);
        // No reply holds a '<' byte, so the first '<' starts read_to_end's marker.
        const size_t marker = std::min(got.find('<'), got.size());  // no reply holds a '<'
        co_return failed + spaced_hex(got.substr(0, marker)) + got.substr(marker);
    }(&c));
}

}  // namespace

TEST(Socks5Reject, AnswersTheWholeGreetingAndEndsTheStreamInOrder) {
    const std::string ff = "05 FF";
    const std::string failure = "05 01 00 01 00 00 00 00 00 00";
    // A version-5 header gets 05 FF once its methods arrive or the 1 s limit passes. Other first
    // bytes, such as a TLS hello (16) or SOCKS4 (04), get the 10-byte general failure. Fewer than
    // two bytes gets nothing.
    const RejectCase cases[] = {
        {"gone before a word: closed in silence", "", "", true, ""},
        {"half a greeting: the same", from_hex("05"), "", true, ""},
        {"silent client: closed in silence after the time limit, reported", "", "", false,
         "error: Connection timed out; "},
        {"whole greeting", from_hex("05 01 00"), "", false, ff},
        {"greeting with several methods", from_hex("05 03 00 01 02"), "", false, ff},
        {"methods arriving after the header are read before the reply", from_hex("05 02"),
         from_hex("00 02"), false, ff},
        {"methods that never come: answered after the time limit", from_hex("05 03"), "", false,
         ff},
        {"client ends inside its methods: still answered", from_hex("05 03 00"), "", true, ff},
        {"greeting followed at once by a request",
         kGreeting + from_hex("05 01 00 01 7F 00 00 01 00 50"), "", false, ff},
        {"TLS hello", from_hex("16 03 01 00 05"), "", false, failure},
        {"SOCKS4 request", from_hex("04 01 00 50 7F 00 00 01 00"), "", false, failure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection_heard_by(c), c.heard) << c.what;
    }
}

// conn_no 3, then host length 8, the host, and port 15 38; the payload also has to parse back to
// the same target.
TEST(Socks5Payload, WrittenAsConnNoHostLengthHostPort) {
    const std::tuple<uint32_t, Socks5Target, std::string> cases[] = {
        {3,
         {"10.0.0.5", 5432},
         from_hex("00 00 00 03 00 00 00 08") + "10.0.0.5" + from_hex("15 38")},
        {0xA1B2C3D4,
         {"0:0:0:0:0:0:0:1", 22},
         from_hex("A1 B2 C3 D4 00 00 00 0F") + "0:0:0:0:0:0:0:1" + from_hex("00 16")},
    };
    for (const auto& [conn_no, target, bytes] : cases) {
        // The capacity of 4 is smaller than the payload, so the buffer has to grow.
        auto payload = platform::bytes::BytesMut::with_capacity(4);
        put_open_payload(payload, conn_no, target);
        EXPECT_EQ(spaced_hex(payload.view()), spaced_hex(bytes));
        // subspan(4) strips conn_no, which parse_socks5_target does not read.
        EXPECT_EQ(describe(parse_socks5_target(payload.span().subspan(4))), describe(target))
            << "reads back";
    }
}

TEST(Socks5Payload, TargetReader) {
    // Turns a test string into the byte vector parse_socks5_target takes.
    const auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const auto bad_utf8 = platform::text::validate_utf8("a\xFF");
    struct Case {
        std::string payload;
        Socks5Result<Socks5Target> result;
    };
    const auto error = [](std::string text) {
        return tl::unexpected(Socks5Error{{}, std::move(text)});
    };
    // Cases: fewer than 4 bytes has no length; a length of 5 with 6 bytes after it is short of 7;
    // FF FF FF FF must fail rather than wrap; an empty host is accepted; the FF FF FF after the
    // port is ignored.
    const std::vector<Case> cases = {
        {"", error("SOCKS5 payload missing host length")},
        {from_hex("00 00 00"), error("SOCKS5 payload missing host length")},
        {from_hex("00 00 00 05") + "abcdef",
         error("SOCKS5 payload too short for host and port data (need 5 + 2, have 6)")},
        {from_hex("00 00 00 00 00"),
         error("SOCKS5 payload too short for host and port data (need 0 + 2, have 1)")},
        {from_hex("FF FF FF FF 00 50"),
         error("SOCKS5 payload too short for host and port data (need 4294967295 + 2, have 2)")},
        {from_hex("00 00 00 00 00 50"), Socks5Target{"", 80}},
        {from_hex("00 00 00 02") + "db" + from_hex("15 38 FF FF FF"), Socks5Target{"db", 5432}},
        {from_hex("00 00 00 02") + "a\xFF" + from_hex("00 50"),
         error("Invalid UTF-8 in SOCKS host: " + platform::text::utf8_error_text(*bad_utf8))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse_socks5_target(bytes(c.payload))), describe(c.result))
            << spaced_hex(c.payload);
    }
}
