// Control messages as the peer sends them to a channel over a fake data channel: the replies'
// byte layout, the close-reason slot, and the answer to every refused OpenConnection.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test-support/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/tests/support/credential_vectors.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using namespace std::chrono_literals;
using platform::async::Task;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;
using tcp = asio::ip::tcp;
using test_support::FakeDataChannel;
using test_support::LogCapture;
using R = CloseConnectionReason;

using test_support::be16;
using test_support::be32;

// The SOCKS5 target of an OpenConnection: host length, host, port.
std::string socks_tail(const std::string& host, uint16_t port) {
    return be32(static_cast<uint32_t>(host.size())) + host + be16(port);
}

std::string parse_error(const std::string& text) {
    try {
        const auto doc = nlohmann::json::parse(text);
        return doc.dump();
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return {};
}

struct Reply {
    ControlMessage type;
    std::string data;
};

// Every control message the channel sent to the peer, in order.
std::vector<Reply> replies(const FakeDataChannel& fake) {
    std::vector<Reply> out;
    for (const auto& frame : test_support::frames_sent(fake)) {
        auto control = split_control_payload(frame.payload);
        if (frame.conn_no == kControlConnNo && control) {
            out.push_back({static_cast<ControlMessage>(control->message_type),
                           std::string(control->data.view())});
        }
    }
    return out;
}

std::string close_payload(uint32_t conn_no, R reason, std::optional<std::string> text) {
    std::string out = be32(conn_no) + static_cast<char>(to_code(reason));
    if (text) {
        out += be16(static_cast<uint16_t>(text->size())) + *text;
    }
    return out;
}

// A backend connection whose queue the test reads.
struct QueuedConn {
    Conn conn;
    platform::async::Receiver<BackendMessage> rx;
};
QueuedConn queued_conn(bool closing = false) {
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    Conn conn{std::move(tx), platform::async::CancellationToken{},
              std::make_shared<std::atomic<bool>>(closing), std::nullopt, std::nullopt};
    return {std::move(conn), std::move(rx)};
}

struct Fixture {
    std::shared_ptr<FakeDataChannel> fake = std::make_shared<FakeDataChannel>("protocol-test");
    std::unique_ptr<Channel> channel;
    std::optional<platform::async::Receiver<PythonHandlerMessage>> python_rx;

    explicit Fixture(ActiveProtocol protocol, bool python_queue = false,
                     OpenConnectionServices open_services = default_open_connection_services()) {
        auto made = test_support::make_test_channel({
            .conversation_id = "protocol-conv",
            .fake = fake,
            .python_queue_capacity = python_queue ? std::optional<size_t>(4) : std::nullopt,
            .open_services = std::move(open_services),
        });
        EXPECT_TRUE(made) << (made ? "" : made.error());
        channel = std::move(made->channel);
        python_rx = std::move(made->python_rx);
        channel->active_protocol = protocol;
        switch (protocol) {
            case ActiveProtocol::Socks5:
                channel->protocol_state = Socks5State{};
                break;
            case ActiveProtocol::Guacd:
                channel->protocol_state = GuacdState{};
                break;
            case ActiveProtocol::PortForward:
                channel->protocol_state = PortForwardState{};
                break;
            case ActiveProtocol::PythonHandler:
                channel->protocol_state = PythonHandlerState{};
                break;
            case ActiveProtocol::DatabaseProxy:
                channel->protocol_state = DatabaseProxyState{};
                break;
        }
    }

    ChannelResult control(ControlMessage type, const std::string& payload) {
        return test_support::rt()->block_on(
            process_control_message(*channel, type, Bytes::copy_from(payload)));
    }
    std::optional<R> stored_reason() {
        auto slot = channel->close_state.reason.try_lock();
        return slot ? **slot : std::nullopt;
    }
    void store_reason(std::optional<R> reason) {
        **channel->close_state.reason.try_lock() = reason;
    }
};

class ProtocolTest : public test_support::WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        LogCapture::get().clear();
        set_verbose_logging(false);
    }
    LogCapture& logs() { return LogCapture::get(); }
};

// ---- Ping and Pong ----

TEST_F(ProtocolTest, PingIsAnsweredWithTheSameBytesOrNotAtAll) {
    const std::string timing = "0123456789ab";
    struct Case {
        const char* name;
        std::string payload;
        bool conn_7_open;
        std::optional<std::string> pong;
    };
    const std::vector<Case> cases = {
        {"basic ping", "\x01\x02\x03", false, std::string(4, '\0')},
        {"conn 0 needs no entry", be32(0) + "xy", false, be32(0) + "xy"},
        {"open connection with timing", be32(7) + timing, true, be32(7) + timing},
        {"open connection, no timing", be32(7), true, be32(7)},
        {"unknown connection", be32(7) + timing, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(ActiveProtocol::PortForward);
        auto conn = queued_conn();
        if (c.conn_7_open) {
            f.channel->connections.insert(7, conn.conn);
        }
        ASSERT_TRUE(f.control(ControlMessage::Ping, c.payload));
        const auto sent = replies(*f.fake);
        if (!c.pong) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(logs().has(kProtocolTarget,
                                   "Endpoint Connection 7 not found for Ping (channel_id: ch, "
                                   "conversation_id: protocol-conv)"));
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, ControlMessage::Pong);
        EXPECT_EQ(sent[0].data, *c.pong);
    }
}

