// Port forwarding end to end: TCP clients on the server-mode Channel's listener, a real
// data-channel pair, and loopback backends behind the client-mode Channel. Each connection must
// carry its bytes exactly, keep half-closes apart, and leave no record behind on either side.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using asio::ip::tcp;

// Bytes that never repeat with a short period, so a dropped, doubled or reordered chunk shows.
std::string pattern_bytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

using Backend = ThreadServer;

// Echoes until the client's end of stream, then ends its own side: the tunnel must deliver the
// client's half-close and still carry what the backend writes after it.
struct EchoUntilEof {
    std::shared_ptr<std::atomic<size_t>> eofs_seen = std::make_shared<std::atomic<size_t>>(0);

    void operator()(tcp::socket& s) const {
        char buf[65536];
        for (;;) {
            std::error_code ec;
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::eof) {
                ++*eofs_seen;
                break;
            }
            if (ec) {
                return;
            }
            asio::write(s, asio::buffer(buf, n), ec);
            if (ec) {
                return;
            }
        }
        std::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

channel::ProtocolSettings listener_settings() {
    return {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
}
channel::ProtocolSettings forwarder_settings(uint16_t target_port) {
    return {
        {"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", target_port}};
}

class PortForwardEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_LOOPBACK_ONLY(); }

    void start(uint16_t backend_port, Capabilities capabilities = Capabilities::NONE) {
        ChannelPairOptions options;
        options.offerer = {"listener", listener_settings(), true, capabilities};
        options.answerer = {"forwarder", forwarder_settings(backend_port), false, capabilities};
        auto started = ChannelPair::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        pair_ = std::move(*started);
        ASSERT_TRUE(pair_->offerer().listening);
    }
    void TearDown() override {
        if (pair_) {
            auto stopped = pair_->stop();
            EXPECT_TRUE(stopped) << stopped.error();
        }
    }

    tcp::socket connect_client() {
        tcp::socket s(io_);
        s.connect(*pair_->offerer().listening);
        s.set_option(tcp::no_delay(true));
        return s;
    }

    // Every connection's end reached the other side: neither Channel keeps a record of it.
    void expect_no_connections_left() {
        for (ChannelEnd* end : {&pair_->offerer(), &pair_->answerer()}) {
            const bool drained = wait_until([&] { return end->connections.keys().empty(); }, 10s);
            EXPECT_TRUE(drained) << end->channel_id << " still holds "
                                 << end->connections.keys().size() << " connection(s)";
        }
    }

    asio::io_context io_;
    std::unique_ptr<ChannelPair> pair_;
};

