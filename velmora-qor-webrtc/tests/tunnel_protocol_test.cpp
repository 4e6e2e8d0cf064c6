#include "velmora-qor-webrtc/src/channel/tunnel_protocol.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/loopback.hpp"

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::channel;
using asio::ip::tcp;
using platform::async::Task;
using platform::bytes::Bytes;
using test_support::connect_on_loopback;
using test_support::read_to_end;
using test_support::send_text;

namespace {

// Created on the first call as a function-local static, then shared by every test here.
std::shared_ptr<platform::async::Runtime> codec_rt() {
    static auto r = platform::async::Runtime::create(2);
    return r;
}

// Blocks until the coroutine finishes. Its EXPECT checks run inside it, and a failed accept path
// co_returns early.
void run(Task<void> t) {
    codec_rt()->block_on(std::move(t));
}

// Turns a result into text for comparison, with "<success>" standing for a success, so a wrong
// outcome still prints something readable.
template <class T>
std::string error_text(const TunnelResult<T>& r) {
    return r ? "<success>" : r.error();
}

}  // namespace

TEST(TunnelProtocol, NamesTheProtocolForLogLines) {
    const PortForwardProtocol port_forward("db.internal", 5432);
    const Socks5Protocol socks5;
    // Calls name() through a TunnelProtocol pointer, so the overrides are what is checked.
    const std::pair<const TunnelProtocol*, std::string_view> cases[] = {
        {&port_forward, "port-forward"},
        {&socks5, "socks5"},
    };
    for (const auto& [protocol, name] : cases) {
        EXPECT_EQ(protocol->name(), name);
    }
}

// Port forwarding ignores the payload. For each configured target, even an empty host with port 0,
// every payload (an empty one, a longer one, a single byte) yields that same target.
TEST(TunnelProtocol, PortForwardTargetIsTheConfiguredOneWhateverThePayload) {
    const std::vector<uint8_t> payloads[] = {{}, {0, 0, 0, 9, 'x', 0x01, 0xbb}, {0xff}};
    const std::pair<TunnelTarget, const char*> targets[] = {
        {{"db.internal", 5432}, "configured target"},
        {{"", 0}, "server mode without a target"},
    };
    for (const auto& [target, what] : targets) {
        const PortForwardProtocol protocol(target.host, target.port);
        for (const auto& payload : payloads) {
            const auto got = protocol.target_from_payload(payload);
            ASSERT_TRUE(got) << what;
            EXPECT_EQ(*got, target) << what << ", payload of " << payload.size() << " bytes";
        }
    }
}

TEST(TunnelProtocol, SuccessReplyIsTheSharedSocks5ReplyOrNone) {
    const Socks5Protocol socks5;
    // Two calls give results with the same data pointer, so both hand out one shared buffer; port
    // forwarding has no success reply at all.
    const auto first = socks5.success_reply();
    const auto second = socks5.success_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->view(), std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(first->data(), second->data()) << "the reply is handed out without copying";
    EXPECT_FALSE(PortForwardProtocol("h", 1).success_reply());
}

// Port forwarding writes nothing to the client on accept. The open payload is just the connection
// number as four big-endian bytes, 5 giving 00 00 00 05, and the read and write halves then carry
// bytes unchanged in each direction.
TEST(TunnelProtocol, PortForwardAcceptSendsNothingAndSplitsTheStream) {
    run([]() -> Task<void> {
        auto conn = co_await connect_on_loopback();
        const PortForwardProtocol protocol("db.internal", 5432);
        auto accepted =
            co_await protocol.accept_client(std::move(conn.accepted), 5, BufferPool::create());
        // A failed accept leaves no halves to use, so the test records the error and ends the
        // coroutine.
        if (!accepted) {
            ADD_FAILURE() << accepted.error();
            co_return;
        }
        EXPECT_EQ(accepted->open_payload.view(), std::string_view("\x00\x00\x00\x05", 4));

        co_await send_text(conn.client, "hello");
        std::array<uint8_t, 16> buf{};
        auto n = co_await accepted->read.read_some(buf);
        EXPECT_EQ(n.value_or(0), 5u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), 5), "hello");

        const std::string_view reply = "world";
        auto written = co_await accepted->write.write_some(
            {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
        EXPECT_EQ(written.value_or(0), reply.size());
        // Dropping the write half ends the client's stream: the client sees exactly what was
        // written, with nothing from the accept step before it.
        { auto gone = std::move(accepted->write); }
        EXPECT_EQ(co_await read_to_end(conn.client), "world");
    }());
}

TEST(TunnelProtocol, PortForwardRejectClosesWithoutAByte) {
    run([]() -> Task<void> {
        auto conn = co_await connect_on_loopback();
        const PortForwardProtocol protocol("db.internal", 5432);
        // Calls through the base reference, so the reject_client reached is the one dispatched
        // from TunnelProtocol.
        const TunnelProtocol& base = protocol;
        auto rejected = co_await base.reject_client(std::move(conn.accepted));
        EXPECT_TRUE(rejected);
        // An empty read to the end means the client saw the connection close with no byte before
        // it.
        EXPECT_EQ(co_await read_to_end(conn.client), "");
    }());
}