TEST_F(ProtocolTest, PingReplyFailureIsReturnedAndPongIsNeverAnswered) {
    Fixture f(ActiveProtocol::PortForward);
    f.fake->fail_next_sends(1, "gone");
    auto failed = f.control(ControlMessage::Ping, be32(0));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to send data: gone");
    for (const std::string& payload : {std::string("\x01"), be32(0), be32(9) + "tt"}) {
        EXPECT_TRUE(f.control(ControlMessage::Pong, payload));
    }
    EXPECT_TRUE(replies(*f.fake).empty());
}

// ---- CloseConnection ----

TEST_F(ProtocolTest, CloseConnectionPayloadsReadAsTheWriterMeantThem) {
    struct Case {
        const char* name;
        std::string payload;
        uint32_t conn_no;
        R reason;
        std::optional<std::string> message;
        bool too_short;
    };
    const std::vector<Case> cases = {
        {"two bytes", std::string("\x00\x05", 2), 0, R::Normal, std::nullopt, true},
        {"conn_no only", be32(4), 4, R::Normal, std::nullopt, false},
        {"reason 3 is unassigned", be32(4) + "\x03", 4, R::Unknown, std::nullopt, false},
        {"reason 200", be32(4) + "\xC8", 4, R::Unknown, std::nullopt, false},
        {"reason 21", be32(4) + "\x15", 4, R::ProxyError, std::nullopt, false},
        {"seven bytes have no message", be32(4) + "\x01" + be16(0), 4, R::Error, std::nullopt,
         false},
        {"message", be32(4) + "\x01" + be16(5) + "hello trailing", 4, R::Error, "hello", false},
        {"length past the end", be32(4) + "\x01" + be16(10) + "hello", 4, R::Error, std::nullopt,
         false},
        {"invalid UTF-8 is replaced",
         be32(4) + "\x01" + be16(3) +
             "a\xFF"
             "b",
         4, R::Error,
         "a\xEF\xBF\xBD"
         "b",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& p = c.payload;
        const ReceivedClose got =
            parse_close_connection(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
        EXPECT_EQ(got.conn_no, c.conn_no);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.too_short, c.too_short);
    }
}

TEST_F(ProtocolTest, WholeChannelCloseKeepsAnErrorClassReasonAboveOrdinaryOnes) {
    struct Case {
        const char* name;
        ActiveProtocol protocol;
        std::optional<R> stored;
        R received;
        std::optional<std::string> message;
        R expected;
    };
    const std::vector<Case> cases = {
        {"empty slot", ActiveProtocol::PortForward, std::nullopt, R::Timeout, std::nullopt,
         R::Timeout},
        {"guacd end without message is normal", ActiveProtocol::PortForward, std::nullopt,
         R::GuacdError, std::nullopt, R::Normal},
        {"guacd error with message", ActiveProtocol::PortForward, std::nullopt, R::GuacdError,
         "bad", R::GuacdError},
        {"stored error class outranks guacd end", ActiveProtocol::PortForward, R::Error,
         R::GuacdError, std::nullopt, R::Error},
        {"normal keeps proxy error", ActiveProtocol::PortForward, R::ProxyError, R::Normal,
         std::nullopt, R::ProxyError},
        {"normal replaces timeout", ActiveProtocol::PortForward, R::Timeout, R::Normal,
         std::nullopt, R::Normal},
        {"error class replaces error class", ActiveProtocol::Socks5, R::Error, R::ProtocolError,
         std::nullopt, R::ProtocolError},
        {"handler error is not in the class", ActiveProtocol::Socks5, R::HandlerError, R::Normal,
         std::nullopt, R::Normal},
        {"security threat is not in the class", ActiveProtocol::Socks5, R::SecurityThreat,
         R::Normal, std::nullopt, R::Normal},
        {"python handler stores what it got", ActiveProtocol::PythonHandler, R::ProxyError,
         R::Normal, std::nullopt, R::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.protocol);
        f.store_reason(c.stored);
        ASSERT_TRUE(
            f.control(ControlMessage::CloseConnection, close_payload(0, c.received, c.message)));
        EXPECT_EQ(f.stored_reason(), c.expected);
        EXPECT_TRUE(f.channel->close_state.closing_all->load());
        EXPECT_TRUE(f.channel->close_state.should_exit->load());
        EXPECT_TRUE(replies(*f.fake).empty()) << "a received close is never answered";
    }
}

TEST_F(ProtocolTest, BusyCloseReasonSlotIsNeverWaitedFor) {
    Fixture f(ActiveProtocol::PortForward);
    {
        auto held = f.channel->close_state.reason.try_lock();
        ASSERT_TRUE(held);
        ASSERT_TRUE(f.control(ControlMessage::CloseConnection, close_payload(0, R::Error, "x")));
    }
    EXPECT_EQ(f.stored_reason(), std::nullopt);
    EXPECT_TRUE(f.channel->close_state.should_exit->load());
}

// One connection's end must leave the channel-wide slot alone, or the reports of the channel's
// later connections would be silenced by it.
TEST_F(ProtocolTest, ClosingOneConnectionLeavesTheChannelAndItsSlotAlone) {
    Fixture f(ActiveProtocol::PortForward);
    auto three = queued_conn();
    auto four = queued_conn();
    f.channel->connections.insert(3, three.conn);
    f.channel->connections.insert(4, four.conn);
    ASSERT_TRUE(
        f.control(ControlMessage::CloseConnection, close_payload(3, R::ProxyError, "boom")));
    EXPECT_EQ(f.stored_reason(), std::nullopt);
    EXPECT_FALSE(f.channel->close_state.should_exit->load());
    EXPECT_FALSE(f.channel->connections.contains(3));
    EXPECT_TRUE(f.channel->connections.contains(4));
    EXPECT_TRUE(three.conn.closing->load());
    EXPECT_TRUE(replies(*f.fake).empty());
    EXPECT_EQ(logs().level_of("Connection 3 closed with error: boom (reason: ProxyError, "
                              "channel_id: ch, conversation_id: protocol-conv)"),
              platform::log::Level::Error);
    EXPECT_TRUE(logs().has(kChannelCoreTarget,
                           "Closing connection (no message) - Connection summary (channel_id: ch, "
                           "conversation_id: protocol-conv, conn_no: 3, reason: ProxyError, "
                           "total_connections: 2, remaining_connections: [4])"));
}

TEST_F(ProtocolTest, ShortCloseConnectionIsReadAsNormalCloseOfTheChannel) {
    Fixture f(ActiveProtocol::PortForward);
    ASSERT_TRUE(f.control(ControlMessage::CloseConnection, std::string("\x00\x01", 2)));
    EXPECT_TRUE(
        logs().has(kProtocolTarget,
                   "Channel(ch): CloseConnection payload shorter than 4 bytes (got 2), "
                   "treating as conn_no=0, reason=Normal (conversation_id: protocol-conv)"));
    EXPECT_EQ(f.stored_reason(), R::Normal);
}

TEST_F(ProtocolTest, PythonHandledConnectionsAreRegisteredOnceAndReportedClosed) {
    Fixture f(ActiveProtocol::PythonHandler, /*python_queue=*/true);
    ASSERT_TRUE(f.control(ControlMessage::ConnectionOpened, be32(5)));
    ASSERT_TRUE(f.control(ControlMessage::ConnectionOpened, be32(5)));
    EXPECT_EQ(logs().count(kProtocolTarget,
                           "Channel(ch): PythonHandler conn_no 5 already registered, ignoring "
                           "duplicate ConnectionOpened (conversation_id: protocol-conv)"),
              1u);
    ASSERT_TRUE(f.control(ControlMessage::CloseConnection, close_payload(5, R::Timeout, {})));
    auto first = f.python_rx->try_recv();
    auto second = f.python_rx->try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, PythonHandlerMessage::Kind::ConnectionOpened);
    EXPECT_EQ(first->conn_no, 5u);
    EXPECT_EQ(second->kind, PythonHandlerMessage::Kind::ConnectionClosed);
    EXPECT_EQ(second->reason, R::Timeout);
    EXPECT_FALSE(f.python_rx->try_recv()) << "a duplicate gives no second event";
    auto& state = std::get<PythonHandlerState>(f.channel->protocol_state);
    EXPECT_TRUE(state.active_connections->empty());
}