// Writes all of `data` from a thread of its own, then ends the client's sending side, while
// the caller reads: a full echo never fits in the socket buffers of one direction.
Received send_then_half_close(tcp::socket& s, const std::string& data,
                              std::chrono::milliseconds limit = 30s) {
    std::thread writer([&] {
        std::error_code ec;
        asio::write(s, asio::buffer(data), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
    });
    Received got = read_until_eof(s, limit);
    writer.join();
    return got;
}

TEST_F(PortForwardEndToEnd, OneMebibyteEachWayArrivesExactlyAcrossTheClientsHalfClose) {
    // With fragmentation on, the backend's large reads travel as fragments and are reassembled.
    for (Capabilities caps : {Capabilities::NONE, Capabilities::FRAGMENTATION}) {
        SCOPED_TRACE(to_string(caps));
        EchoUntilEof echo;
        Backend backend(echo);
        start(backend.port(), caps);
        ASSERT_TRUE(pair_);
        const std::string sent = pattern_bytes(1 << 20, 1);
        tcp::socket client = connect_client();
        Received got = send_then_half_close(client, sent);

        EXPECT_EQ(echo.eofs_seen->load(), 1u) << "the backend never saw the client's end";
        EXPECT_TRUE(got.eof) << "the backend's end of stream never reached the client";
        ASSERT_EQ(got.bytes.size(), sent.size());
        EXPECT_TRUE(got.bytes == sent) << "echo differs from what was sent";
        expect_no_connections_left();
        ASSERT_TRUE(pair_->stop());
        pair_.reset();
    }
}

// Sockets that stop taking bytes for a while, at both ends: the frames that arrive meanwhile wait
// behind the part a socket did not take, and every byte still arrives once and in order.
TEST_F(PortForwardEndToEnd, EndsThatPauseReadingStillGetEveryByteInOrder) {
    EchoUntilEof echo;
    Backend backend([&](tcp::socket& s) {
        std::this_thread::sleep_for(300ms);
        echo(s);
    });
    start(backend.port());
    ASSERT_TRUE(pair_);
    const std::string sent = pattern_bytes(4 << 20, 4);
    tcp::socket client = connect_client();
    std::thread writer([&] {
        std::error_code ec;
        asio::write(client, asio::buffer(sent), ec);
        client.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::this_thread::sleep_for(600ms);
    Received got = read_until_eof(client, 30s);
    writer.join();

    EXPECT_TRUE(got.eof);
    ASSERT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == sent) << "echo differs from what was sent";
    expect_no_connections_left();
}

TEST_F(PortForwardEndToEnd, BackendThatClosesFirstEndsTheClientsStreamAfterItsLastByte) {
    const std::string farewell = pattern_bytes(200'000, 2);
    Backend backend([&](tcp::socket& s) {
        std::error_code ec;
        asio::write(s, asio::buffer(farewell), ec);
        s.close(ec);
    });
    start(backend.port());
    ASSERT_TRUE(pair_);
    tcp::socket client = connect_client();
    Received got = read_until_eof(client, 15s);

    EXPECT_TRUE(got.eof);
    EXPECT_TRUE(got.bytes == farewell) << "got " << got.bytes.size() << " of " << farewell.size();
    // The client, told of the end, closes too; the listener side must then forget it as well.
    client.close();
    expect_no_connections_left();
}

// A client that vanishes (its socket reset) ends the connection as surely as a clean close: the
// backend behind the other side is told, and neither side keeps the connection.
TEST_F(PortForwardEndToEnd, ClientResetEndsTheConnectionOnBothSides) {
    EchoUntilEof echo;
    Backend backend(echo);
    start(backend.port());
    ASSERT_TRUE(pair_);
    tcp::socket client = connect_client();
    const std::string hello = pattern_bytes(1000, 3);
    asio::write(client, asio::buffer(hello));
    ASSERT_EQ(read_from(client, hello.size(), 10s).bytes, hello) << "the tunnel never opened";

    client.set_option(asio::socket_base::linger(true, 0));
    client.close();  // with a zero linger time: a reset, not an end of stream

    EXPECT_TRUE(wait_until([&] { return echo.eofs_seen->load() == 1; }, 10s))
        << "the backend never learnt that its client went";
    expect_no_connections_left();
}

TEST_F(PortForwardEndToEnd, FiftyConcurrentConnectionsShareOneChannelWithoutMixing) {
    constexpr size_t kClients = 50;
    constexpr size_t kEach = 64 * 1024;
    EchoUntilEof echo;
    Backend backend(echo);
    start(backend.port());
    ASSERT_TRUE(pair_);

    std::vector<tcp::socket> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(connect_client());
    }
    std::vector<Received> results(kClients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            results[i] = send_then_half_close(clients[i], pattern_bytes(kEach, 100 + i), 60s);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE(::testing::Message() << "client " << i);
        EXPECT_TRUE(results[i].eof);
        EXPECT_TRUE(results[i].bytes == pattern_bytes(kEach, 100 + i))
            << "got " << results[i].bytes.size() << " bytes";
    }
    EXPECT_EQ(echo.eofs_seen->load(), kClients);
    expect_no_connections_left();
}

// The connecting side's run loop on an exit report: whatever the report names leaves the map,
// its backend gets what was queued and then its end of stream, and the channel runs on. On a
// Guacd channel this holds for every connection but the primary one, which ends the channel.
class ExitReportRelease : public WithRuntime {};

TEST_F(ExitReportRelease, ReportedConnectionLeavesTheMapAfterItsQueuedBytes) {
    struct Case {
        const char* conversation_type;
        std::optional<uint32_t> primary;
    };
    for (const Case& c : {Case{"tunnel", std::nullopt}, Case{"rdp", 1u}}) {
        SCOPED_TRACE(c.conversation_type);
        Rig b({.conversation_type = c.conversation_type, .server_mode = false});
        TcpPair ended = loopback_pair(rt()->io());
        TcpPair other = loopback_pair(rt()->io());
        b.connections.insert(7, loopback_conn("ch", 7, ended));
        b.connections.insert(8, loopback_conn("ch", 8, other));
        if (c.primary) {
            auto primary = rt()->block_on(b.channel->guacd.primary_conn.lock());
            *primary = c.primary;
        }
        b.connections.update(7, [](Conn& conn) {
            (void)conn.data_tx.send(BackendMessage::data(bytes_of("last words")));
        });
        auto run = b.start();
        ASSERT_TRUE(b.exit_reports->send({7, "ch"}));

        ASSERT_TRUE(wait_until([&] { return !b.connections.contains(7); }));
        Received got = read_until_eof(ended.far);
        EXPECT_EQ(got.bytes, "last words");
        EXPECT_TRUE(got.eof);
        EXPECT_TRUE(b.connections.contains(8)) << "only the reported connection goes";
        EXPECT_FALSE(run.is_finished());
        b.shutdown.notify_one();
        EXPECT_TRUE(Rig::finish(run));
    }
}

// The peer closed connection 7 and opened a new 7 while the old one's exit report was still
// queued: the report names the old connection, so the new one keeps running (and, as the primary
// Guacd connection, keeps the channel running) until a report of its own arrives.
TEST_F(ExitReportRelease, AReportFromBeforeTheNumberWasReusedLeavesTheNewConnection) {
    struct Case {
        const char* conversation_type;
        std::optional<uint32_t> primary;
    };
    for (const Case& c : {Case{"tunnel", std::nullopt}, Case{"rdp", 7u}}) {
        SCOPED_TRACE(c.conversation_type);
        Rig b({.conversation_type = c.conversation_type, .server_mode = false});
        TcpPair earlier = loopback_pair(rt()->io());
        TcpPair reopened = loopback_pair(rt()->io());
        TcpPair other = loopback_pair(rt()->io());
        Conn first = loopback_conn("ch", 7, earlier);
        const std::shared_ptr<const std::atomic<bool>> first_identity = first.closing;
        rt()->block_on(graceful_shutdown(first, "ch", 7));
        Conn second = loopback_conn("ch", 7, reopened);
        const std::shared_ptr<const std::atomic<bool>> second_identity = second.closing;
        Conn third = loopback_conn("ch", 8, other);
        const std::shared_ptr<const std::atomic<bool>> other_identity = third.closing;
        b.connections.insert(7, std::move(second));
        b.connections.insert(8, std::move(third));
        if (c.primary) {
            auto primary = rt()->block_on(b.channel->guacd.primary_conn.lock());
            *primary = c.primary;
        }
        auto run = b.start();
        ASSERT_TRUE(b.exit_reports->send({7, "ch", first_identity}));
        // Reports are taken in order: once 8 is gone, the stale report has been handled.
        ASSERT_TRUE(b.exit_reports->send({8, "ch", other_identity}));
        ASSERT_TRUE(wait_until([&] { return !b.connections.contains(8); }));
        EXPECT_TRUE(b.connections.contains(7)) << "the reopened connection was ended";
        EXPECT_FALSE(run.is_finished());
        b.connections.update(7, [](Conn& conn) {
            (void)conn.data_tx.send(BackendMessage::data(bytes_of("still here")));
        });
        Received got = read_from(reopened.far, 10);
        EXPECT_EQ(got.bytes, "still here");
        EXPECT_FALSE(got.eof);

        ASSERT_TRUE(b.exit_reports->send({7, "ch", second_identity}));
        ASSERT_TRUE(wait_until([&] { return !b.connections.contains(7); }));
        EXPECT_TRUE(read_until_eof(reopened.far).eof);
        if (c.primary) {
            // The primary connection's own end does end the channel.
            EXPECT_TRUE(run.wait_for(10s).has_value());
        } else {
            EXPECT_FALSE(run.is_finished());
            b.shutdown.notify_one();
            EXPECT_TRUE(Rig::finish(run));
        }
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
