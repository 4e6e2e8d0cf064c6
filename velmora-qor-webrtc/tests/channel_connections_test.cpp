// Connections opened through a running channel to real loopback backends: the relay both ways,
// how a backend's end reaches the peer, and the two backend handshakes with their time limit.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/tests/support/channel_rig.hpp"
#include "velmora-qor-webrtc/tests/support/scripted_server.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using platform::bytes::Bytes;
using S = ScriptStep;

// Where each OpenConnection of the test goes, and what opening it gave.
struct Backends {
    std::mutex mu;
    std::map<uint32_t, std::pair<asio::ip::tcp::endpoint, ActiveProtocol>> targets;
    std::map<uint32_t, channel::ChannelResult> results;

    std::optional<channel::ChannelResult> result(uint32_t conn_no) {
        std::lock_guard lock(mu);
        auto it = results.find(conn_no);
        if (it == results.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

platform::async::Task<channel::ChannelResult> open_from_control(std::shared_ptr<Backends> backends,
                                                                channel::Channel& ch,
                                                                ControlMessage type, Bytes data) {
    if (type != ControlMessage::OpenConnection || data.size() < 4) {
        co_return channel::ChannelResult{};
    }
    const uint32_t conn_no =
        (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    std::pair<asio::ip::tcp::endpoint, ActiveProtocol> target;
    {
        std::lock_guard lock(backends->mu);
        target = backends->targets.at(conn_no);
    }
    auto result =
        co_await channel::open_backend_connection(ch, target.first, conn_no, target.second);
    std::lock_guard lock(backends->mu);
    backends->results.insert_or_assign(conn_no, result);
    co_return result;
}

class ChannelConnections : public ChannelRigTest {
  protected:
    void SetUp() override {
        ChannelRigTest::SetUp();
        backends = std::make_shared<Backends>();
        rig->channel->timeouts.guacd_handshake = platform::async::Duration::from_millis(300);
        rig->channel->services.process_control_message =
            [b = backends](channel::Channel& ch, ControlMessage type, Bytes data) {
                return open_from_control(b, ch, type, std::move(data));
            };
        run = rig->start();
    }
    void TearDown() override {
        rig->close_receive_queue();
        Rig::finish(run);
        ChannelRigTest::TearDown();
    }

    channel::ChannelResult open(uint32_t conn_no, asio::ip::tcp::endpoint at,
                                ActiveProtocol protocol = ActiveProtocol::PortForward) {
        {
            std::lock_guard lock(backends->mu);
            backends->targets[conn_no] = {at, protocol};
            backends->results.erase(conn_no);
        }
        rig->deliver(control_frame(ControlMessage::OpenConnection, be32(conn_no)));
        EXPECT_TRUE(wait_until([&] { return backends->result(conn_no).has_value(); }));
        return backends->result(conn_no).value_or(tl::make_unexpected(std::string("no result")));
    }
    // The outbound task's exit report reached the run loop.
    bool exit_reported(uint32_t conn_no) {
        return LogCapture::get().wait_for(
            channel::kChannelCoreTarget,
            fmt::format("Connection task reported exit to Channel run loop. (channel_id: ch, "
                        "conversation_id: conv, conn_no: {})",
                        conn_no));
    }
    bool closed_reported(uint32_t conn_no) {
        for (const auto& c : closes_sent(*rig->fake)) {
            if (c.conn_no == conn_no) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<Backends> backends;
    platform::async::TaskHandle<RunOutcome> run;
};

TEST_F(ChannelConnections, EchoesOneMebibyteEachWayAndReportsTheBackendsEnd) {
    ScriptedServer echo({S::echo()});
    ASSERT_TRUE(open(1, echo.endpoint()).has_value());

    // In the map only with both tasks running.
    auto conn = rig->connections.get(1);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->backend_task && conn->to_webrtc);
    EXPECT_FALSE(conn->backend_task->is_finished());
    EXPECT_FALSE(conn->to_webrtc->is_finished());

    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    for (size_t at = 0; at < sent.size(); at += 16384) {
        rig->deliver(encoded_frame(1, bytes_of(std::string_view(sent).substr(at, 16384))));
    }
    ASSERT_TRUE(wait_until([&] { return data_sent(*rig->fake, 1).size() >= sent.size(); }, 20s));
    EXPECT_TRUE(data_sent(*rig->fake, 1) == sent) << "echoed bytes differ";

    // The peer's end of stream half-closes the backend, which then ends its side.
    ASSERT_TRUE(conn->data_tx.send(BackendMessage::eof()).has_value());
    ASSERT_TRUE(wait_until([&] { return closed_reported(1); }));
    EXPECT_EQ(closes_sent(*rig->fake),
              (std::vector<CloseSent>{{1, 9, "Backend connection closed unexpectedly"}}));
    EXPECT_TRUE(exit_reported(1));
}

TEST_F(ChannelConnections, AnExistingConnectionIsNotOpenedTwice) {
    ScriptedServer echo({S::echo()});
    ScriptedServer other({S::echo()});
    ASSERT_TRUE(open(1, echo.endpoint()).has_value());
    ASSERT_TRUE(open(1, other.endpoint()).has_value());
    EXPECT_EQ(other.accepted(), 0u);
    EXPECT_TRUE(
        LogCapture::get().has(channel::kConnectionsTarget,
                              "Endpoint ch: Connection 1 already exists (conversation_id: conv)"));
}

TEST_F(ChannelConnections, EveryUnexpectedBackendEndIsReportedOnAMultiConnectionChannel) {
    ScriptedServer closing({S::close()});
    for (uint32_t conn_no : {1u, 2u, 3u}) {
        ASSERT_TRUE(open(conn_no, closing.endpoint()).has_value());
        ASSERT_TRUE(wait_until([&] { return closed_reported(conn_no); })) << conn_no;
    }
    EXPECT_EQ(closes_sent(*rig->fake),
              (std::vector<CloseSent>{{1, 9, "Backend connection closed unexpectedly"},
                                      {2, 9, "Backend connection closed unexpectedly"},
                                      {3, 9, "Backend connection closed unexpectedly"}}));
}

TEST_F(ChannelConnections, NoCloseConnectionForAConnectionAlreadyClosing) {
    ScriptedServer echo({S::echo()});
    ASSERT_TRUE(open(1, echo.endpoint()).has_value());
    auto conn = rig->connections.get(1);
    ASSERT_TRUE(conn.has_value());
    conn->closing->store(true);
    ASSERT_TRUE(conn->data_tx.send(BackendMessage::eof()).has_value());
    ASSERT_TRUE(exit_reported(1));
    EXPECT_FALSE(closed_reported(1));
}

TEST_F(ChannelConnections, CancellingAQuietConnectionEndsItsRelayAtOnce) {
    ScriptedServer quiet({S::hold()});
    ASSERT_TRUE(open(1, quiet.endpoint()).has_value());
    auto conn = rig->connections.get(1);
    ASSERT_TRUE(conn.has_value());
    std::this_thread::sleep_for(50ms);  // the relay is inside a read by now
    const auto started = std::chrono::steady_clock::now();
    conn->cancel_token.cancel();
    ASSERT_TRUE(exit_reported(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);  // not the 500 ms read bound
    EXPECT_TRUE(LogCapture::get().has(channel::kConnectionsTarget,
                                      "Guacd outbound: Read cancelled, exiting (channel_id: ch, "
                                      "conversation_id: conv, conn_no: 1)"));
    EXPECT_FALSE(closed_reported(1));
}

TEST_F(ChannelConnections, ConnectFailureIsReturnedAndNothingIsSent) {
    asio::io_context io;
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    const auto unused = gone.local_endpoint();
    gone.close();
    EXPECT_FALSE(open(1, unused).has_value());
    EXPECT_FALSE(rig->connections.contains(1));
    EXPECT_TRUE(closes_sent(*rig->fake).empty());
}

TEST_F(ChannelConnections, DatabaseProxySessionStartsWithTheBytesBehindReadyAndEndsWithSendEof) {
    ScriptedServer proxy(
        {S::read(), S::write("4.args;"), S::read(), S::write("5.ready;FIRST"), S::close()});
    ASSERT_TRUE(open(1, proxy.endpoint(), ActiveProtocol::DatabaseProxy).has_value());
    ASSERT_TRUE(exit_reported(1));
    EXPECT_EQ(data_sent(*rig->fake, 1), "FIRST");
    EXPECT_EQ(control_data(*rig->fake, ControlMessage::SendEOF), std::vector<std::string>{be32(1)});
    EXPECT_FALSE(closed_reported(1));
}

struct HandshakeFailure {
    const char* name;
    ActiveProtocol protocol;
    std::vector<ScriptStep> script;
    CloseSent close;
    bool channel_exits;
    // Keeps ctest's listing to the case's name.
    friend void PrintTo(const HandshakeFailure& c, std::ostream* os) { *os << c.name; }
};

class BackendHandshakeFailure : public ChannelConnections,
                                public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(BackendHandshakeFailure, IsReportedToThePeerWithItsReason) {
    const HandshakeFailure& c = GetParam();
    ScriptedServer backend(c.script);
    const auto started = std::chrono::steady_clock::now();
    const auto result = open(1, backend.endpoint(), c.protocol);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.close.message);
    EXPECT_LT(took, 3s);
    if (c.close.message.find("timed out") != std::string::npos) {
        EXPECT_GE(took, 300ms);  // the channel's handshake limit, not a shorter one
    }
    EXPECT_EQ(closes_sent(*rig->fake), std::vector<CloseSent>{c.close});
    EXPECT_FALSE(rig->connections.contains(1));
    EXPECT_EQ(rig->should_exit->load(), c.channel_exits);
    if (c.channel_exits) {
        return;
    }
    // The channel goes on serving other connections.
    ScriptedServer echo({S::echo()});
    ASSERT_TRUE(open(2, echo.endpoint()).has_value());
    rig->deliver(encoded_frame(2, bytes_of("ping")));
    EXPECT_TRUE(wait_until([&] { return data_sent(*rig->fake, 2) == "ping"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, BackendHandshakeFailure,
    ::testing::Values(HandshakeFailure{"silent_guacd",
                                       ActiveProtocol::Guacd,
                                       {S::hold()},
                                       {1, 14, "Guacd handshake timed out"},
                                       true},
                      HandshakeFailure{"silent_database_proxy",
                                       ActiveProtocol::DatabaseProxy,
                                       {S::hold()},
                                       {1, 21, "DatabaseProxy handshake timed out"},
                                       false},
                      HandshakeFailure{
                          "database_proxy_error",
                          ActiveProtocol::DatabaseProxy,
                          {S::read(), S::write("5.error,6.denied,3.403;"), S::hold()},
                          {1, 21,
                           "Proxy sent error 'error' ([\"denied\", \"403\"]) during handshake"},
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora_qor_webrtc