TEST_F(ProtocolTest, PythonHandlerWithoutQueueFailsConnectionOpened) {
    Fixture f(ActiveProtocol::PythonHandler);
    auto result = f.control(ControlMessage::ConnectionOpened, be32(2));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "PythonHandler mode missing python_handler_tx");
}

// ---- ConnectionOpened and SendEOF ----

TEST_F(ProtocolTest, ConnectionOpenedReleasesTheDeferredSocks5ReplyToTheLocalClient) {
    Fixture f(ActiveProtocol::Socks5);
    f.channel->server_mode = true;
    f.channel->tunnel_protocol = std::make_shared<Socks5Protocol>();
    auto pair = test_support::loopback_pair(test_support::rt()->io());
    f.channel->connections.insert(6, test_support::loopback_conn("ch", 6, pair));
    ASSERT_TRUE(f.control(ControlMessage::ConnectionOpened, be32(6) + "ignored"));
    const auto got = test_support::read_from(pair.far, 10);
    EXPECT_EQ(got.bytes, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_TRUE(logs().has(kProtocolTarget,
                           "In ConnectionOpened, to_webrtc task was already finished. This is "
                           "unexpected. (channel_id: ch, conversation_id: protocol-conv, "
                           "conn_no: 6)"));
    f.channel->connections.take_all();
}

TEST_F(ProtocolTest, ConnectionOpenedOutcomes) {
    {
        SCOPED_TRACE("port forward queues nothing");
        Fixture f(ActiveProtocol::PortForward);
        f.channel->server_mode = true;
        f.channel->tunnel_protocol = std::make_shared<PortForwardProtocol>("", 0);
        auto conn = queued_conn();
        f.channel->connections.insert(6, conn.conn);
        ASSERT_TRUE(f.control(ControlMessage::ConnectionOpened, be32(6)));
        EXPECT_FALSE(conn.rx.try_recv());
    }
    {
        SCOPED_TRACE("too short");
        Fixture f(ActiveProtocol::PortForward);
        auto result = f.control(ControlMessage::ConnectionOpened, std::string("\x00\x01", 2));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "ConnectionOpened message too short");
    }
    {
        SCOPED_TRACE("unknown connection on a listening channel");
        Fixture f(ActiveProtocol::PortForward);
        f.channel->server_mode = true;
        ASSERT_TRUE(f.control(ControlMessage::ConnectionOpened, be32(8)));
        EXPECT_TRUE(logs().has(kProtocolTarget,
                               "Endpoint Connection 8 not found for ConnectionOpened (channel_id: "
                               "ch, conversation_id: protocol-conv)"));
    }
}

