// Two Channels over a real peer-connection pair: loopback clients of the server-mode end reach a
// loopback echo backend through the client-mode end, and every byte comes back as it was sent.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Echoes every connection on its own thread's io_context until destroyed.
class EchoBackend {
  public:
    EchoBackend() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoBackend() {
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(tcp::socket socket) {
        std::vector<char> buffer(65536);
        try {
            for (;;) {
                size_t n =
                    co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                           asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The client went: the echo ends with it.
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// What one end handed to its data channel: the largest message and the number of fragments.
class SendRecord : public DataChannelSendObserver {
  public:
    void on_send(std::string_view, const platform::bytes::Bytes& message) override {
        largest_.store(std::max(largest_.load(), message.size()));
        fragments_ += channel::is_fragment(message.span()) ? 1 : 0;
    }
    size_t largest() const { return largest_.load(); }
    size_t fragments() const { return fragments_.load(); }

  private:
    std::atomic<size_t> largest_{0};
    std::atomic<size_t> fragments_{0};
};

// The client's half of a SOCKS5 CONNECT to 127.0.0.1:`port` (no authentication).
void socks5_connect(tcp::socket& socket, uint16_t port) {
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    asio::write(socket, asio::buffer(greeting));
    uint8_t choice[2] = {};
    asio::read(socket, asio::buffer(choice));
    ASSERT_EQ(choice[0], 0x05);
    ASSERT_EQ(choice[1], 0x00);
    const uint8_t request[] = {0x05,
                               0x01,
                               0x00,
                               0x01,
                               127,
                               0,
                               0,
                               1,
                               static_cast<uint8_t>(port >> 8),
                               static_cast<uint8_t>(port)};
    asio::write(socket, asio::buffer(request));
    uint8_t reply[10] = {};
    asio::read(socket, asio::buffer(reply));
    ASSERT_EQ(reply[0], 0x05);
    ASSERT_EQ(reply[1], 0x00) << "the tunnel refused the CONNECT";
}

// Writes `sent` on one thread while reading as many bytes back on this one: an echo of MiB sizes
// would stall both socket buffers if one side waited for the other.
std::vector<uint8_t> echo_round_trip(tcp::socket& socket, const std::vector<uint8_t>& sent) {
    std::thread writer([&] {
        std::error_code ec;
        asio::write(socket, asio::buffer(sent), ec);
    });
    std::vector<uint8_t> back(sent.size());
    std::error_code ec;
    const size_t n = asio::read(socket, asio::buffer(back), ec);
    back.resize(n);
    writer.join();
    return back;
}

struct TunnelCase {
    const char* name;
    bool socks5;
    bool fragmentation;
};

channel::ProtocolSettings server_settings(const TunnelCase& c) {
    channel::ProtocolSettings s{{"conversationType", "tunnel"},
                                {"local_listen_addr", "127.0.0.1:0"}};
    if (c.socks5) {
        s["socks_mode"] = true;
    }
    return s;
}

channel::ProtocolSettings client_settings(const TunnelCase& c, uint16_t backend_port) {
    if (c.socks5) {
        return {{"conversationType", "tunnel"},
                {"socks_mode", true},
                {"allowed_hosts", "127.0.0.1"},
                {"allowed_ports", std::to_string(backend_port)}};
    }
    return {{"conversationType", "tunnel"},
            {"target_host", "127.0.0.1"},
            {"target_port", backend_port}};
}

TEST(ChannelEndToEnd, ConcurrentConnectionsEchoByteExactThroughBothChannels) {
    REQUIRE_LOOPBACK_ONLY();
    constexpr size_t kConnections = 3;
    constexpr size_t kBytesEach = 3 * 512 * 1024;
    const TunnelCase cases[] = {
        {"port forward, whole frames", false, false},
        {"port forward, fragmented", false, true},
        {"socks5, fragmented", true, true},
    };
    for (const TunnelCase& c : cases) {
        SCOPED_TRACE(c.name);
        EchoBackend backend;
        const Capabilities caps =
            c.fragmentation ? Capabilities::FRAGMENTATION : Capabilities::NONE;
        auto started = ChannelPair::start({
            .offerer = {"server-end", server_settings(c), true, caps},
            .answerer = {"client-end", client_settings(c, backend.port()), false, caps},
        });
        ASSERT_TRUE(started) << started.error();
        ChannelPair& pair = **started;
        ASSERT_TRUE(pair.offerer().listening);
        auto to_client = std::make_shared<SendRecord>();
        auto to_server = std::make_shared<SendRecord>();
        pair.offerer().send_observer.set(to_client);
        pair.answerer().send_observer.set(to_server);

        std::vector<std::vector<uint8_t>> received(kConnections);
        std::vector<std::thread> clients;
        asio::io_context io;
        std::vector<tcp::socket> sockets;
        for (size_t i = 0; i < kConnections; ++i) {
            sockets.emplace_back(io).connect(*pair.offerer().listening);
            if (c.socks5) {
                socks5_connect(sockets.back(), backend.port());
            }
        }
        for (size_t i = 0; i < kConnections; ++i) {
            clients.emplace_back([&, i] {
                received[i] =
                    echo_round_trip(sockets[i], test_support::pattern(kBytesEach, uint8_t(i + 1)));
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        for (size_t i = 0; i < kConnections; ++i) {
            // Compared whole: a lost, doubled or misrouted chunk shows as a mismatch.
            EXPECT_TRUE(received[i] == test_support::pattern(kBytesEach, uint8_t(i + 1)))
                << "connection " << i << " got " << received[i].size() << " of " << kBytesEach;
        }
        EXPECT_EQ(pair.offerer().connections.size(), kConnections);
        EXPECT_EQ(pair.answerer().connections.size(), kConnections);

        // A client that goes takes its connection off both ends.
        sockets.clear();
        EXPECT_TRUE(test_support::wait_until([&] {
            return pair.offerer().connections.empty() && pair.answerer().connections.empty();
        })) << "left: "
            << pair.offerer().connections.size() << " and " << pair.answerer().connections.size();

        if (c.fragmentation) {
            EXPECT_LE(to_server->largest(), channel::kFragmentLimit);
            EXPECT_LE(to_client->largest(), channel::kFragmentLimit);
            EXPECT_GT(to_server->fragments() + to_client->fragments(), 0u);
        } else {
            // The backend relay reads more than a fragment's worth at a time: whole frames above
            // the limit show that nothing was cut.
            EXPECT_GT(to_server->largest(), channel::kFragmentLimit);
            EXPECT_EQ(to_server->fragments() + to_client->fragments(), 0u);
        }
        // Also fails when either run loop ended with an error.
        auto stopped = pair.stop();
        EXPECT_TRUE(stopped) << stopped.error();
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