namespace {

// A stand-in for the SOCKS5 package, telling which entry point the protocol used.
Task<TunnelResult<AcceptedClient>> handshake_saying_hello(tcp::socket stream, uint32_t conn_no,
                                                          BufferPool pool) {
    // Writes "handshake" first so the client can tell this function ran. It then builds the
    // payload the same way port forwarding does: connection number 9 becomes 00 00 00 09.
    co_await send_text(stream, "handshake");
    auto halves = split_tcp(std::move(stream));
    platform::bytes::BytesMut payload = pool.acquire();
    payload.put_u32_be(conn_no);
    co_return AcceptedClient{std::move(halves->first), std::move(halves->second),
                             std::move(payload)};
}

// Writes "refused" and reports success, so the client's read shows that this function was called.
Task<TunnelResult<void>> reject_saying_no(tcp::socket stream) {
    co_await send_text(stream, "refused");
    co_return TunnelResult<void>{};
}

// Makes the target depend only on the payload length; a three-byte payload, for example, gives
// {"len", 3}.
TunnelResult<TunnelTarget> target_by_length(std::span<const uint8_t> payload) {
    return TunnelTarget{"len", static_cast<uint16_t>(payload.size())};
}

}  // namespace

TEST(TunnelProtocol, Socks5HandsEveryOperationToItsWire) {
    // The three functions are given in the order handshake, reject, target parser, and each check
    // below reaches one of them.
    const Socks5Protocol protocol({&handshake_saying_hello, &reject_saying_no, &target_by_length});
    const std::array<uint8_t, 3> payload{1, 2, 3};
    EXPECT_EQ(protocol.target_from_payload(payload), (TunnelTarget{"len", 3}));
    run([](const Socks5Protocol* protocol) -> Task<void> {
        auto conn = co_await connect_on_loopback();
        auto accepted =
            co_await protocol->accept_client(std::move(conn.accepted), 9, BufferPool::create());
        if (!accepted) {
            ADD_FAILURE() << accepted.error();
            co_return;
        }
        EXPECT_EQ(accepted->open_payload.view(), std::string_view("\x00\x00\x00\x09", 4));
        { auto gone = std::move(accepted->write); }
        EXPECT_EQ(co_await read_to_end(conn.client), "handshake");

        auto other = co_await connect_on_loopback();
        EXPECT_TRUE(co_await protocol->reject_client(std::move(other.accepted)));
        EXPECT_EQ(co_await read_to_end(other.client), "refused");
    }(&protocol));
}

TEST(TunnelProtocol, Socks5ByDefaultSpeaksSocks5) {
    const Socks5Protocol protocol;
    // A four-byte big-endian host length of 2, the host "db", then the port in two bytes: 0x15
    // 0x38 = 21 × 256 + 56 = 5432. The two-byte payload below is too short to hold the length.
    const std::vector<uint8_t> payload{0, 0, 0, 2, 'd', 'b', 0x15, 0x38};
    EXPECT_EQ(protocol.target_from_payload(payload), (TunnelTarget{"db", 5432}));
    EXPECT_EQ(error_text(protocol.target_from_payload(std::vector<uint8_t>{0, 0})),
              "SOCKS5 payload missing host length");
    run([](const Socks5Protocol* protocol) -> Task<void> {
        auto conn = co_await connect_on_loopback();
        // Greeting, CONNECT db.internal:5432, and data the client sends before any reply.
        const std::string_view hello(
            "\x05\x01\x00"
            "\x05\x01\x00\x03\x0b"
            "db.internal\x15\x38"
            "early",
            26);
        // The 26 bytes are 3 of greeting, 5 of request header, 11 of host, 2 of port and 5 of
        // early data.
        co_await send_text(conn.client, hello);
        const BufferPool pool = BufferPool::create();
        auto accepted = co_await protocol->accept_client(std::move(conn.accepted), 7, pool);
        if (!accepted) {
            ADD_FAILURE() << accepted.error();
            co_return;
        }
        // 21 bytes: connection number 7 in four bytes, host length 11 in four bytes, the 11 host
        // bytes and the two port bytes.
        EXPECT_EQ(accepted->open_payload.view(), std::string_view("\x00\x00\x00\x07\x00\x00\x00\x0b"
                                                                  "db.internal\x15\x38",
                                                                  21));
        // The payload must come from the pool, so its capacity is at least the pool's buffer size
        // even though only 21 bytes are used.
        EXPECT_GE(accepted->open_payload.capacity(), pool.config().buffer_size)
            << "the payload sits in a pooled buffer";
        std::array<uint8_t, 16> buf{};
        // The early data comes out of the read half, so the handshake consumed only the greeting
        // and the request bytes.
        auto n = co_await accepted->read.read_some(buf);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), n.value_or(0)),
                  "early");
        { auto gone = std::move(accepted->write); }
        EXPECT_EQ(co_await read_to_end(conn.client), std::string_view("\x05\x00", 2))
            << "method accepted, and no success reply before the peer answers";

        // A failed handshake hands its text to the connection task.
        auto refused = co_await connect_on_loopback();
        // This greeting offers no method the protocol accepts. The accept still writes its
        // two-byte refusal to the client before returning the error text.
        co_await send_text(refused.client, "\x05\x01\x02");
        auto failed = co_await protocol->accept_client(std::move(refused.accepted), 8, pool);
        EXPECT_EQ(error_text(failed), "No supported authentication method");
        EXPECT_EQ(co_await read_to_end(refused.client), "\x05\xff");

        auto rejected = co_await connect_on_loopback();
        co_await send_text(rejected.client, std::string_view("\x05\x01\x00", 3));
        // Rejecting after a plain greeting writes the same two bytes and reports success.
        EXPECT_TRUE(co_await protocol->reject_client(std::move(rejected.accepted)));
        EXPECT_EQ(co_await read_to_end(rejected.client), "\x05\xff");
    }(&protocol));
}