TEST_F(ProtocolTest, SendEofReachesTheBackendQueue) {
    Fixture f(ActiveProtocol::PortForward);
    auto conn = queued_conn();
    f.channel->connections.insert(3, conn.conn);
    ASSERT_TRUE(f.control(ControlMessage::SendEOF, be32(3) + "extra"));
    auto queued = conn.rx.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->kind, BackendMessage::Kind::Eof);

    auto short_payload = f.control(ControlMessage::SendEOF, std::string("\x00\x00\x03", 3));
    ASSERT_FALSE(short_payload);
    EXPECT_EQ(short_payload.error(), "SendEOF message too short");

    EXPECT_TRUE(f.control(ControlMessage::SendEOF, be32(9)));
    EXPECT_TRUE(logs().has(kProtocolTarget,
                           "Endpoint Connection for EOF 9 not found (channel_id: ch, "
                           "conversation_id: protocol-conv)"));
}

// ---- Metrics ----

TEST_F(ProtocolTest, MetricsDocumentListsItsKeysInByteOrder) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto collector = metrics::MetricsCollector::create(clock);
    clock->advance(platform::async::Duration::from_millis(7900));
    EXPECT_EQ(metrics_response_text("nobody", *collector),
              R"({"active_connections_on_tube":0,"ostrel_uptime_seconds":7,)"
              R"("ostrel_version":"2.2.8","schema_version":1,"transport_type":"WebRTC"})");

    collector->register_connection("conv-a", "tube-a");
    const auto doc = nlohmann::json::parse(metrics_response_text("conv-a", *collector));
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"active_connections_on_tube", "bytes",
                                              "connection_legs", "errors", "ostrel_uptime_seconds",
                                              "ostrel_version", "quality", "schema_version",
                                              "sctp_live", "transport_type"}));
    EXPECT_EQ(doc["active_connections_on_tube"], 1);
    EXPECT_EQ(doc["sctp_live"]["supported"],
              nlohmann::json({{"cwnd", false}, {"fast_retransmits", true}, {"rwnd", false}}));
    EXPECT_TRUE(doc["connection_legs"]["end_to_end_latency_ms"].is_null());
    EXPECT_EQ(doc["quality"]["active_alerts"], nlohmann::json::array());
    EXPECT_EQ(doc["bytes"]["sent_total"], 0);
}

TEST_F(ProtocolTest, MetricsRequestIsAnsweredFromTheProcessCollector) {
    Fixture f(ActiveProtocol::PortForward);
    test_support::install_registry_holding_every_tube();
    metrics::METRICS_COLLECTOR().register_connection("protocol-conv", "tube");
    ASSERT_TRUE(f.control(ControlMessage::MetricsRequest, ""));
    metrics::METRICS_COLLECTOR().unregister_connection("protocol-conv");
    const auto sent = replies(*f.fake);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, ControlMessage::MetricsResponse);
    const auto doc = nlohmann::json::parse(sent[0].data);
    EXPECT_EQ(doc["ostrel_version"], "2.2.8");
    EXPECT_TRUE(doc.contains("bytes")) << "the collector tracked the conversation";
}

TEST_F(ProtocolTest, MetricsResponseAndConfigAreOnlyLogged) {
    Fixture f(ActiveProtocol::PortForward);
    EXPECT_TRUE(f.control(ControlMessage::MetricsResponse, "{\"x\":1}"));
    EXPECT_TRUE(f.control(ControlMessage::MetricsConfig,
                          R"({"enable_collection":true,"collection_interval_ms":250})"));
    EXPECT_TRUE(f.control(ControlMessage::MetricsConfig, "not json"));
    EXPECT_TRUE(f.control(ControlMessage::MetricsConfig, R"({"collection_interval_ms":-1})"));
    EXPECT_TRUE(replies(*f.fake).empty());
    const std::string ids = "(channel_id: ch, conversation_id: protocol-conv, ";
    EXPECT_TRUE(
        logs().has(kProtocolTarget, "Metrics collection setting " + ids + "enabled: true)"));
    EXPECT_EQ(
        logs().count(kProtocolTarget, "Metrics collection interval " + ids + "interval_ms: 250)"),
        1u);
    EXPECT_TRUE(logs().has(kProtocolTarget, "Failed to parse metrics config " + ids +
                                                "error: " + parse_error("not json") + ")"));
    const auto lines = logs().messages(kProtocolTarget);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& m) {
        return m.starts_with("Parsed metrics");
    })) << "parsing a response is verbose only";
}

// ---- OpenConnection ----

// What the stand-in for the backend opener was asked, and what it answers.
struct OpenerScript {
    std::mutex mu;
    std::vector<std::pair<tcp::endpoint, ActiveProtocol>> calls;
    ChannelResult answer;
    int handoffs = 0;
};

Task<ChannelResult> scripted_open(std::shared_ptr<OpenerScript> script, tcp::endpoint address,
                                  ActiveProtocol protocol) {
    std::lock_guard lock(script->mu);
    script->calls.emplace_back(address, protocol);
    co_return script->answer;
}
Task<void> scripted_handoff(std::shared_ptr<OpenerScript> script) {
    std::lock_guard lock(script->mu);
    ++script->handoffs;
    co_return;
}

class OpenConnectionTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        services.open_backend = [s = script](Channel&, tcp::endpoint address, uint32_t,
                                             ActiveProtocol protocol) {
            return scripted_open(s, address, protocol);
        };
        services.stage_velmoradb_handoff = [s = script](Channel&) { return scripted_handoff(s); };
    }
    // A channel whose backend opener and hand-off are the script's.
    Fixture scripted(ActiveProtocol protocol) const { return Fixture(protocol, false, services); }

    std::shared_ptr<OpenerScript> script = std::make_shared<OpenerScript>();
    OpenConnectionServices services = default_open_connection_services();
};

struct OpenCase {
    const char* name;
    std::function<void(Fixture&)> arrange;
    ActiveProtocol protocol;
    std::string tail;
    // The one reply expected: a CloseConnection (reason, text; no text = the short form) or,
    // when `close_reason` is none, ConnectionOpened.
    std::optional<R> close_reason;
    std::optional<std::string> close_text;
    std::optional<std::string> returned_error;
};

void allow_socks(Fixture& f, std::vector<std::string> hosts, std::vector<uint16_t> ports) {
    f.channel->tunnel_protocol = std::make_shared<Socks5Protocol>();
    f.channel->network_checker = NetworkChecker::create(hosts, std::move(ports));
}

TEST_F(OpenConnectionTest, EveryRefusalIsAnsweredWithCloseConnection) {
    const auto port_forward_to = [](std::optional<std::string> host, std::optional<uint16_t> port) {
        return [=](Fixture& f) { f.channel->protocol_state = PortForwardState{host, port}; };
    };
    const std::string long_text(1500, 'e');
    const std::string key_refusal = "Failed to parse ostrel private key PKCS#8 PEM: " +
                                    load_ostrel_private_key_hex("key").error();
    const auto vectors = test_support::CredentialVectors().connect_as(
        std::string(kConnectAsHkdfInfo), {{.plaintext = "{}", .fault = "tag"}});
    const std::string tag_refusal =
        "ConnectAs decryption/parsing failed: AES-GCM decryption error: authentication failed";
    // Python never hears of a refused built-in handler connection.
    auto [python_tx, python_rx] = platform::async::bounded_channel<PythonHandlerMessage>(8);
    const std::vector<OpenCase> cases = {
        {"closing connection number is not reused",
         [](Fixture& f) { f.channel->connections.insert(9, queued_conn(true).conn); },
         ActiveProtocol::PortForward, "", R::ConnectionFailed,
         "Connection 9 is closing (state: 1), cannot reuse conn_no during cleanup window",
         std::nullopt},
        {"port forward without target", port_forward_to(std::nullopt, 22),
         ActiveProtocol::PortForward, "", R::ConnectionFailed,
         "PortForward target host/port not configured in channel protocol state", std::nullopt},
        {"port forward with the wrong state",
         [](Fixture& f) { f.channel->protocol_state = GuacdState{}; }, ActiveProtocol::PortForward,
         "", R::ConnectionFailed,
         "Channel is in PortForward mode, but protocol state is not PortForward", std::nullopt},
        {"database proxy without target", [](Fixture&) {}, ActiveProtocol::DatabaseProxy, "",
         R::ConnectionFailed, "DatabaseProxy host/port not configured for OpenConnection",
         std::nullopt},
        {"guacd without target", [](Fixture&) {}, ActiveProtocol::Guacd, "", R::ConnectionFailed,
         "Guacd host/port not configured or supplied via ConnectAs for OpenConnection",
         std::nullopt},
        {"socks5 on a listening channel",
         [](Fixture& f) {
             allow_socks(f, {"127.0.0.1"}, {});
             f.channel->server_mode = true;
         },
         ActiveProtocol::Socks5, socks_tail("127.0.0.1", 80), R::ConnectionFailed,
         "SOCKS5 OpenConnection not supported in this mode", std::nullopt},
        {"socks5 without tunnel protocol",
         [](Fixture& f) {
             allow_socks(f, {"127.0.0.1"}, {});
             f.channel->tunnel_protocol = nullptr;
         },
         ActiveProtocol::Socks5, socks_tail("127.0.0.1", 80), R::ConnectionFailed,
         "SOCKS5 tunnel protocol not configured", std::nullopt},
        {"socks5 destination outside the rules",
         [](Fixture& f) { allow_socks(f, {"127.0.0.1"}, {}); }, ActiveProtocol::Socks5,
         socks_tail("192.0.2.7", 80), R::ConnectionFailed,
         "SOCKS5 destination 192.0.2.7 not allowed or unresolvable", std::nullopt},
        {"socks5 port outside the rules", [](Fixture& f) { allow_socks(f, {"127.0.0.1"}, {80}); },
         ActiveProtocol::Socks5, socks_tail("127.0.0.1", 25), R::ConnectionFailed,
         "SOCKS5 port 25 not allowed", std::nullopt},
        {"socks5 target unreadable", [](Fixture& f) { allow_socks(f, {"127.0.0.1"}, {}); },
         ActiveProtocol::Socks5, std::string("\x00\x01", 2), R::ConnectionFailed,
         "SOCKS5 payload missing host length", std::nullopt},
        {"built-in handler route",
         [](Fixture& f) {
             f.channel->guacd.host = "127.0.0.1";
             f.channel->guacd.port = 4822;
             auto params = f.channel->guacd.params.try_lock();
             (*params)->insert_or_assign("use_tessel", "true");
         },
         ActiveProtocol::Guacd, "", R::ConnectionFailed, std::nullopt,
         "tessel requested but unavailable: this build has no built-in handler registry (the "
         "'builtin-handlers' feature is disabled)"},
        {"built-in handler route on a channel with a Python handler queue",
         [&](Fixture& f) {
             f.channel->guacd.host = "127.0.0.1";
             f.channel->guacd.port = 4822;
             f.channel->handlers.python_tx = python_tx;
             f.channel->handlers.protocol = ConversationType::Rdp;
             auto params = f.channel->guacd.params.try_lock();
             (*params)->insert_or_assign("use_tessel", "true");
         },
         ActiveProtocol::Guacd, "", R::ConnectionFailed, std::nullopt,
         "tessel requested but unavailable: this build has no built-in handler registry (the "
         "'builtin-handlers' feature is disabled)"},
        {"connect-as length field cut short",
         [](Fixture& f) {
             f.channel->guacd.connect_as = {true, false, "-----BEGIN PRIVATE KEY-----"};
         },
         ActiveProtocol::Guacd, std::string("\x00\x00", 2), R::ConnectionFailed,
         "ConnectAs payload present but too short for its own length field",
         "ConnectAs payload present but too short for its own length field"},
        {"connect-as block cut short",
         [](Fixture& f) {
             f.channel->guacd.connect_as = {false, true, "key"};
         },
         ActiveProtocol::Guacd, be32(10) + std::string(80, 'k'), R::ConnectionFailed,
         "ConnectAs payload too short for PK, Nonce, and encrypted data",
         "ConnectAs payload too short for PK, Nonce, and encrypted data"},
        {"connect-as key that does not load",
         [](Fixture& f) {
             f.channel->guacd.connect_as = {true, true, "key"};
         },
         ActiveProtocol::Guacd, be32(0) + std::string(77, 'k') + "extra", R::ConnectionFailed,
         key_refusal, key_refusal},
        {"connect-as block that does not open",
         [&](Fixture& f) {
             f.channel->guacd.connect_as = {true, true, vectors.pem};
         },
         ActiveProtocol::Guacd, vectors.blocks[0], R::ConnectionFailed, tag_refusal, tag_refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::get().clear();
        Fixture f = scripted(c.protocol);
        c.arrange(f);
        const auto result = f.control(ControlMessage::OpenConnection, be32(9) + c.tail);
        if (c.returned_error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.returned_error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        const auto sent = replies(*f.fake);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, ControlMessage::CloseConnection);
        EXPECT_EQ(sent[0].data, close_payload(9, *c.close_reason, c.close_text));
        EXPECT_TRUE(script->calls.empty()) << "no backend is opened";
        script->calls.clear();
    }
    EXPECT_FALSE(python_rx.try_recv());
}

TEST_F(OpenConnectionTest, OpenedBackendsAreAnsweredWithConnectionOpened) {
    const std::vector<OpenCase> cases = {
        {"port forward to its target",
         [](Fixture& f) {
             f.channel->protocol_state = PortForwardState{"127.0.0.1", 5001};
         },
         ActiveProtocol::PortForward, "ignored", std::nullopt, std::nullopt, std::nullopt},
        {"socks5 destination inside the rules",
         [](Fixture& f) { allow_socks(f, {"127.0.0.0/8"}, {5001}); }, ActiveProtocol::Socks5,
         socks_tail("127.0.0.1", 5001), std::nullopt, std::nullopt, std::nullopt},
        {"database proxy",
         [](Fixture& f) {
             f.channel->database.proxy_host = "127.0.0.1";
             f.channel->database.proxy_port = 5001;
         },
         ActiveProtocol::DatabaseProxy, "", std::nullopt, std::nullopt, std::nullopt},
        {"guacd with an empty connect-as tail and a non-exact use_tessel",
         [](Fixture& f) {
             f.channel->guacd.host = "127.0.0.1";
             f.channel->guacd.port = 5001;
             f.channel->guacd.connect_as = {true, false, "key"};
             auto params = f.channel->guacd.params.try_lock();
             (*params)->insert_or_assign("use_tessel", "True");
         },
         ActiveProtocol::Guacd, "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        Fixture f = scripted(c.protocol);
        c.arrange(f);
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(4) + c.tail));
        ASSERT_EQ(script->calls.size(), 1u);
        EXPECT_EQ(script->calls[0].first, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5001));
        EXPECT_EQ(script->calls[0].second, c.protocol);
        const auto sent = replies(*f.fake);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, ControlMessage::ConnectionOpened);
        EXPECT_EQ(sent[0].data, be32(4));
    }
}

TEST_F(OpenConnectionTest, FailedBackendTextGoesBackCutTo1024Bytes) {
    script->answer = tl::unexpected(std::string(1500, 'e'));
    Fixture f = scripted(ActiveProtocol::PortForward);
    f.channel->protocol_state = PortForwardState{"127.0.0.1", 5001};
    ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(2)));
    const auto sent = replies(*f.fake);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, close_payload(2, R::ConnectionFailed, std::string(1024, 'e')));
}

TEST_F(OpenConnectionTest, AcknowledgedWithoutOpeningABackend) {
    {
        SCOPED_TRACE("active connection");
        Fixture f = scripted(ActiveProtocol::PortForward);
        f.channel->protocol_state = PortForwardState{"127.0.0.1", 5001};
        f.channel->connections.insert(3, queued_conn().conn);
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(3)));
        ASSERT_EQ(replies(*f.fake).size(), 1u);
        EXPECT_EQ(replies(*f.fake)[0].type, ControlMessage::ConnectionOpened);
    }
    {
        SCOPED_TRACE("listening port forward, also for an active number");
        Fixture f = scripted(ActiveProtocol::PortForward);
        f.channel->server_mode = true;
        f.channel->connections.insert(3, queued_conn(true).conn);
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(3)));
        ASSERT_EQ(replies(*f.fake).size(), 1u);
        EXPECT_EQ(replies(*f.fake)[0].type, ControlMessage::ConnectionOpened);
    }
    {
        SCOPED_TRACE("python handler without its queue");
        Fixture f = scripted(ActiveProtocol::PythonHandler);
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(3)));
        ASSERT_EQ(replies(*f.fake).size(), 1u);
        EXPECT_EQ(replies(*f.fake)[0].data, be32(3));
    }
    EXPECT_TRUE(script->calls.empty());
}

TEST_F(OpenConnectionTest, HandoffRunsOnlyWhenConnectAsMaySupplyAndShortPayloadIsReturned) {
    Fixture f = scripted(ActiveProtocol::PortForward);
    f.channel->protocol_state = PortForwardState{"127.0.0.1", 5001};
    ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(1)));
    EXPECT_EQ(script->handoffs, 0);
    f.channel->guacd.connect_as = {false, true, std::nullopt};
    ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(2)));
    EXPECT_EQ(script->handoffs, 1);

    auto too_short = f.control(ControlMessage::OpenConnection, std::string("\x00\x01\x02", 3));
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error(),
              "OpenConnection message too short, expected at least 4 bytes for conn_no");
    EXPECT_EQ(replies(*f.fake).size(), 2u) << "no number to answer";
}

// ---- ConnectAs ----

// A Guacd channel whose configured guacd is 127.0.0.1:5001 and whose ConnectAs key is `pem`.
void connect_as_channel(Fixture& f, bool supply_user, bool supply_host, const std::string& pem) {
    f.channel->guacd.host = "127.0.0.1";
    f.channel->guacd.port = 5001;
    f.channel->guacd.connect_as = {supply_user, supply_host, pem};
}

std::optional<std::string> param(Fixture& f, const std::string& name) {
    auto params = f.channel->guacd.params.try_lock();
    auto it = (*params)->find(name);
    return it == (*params)->end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST_F(OpenConnectionTest, ConnectAsSuppliesOnlyWhatTheSettingsAllow) {
    const auto made = test_support::CredentialVectors().connect_as(
        std::string(kConnectAsHkdfInfo),
        {{.plaintext = R"({"host":"127.0.0.2","port":6001,"user":{"username":"carol",)"
                       R"("passphrase":"pp","totp":"otpauth://totp/c?secret=S&digits=6&)"
                       R"(period=30&algorithm=SHA1"}})"}});
    const struct {
        const char* name;
        bool supply_user;
        bool supply_host;
        tcp::endpoint target;
        bool user_written;
    } cases[] = {
        {"user only: the configured guacd",
         true,
         false,
         {asio::ip::make_address("127.0.0.1"), 5001},
         true},
        // The account is not the peer's to choose because the host is.
        {"host only: the peer's guacd, not its account",
         false,
         true,
         {asio::ip::make_address("127.0.0.2"), 6001},
         false},
        {"both", true, true, {asio::ip::make_address("127.0.0.2"), 6001}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        Fixture f = scripted(ActiveProtocol::Guacd);
        connect_as_channel(f, c.supply_user, c.supply_host, made.pem);
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection,
                              be32(6) + made.blocks[0] + "bytes after the block are ignored"));
        ASSERT_EQ(script->calls.size(), 1u);
        EXPECT_EQ(script->calls[0].first, c.target);
        ASSERT_EQ(replies(*f.fake).size(), 1u);
        EXPECT_EQ(replies(*f.fake)[0].type, ControlMessage::ConnectionOpened);
        EXPECT_EQ(param(f, "username"),
                  c.user_written ? std::optional<std::string>("carol") : std::nullopt);
        EXPECT_EQ(param(f, "passphrase"),
                  c.user_written ? std::optional<std::string>("pp") : std::nullopt);
        EXPECT_EQ(param(f, "totpsecret"),
                  c.user_written ? std::optional<std::string>("S") : std::nullopt);
    }
    EXPECT_EQ(script->handoffs, 3);
}

TEST_F(OpenConnectionTest, RepeatedOpeningOfALiveConnectionLeavesItAlone) {
    const std::string plaintext = R"({"user":{"username":"mallory"}})";
    const auto made = test_support::CredentialVectors().connect_as(
        std::string(kConnectAsHkdfInfo),
        {{.plaintext = plaintext, .fault = "tag"}, {.plaintext = plaintext}});
    Fixture f = scripted(ActiveProtocol::Guacd);
    connect_as_channel(f, true, true, made.pem);
    auto live = queued_conn();
    f.channel->connections.insert(7, live.conn);
    for (const auto& block : made.blocks) {
        ASSERT_TRUE(f.control(ControlMessage::OpenConnection, be32(7) + block));
    }
    const auto sent = replies(*f.fake);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& reply : sent) {
        EXPECT_EQ(reply.type, ControlMessage::ConnectionOpened);
        EXPECT_EQ(reply.data, be32(7));
    }
    bool still_open = false;
    f.channel->connections.update(7, [&](Conn& conn) { still_open = !conn.closing->load(); });
    EXPECT_TRUE(still_open);
    EXPECT_EQ(param(f, "username"), std::nullopt) << "the live connection's parameters stay";
    EXPECT_TRUE(script->calls.empty());
    EXPECT_EQ(script->handoffs, 0);
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
