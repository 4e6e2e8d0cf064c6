/*
 * Tests how a Channel closes its backend connections and tells its peer, with a FakeDataChannel as
 * the link and loopback TCP sockets as backends. A Guacd-type channel sends each backend a
 * disconnect instruction, waits the delay named by kDelayVariable, then ends the stream. A
 * port-forward channel just ends the stream. Close notices sent to the peer are parsed back as
 * CloseConnection control frames to check connection number, reason code and message text. Log
 * output is checked in a child process with a captured logger.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using platform::async::Duration;
using platform::async::Task;
using platform::async::TaskHandle;
using platform::bytes::Bytes;
using platform::bytes::BytesMut;
using tcp = asio::ip::tcp;
using test_support::FakeDataChannel;
using test_support::in_child_process;
using test_support::LogCapture;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDelayVariable = "VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS";
// The whole byte sequence a Guacd backend must receive on close, and nothing more.
constexpr std::string_view kDisconnect = "10.disconnect;";

// Overwrites any earlier value, so each test or loop pass sets the delay the channel reads for its
// next close.
void set_disconnect_delay_ms(int ms) {
    ::setenv(kDelayVariable, std::to_string(ms).c_str(), 1);
}

// Keeps the fake link alongside the channel, so tests can still read what was sent after the
// channel is destroyed.
struct Harness {
    std::shared_ptr<FakeDataChannel> fake;
    std::unique_ptr<Channel> channel;
};

// "rdp" gives a Guacd channel, "tunnel" a port-forward one.
Harness make_channel(const RuntimeHandle& runtime, const std::string& conversation_type) {
    // The conversation type picks the protocol. The FakeDataChannel records every message the
    // channel sends to its peer.
    auto made = test_support::make_test_channel({
        .settings = {{"conversationType", conversation_type}},
        .channel_id = "chan-1",
        .conversation_id = "conv-1",
        .runtime = runtime,
        .fake = std::make_shared<FakeDataChannel>("close-test"),
    });
    EXPECT_TRUE(made) << (made ? "" : made.error());
    // On failure the harness is empty, so callers must check channel before using it.
    return made ? Harness{made->fake, std::move(made->channel)} : Harness{};
}

// Stands in for a connection's outbound task, which ends when its token is cancelled.
Task<void> outbound_until_cancelled(CancellationToken token) {
    co_await token.cancelled();
}

// One backend connection over loopback TCP: `peer` plays the backend server (guacd or a
// port-forward target).
struct Backend {
    tcp::socket peer;
    std::shared_ptr<std::atomic<bool>> closing;
    CancellationToken token;
    TaskHandle<void> backend_task;
};

Backend attach_backend(const RuntimeHandle& runtime, Channel& channel, uint32_t conn_no) {
    // Port 0 lets the system pick a free port. connect completes against the listening socket
    // before accept runs, so both calls can run one after the other on this thread.
    tcp::acceptor acceptor(runtime->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket local(runtime->io());
    local.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    auto halves = split_tcp(std::move(local));
    EXPECT_TRUE(halves);
    // The sender goes into the Conn record so the channel can queue messages for the backend task
    // that reads rx.
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    CancellationToken token;
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto backend = runtime->spawn(
        run_backend_task(channel.channel_id,
                         std::make_unique<TcpHalvesStream>(std::nullopt, std::move(halves->second)),
                         std::move(rx), TrafficObserverSlot(), conn_no));
    auto outbound = runtime->spawn(outbound_until_cancelled(token));
    // The record holds the sender, token, closing flag and both task handles. The test keeps
    // copies of the flag, token and backend handle to inspect after a close.
    channel.connections.insert(conn_no, Conn{std::move(tx), token, closing, backend, outbound});
    return Backend{std::move(peer), closing, token, backend};
}

struct BackendReceived {
    std::string bytes;
    bool eof = false;
    std::optional<SteadyClock::time_point> first_byte_at;
    std::optional<SteadyClock::time_point> eof_at;
};

// Reads what the backend side receives until end of stream or the limit.
BackendReceived read_backend_until_eof(tcp::socket& socket, std::chrono::milliseconds limit) {
    // Each pass polls with only the time left, so the total wait stays within limit. A timeout, a
    // poll error or a recv error returns what was read so far, with eof still false.
    BackendReceived out;
    const auto deadline = SteadyClock::now() + limit;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return out;
        }
        char buf[4096];
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n < 0) {
            return out;
        }
        // recv returning 0 is the peer's end of stream. Its time is kept to measure the disconnect
        // delay.
        if (n == 0) {
            out.eof = true;
            out.eof_at = SteadyClock::now();
            return out;
        }
        if (!out.first_byte_at) {
            out.first_byte_at = SteadyClock::now();
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
}

// Nothing arrives and the stream stays open for a while.
bool stays_quiet(tcp::socket& socket) {
    // End of stream also makes the socket readable, so 0 from poll after 200 ms means neither data
    // nor a close arrived.
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    return ::poll(&pfd, 1, 200) == 0;
}

struct CloseMessage {
    uint32_t conn_no = 0;
    uint8_t reason = 0;
    std::optional<std::string> message;
    size_t payload_len = 0;
};

// One CloseConnection control frame as the peer would read it.
CloseMessage decode_close(const Bytes& wire) {
    // The wire bytes are copied into a BytesMut because try_parse_frame consumes what it parses
    // from a mutable buffer.
    CloseMessage out;
    BytesMut buffer;
    buffer.extend(wire.span());
    auto parsed = try_parse_frame(buffer);
    // Both layers of the parse result must hold a value for a full frame to be present.
    if (!parsed || !*parsed) {
        ADD_FAILURE() << "not one complete frame";
        return out;
    }
    EXPECT_TRUE(buffer.empty()) << "one frame per message";
    EXPECT_EQ((*parsed)->conn_no, kControlConnNo);
    auto control = split_control_payload((*parsed)->payload);
    if (!control) {
        ADD_FAILURE() << "no control type";
        return out;
    }
    EXPECT_EQ(control->message_type, static_cast<uint16_t>(ControlMessage::CloseConnection));
    const Bytes& data = control->data;
    out.payload_len = data.size();
    if (data.size() < kClosePayloadBaseLen) {
        ADD_FAILURE() << "payload of " << data.size() << " bytes";
        return out;
    }
    // The payload begins with the connection number as 4 big-endian bytes, followed by one reason
    // byte.
    out.conn_no =
        (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    out.reason = data[4];
    // Anything past the base is a 2-byte big-endian length followed by that many bytes of text. A
    // payload of only the base means no message at all.
    if (data.size() > kClosePayloadBaseLen) {
        const size_t len = (size_t{data[5]} << 8) | data[6];
        EXPECT_EQ(data.size(), kClosePayloadBaseLen + 2 + len)
            << "stated length and payload differ";
        out.message = std::string(data.view().substr(kClosePayloadBaseLen + 2));
    }
    return out;
}

std::vector<CloseMessage> decode_all(const std::vector<Bytes>& sent) {
    std::vector<CloseMessage> out;
    for (const auto& wire : sent) {
        out.push_back(decode_close(wire));
    }
    // Notices for several connections may be sent in any order, so they are sorted by connection
    // number before comparing.
    std::sort(out.begin(), out.end(),
              [](const CloseMessage& a, const CloseMessage& b) { return a.conn_no < b.conn_no; });
    return out;
}

// The reason slot is behind an async lock, so it is written from a task run with block_on.
Task<void> store_close_reason(AsyncShared<std::optional<CloseConnectionReason>> slot,
                              std::optional<CloseConnectionReason> reason) {
    auto guard = co_await slot.lock();
    *guard = reason;
}

// Stands in for the channel's run loop, finishing once the shutdown notice is given.
Task<void> wait_for_shutdown(platform::async::Notify notify) {
    co_await notify.notified();
}

// Checks every 5 ms until the task ends or the limit passes, then reports whether it ended.
bool finishes_within(const TaskHandle<void>& task, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!task.is_finished() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return task.is_finished();
}

// Sleeps 60 s, far beyond any test, so it ends in time only if something aborts it.
Task<void> long_task() {
    co_await platform::async::sleep(Duration::from_secs(60));
}

class ChannelClose : public test_support::WithRuntime {
  protected:
    // Each test starts with a zero delay, so closes do not wait unless the test sets one. TearDown
    // removes the variable so it cannot reach later tests.
    void SetUp() override {
        WithRuntime::SetUp();
        set_disconnect_delay_ms(0);
    }
    void TearDown() override {
        ::unsetenv(kDelayVariable);
        WithRuntime::TearDown();
    }
    static RuntimeHandle runtime() { return test_support::rt(); }
};

TEST_F(ChannelClose, GuacdBackendGetsDisconnectThenEndOfStreamAfterTheConfiguredDelay) {
    // Runs with a 300 ms delay and with none. In both, the instruction must be the only bytes and
    // must come before the end of stream.
    for (int delay_ms : {300, 0}) {
        SCOPED_TRACE(delay_ms);
        set_disconnect_delay_ms(delay_ms);
        Harness h = make_channel(runtime(), "rdp");
        ASSERT_TRUE(h.channel);
        Backend backend = attach_backend(runtime(), *h.channel, 4);

        const auto started = SteadyClock::now();
        // The close runs on the runtime while this thread reads the backend side, so the times of
        // the first byte and of the end of stream are taken as they happen.
        auto close = runtime()->spawn(h.channel->close_single_connection(4));
        const BackendReceived got = read_backend_until_eof(backend.peer, 3s);
        ASSERT_TRUE(close.wait_for(5s).has_value());

        EXPECT_EQ(got.bytes, kDisconnect) << "exactly one disconnect instruction, nothing else";
        ASSERT_TRUE(got.eof && got.first_byte_at);
        if (delay_ms > 0) {
            // The wait begins once the instruction is queued for the backend's writer, not once
            // this reader sees it (either may lag under load), so both ends are measured from the
            // close's start: the instruction well inside the delay, the end of stream after it.
            const auto delay = std::chrono::milliseconds(delay_ms);
            EXPECT_LT(*got.first_byte_at - started, delay / 2);
            EXPECT_GE(*got.eof_at - started, delay);
        } else {
            // With no delay, the end of stream must follow the instruction within 150 ms.
            EXPECT_LT(*got.eof_at - *got.first_byte_at, 150ms);
        }
        // Afterwards the record is gone, the outbound token is cancelled and the backend task has
        // ended.
        EXPECT_FALSE(h.channel->connections.contains(4));
        EXPECT_TRUE(backend.token.is_cancelled());
        EXPECT_TRUE(backend.backend_task.is_finished());
        EXPECT_TRUE(h.fake->sent().empty()) << "closing a connection alone tells the peer nothing";
    }
}

TEST_F(ChannelClose, TunnelCloseEndsOneConnectionOrTheWholeChannel) {
    struct Case {
        std::string type;
        uint32_t conn_no;
        bool whole;
        std::string_view backend_bytes;
    };
    const Case cases[] = {
        {"rdp", 5, true, kDisconnect},
        {"tunnel", 0, true, ""},
        {"tunnel", 5, false, ""},
    };
    // A Guacd channel closes as a whole whatever the connection number. A port-forward channel
    // closes whole only for connection 0, and otherwise closes just the one named. Only Guacd
    // backends receive the disconnect instruction.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " conn " + std::to_string(c.conn_no));
        Harness h = make_channel(runtime(), c.type);
        ASSERT_TRUE(h.channel);
        Backend five = attach_backend(runtime(), *h.channel, 5);
        Backend six = attach_backend(runtime(), *h.channel, 6);
        auto run_loop_wait =
            runtime()->spawn(wait_for_shutdown(h.channel->close_state.shutdown_notify));
        // The pause gives the waiting task time to start waiting on the notify before the close
        // signals it.
        std::this_thread::sleep_for(50ms);

        runtime()->block_on(
            h.channel->close_tunnel_channel(c.conn_no, CloseConnectionReason::Normal));

        const BackendReceived got_five = read_backend_until_eof(five.peer, 2s);
        EXPECT_TRUE(got_five.eof);
        EXPECT_EQ(got_five.bytes, c.backend_bytes);
        // A whole close also ends connection 6, empties the map and wakes the run loop. A single
        // close leaves 6 open and the run loop still waiting.
        if (c.whole) {
            const BackendReceived got_six = read_backend_until_eof(six.peer, 2s);
            EXPECT_TRUE(got_six.eof);
            EXPECT_EQ(got_six.bytes, c.backend_bytes);
            EXPECT_TRUE(h.channel->connections.empty());
            EXPECT_TRUE(finishes_within(run_loop_wait, 1s)) << "the run loop must be woken";
        } else {
            EXPECT_TRUE(stays_quiet(six.peer));
            EXPECT_TRUE(h.channel->connections.contains(6));
            EXPECT_FALSE(run_loop_wait.is_finished());
        }
        // closing_all and should_exit are set only by a whole-channel close.
        EXPECT_EQ(h.channel->close_state.closing_all->load(), c.whole);
        EXPECT_EQ(h.channel->close_state.should_exit->load(), c.whole);
    }
}

TEST_F(ChannelClose, WholeGuacdClosePaysTheDisconnectDelayOnceForAllConnections) {
    set_disconnect_delay_ms(400);
    Harness h = make_channel(runtime(), "rdp");
    ASSERT_TRUE(h.channel);
    std::vector<Backend> backends;
    for (uint32_t conn_no : {1u, 2u, 3u}) {
        backends.push_back(attach_backend(runtime(), *h.channel, conn_no));
    }
    // Three connections with a 400 ms delay would take at least 1200 ms one after another. An
    // elapsed time between 400 and 1000 ms shows the delays overlap.
    const auto start = SteadyClock::now();
    runtime()->block_on(h.channel->close_tunnel_channel(2, CloseConnectionReason::Normal));
    const auto elapsed = SteadyClock::now() - start;
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 1000ms) << "the closes must run side by side";
    for (Backend& b : backends) {
        const BackendReceived got = read_backend_until_eof(b.peer, 2s);
        EXPECT_EQ(got.bytes, kDisconnect);
        EXPECT_TRUE(got.eof);
    }
}

TEST_F(ChannelClose, CloseConnectionPayloadCarriesReasonAndAMessageCutOnACharacterBoundary) {
    const std::string a1020(1020, 'a');
    const std::string a1021(1021, 'a');
    const std::string a1022(1022, 'a');
    const std::string a1023(1023, 'a');
    struct Case {
        std::string name;
        CloseConnectionReason reason;
        std::optional<std::string> message;
        std::optional<std::string> expected;
    };
    // Messages are cut to at most 1024 bytes without splitting a UTF-8 character. 1023 a's plus a
    // 2-byte character would end at byte 1025, so the character is dropped and 1023 bytes remain.
    // 1020 a's plus a 4-byte character end exactly at 1024 and are kept whole. No message leaves
    // out the length field, while an empty message sends a zero length.
    const Case cases[] = {
        {"no message", CloseConnectionReason::ConnectionLost, std::nullopt, std::nullopt},
        {"short", CloseConnectionReason::ConnectionLost, "Backend task is dead",
         "Backend task is dead"},
        {"empty", CloseConnectionReason::Normal, "", ""},
        {"2000 ascii", CloseConnectionReason::GuacdError, std::string(2000, 'x'),
         std::string(1024, 'x')},
        {"1024 ascii", CloseConnectionReason::UpstreamClosed, std::string(1024, 'y'),
         std::string(1024, 'y')},
        {"two-byte char across the limit", CloseConnectionReason::Error, a1023 + "\xC3\xA9tail",
         a1023},
        {"three-byte char across the limit", CloseConnectionReason::Error,
         a1022 + "\xE2\x82\xAC" + "tail", a1022},
        {"four-byte char across the limit", CloseConnectionReason::Error,
         a1021 + "\xF0\x9F\x98\x80" + "tail", a1021},
        {"four-byte char ending at the limit", CloseConnectionReason::Error,
         a1020 + "\xF0\x9F\x98\x80" + "tail", a1020 + "\xF0\x9F\x98\x80"},
    };
    Harness h = make_channel(runtime(), "tunnel");
    ASSERT_TRUE(h.channel);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sends accumulate on the same channel across cases, so only the one new message is
        // checked.
        const size_t before = h.fake->sent().size();
        // Connection 42 is not in the map: the peer is told all the same.
        runtime()->block_on(h.channel->close_backend(42, c.reason, c.message));
        const auto sent = h.fake->sent();
        ASSERT_EQ(sent.size(), before + 1);
        const CloseMessage got = decode_close(sent.back());
        EXPECT_EQ(got.conn_no, 42u);
        EXPECT_EQ(got.reason, to_code(c.reason));
        EXPECT_EQ(got.message, c.expected);
        if (!c.message) {
            EXPECT_EQ(got.payload_len, kClosePayloadBaseLen);
        }
        if (got.message) {
            // An empty result from validate_utf8 is read as the text being valid, so a cut never
            // leaves a broken character.
            EXPECT_FALSE(platform::text::validate_utf8(*got.message).has_value())
                << "the peer must receive valid text";
        }
    }
}

TEST_F(ChannelClose, ACloseThePeerCannotBeToldOfStillClosesTheConnection) {
    Harness h = make_channel(runtime(), "tunnel");
    ASSERT_TRUE(h.channel);
    Backend backend = attach_backend(runtime(), *h.channel, 5);
    // A handler sender is registered for connection 5 so the test can see through its receiver
    // whether the close ends it.
    auto [handler_tx, handler_rx] = platform::async::bounded_channel<Bytes>(4);
    h.channel->handlers.senders.insert(5, std::move(handler_tx));
    // The next send to the peer fails, so the close notice never goes out.
    h.fake->fail_next_sends(1);

    runtime()->block_on(h.channel->close_backend(5, CloseConnectionReason::ConnectionLost,
                                                 std::string("Backend task is dead")));

    EXPECT_TRUE(h.fake->sent().empty());
    EXPECT_TRUE(backend.closing->load()) << "the record is marked closing first";
    EXPECT_TRUE(read_backend_until_eof(backend.peer, 2s).eof);
    EXPECT_FALSE(h.channel->connections.contains(5));
    EXPECT_EQ(handler_rx.try_recv().error(), platform::async::TryRecvError::Closed)
        << "the handler of the connection must be told to stop";
    // A notice that could not be sent for one connection does not make the channel exit.
    EXPECT_FALSE(h.channel->close_state.should_exit->load());
}

TEST_F(ChannelClose, InternalCloseStopsTheLocalServerOnlyForCriticalClosures) {
    struct Case {
        bool server_mode;
        uint32_t conn_no;
        CloseConnectionReason reason;
        bool stops;
    };
    const Case cases[] = {
        {true, 0, CloseConnectionReason::Normal, true},
        {true, 3, CloseConnectionReason::UpstreamClosed, true},
        {true, 3, CloseConnectionReason::Error, true},
        {true, 3, CloseConnectionReason::Timeout, false},
        {true, 3, CloseConnectionReason::Normal, false},
        {false, 0, CloseConnectionReason::Error, false},
    };
    // In server mode, connection 0 closed as Normal, or another connection closed as
    // UpstreamClosed or Error, stops the local server. Timeout and Normal on another connection do
    // not. A client-mode channel does not stop it in the case tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.conn_no) + " " + std::string(to_string(c.reason)) +
                     (c.server_mode ? " server" : " client"));
        Harness h = make_channel(runtime(), "tunnel");
        ASSERT_TRUE(h.channel);
        h.channel->server_mode = c.server_mode;
        // The server task is a long sleep, so it finishes during the test only if the close aborts
        // it.
        auto server = runtime()->spawn(long_task());
        h.channel->server.task = server;
        h.channel->server.handle = std::make_shared<int>(1);

        runtime()->block_on(h.channel->internal_handle_connection_close(c.conn_no, c.reason));

        EXPECT_EQ(h.channel->server.task.has_value(), !c.stops);
        EXPECT_EQ(h.channel->server.handle.has_value(), !c.stops);
        EXPECT_EQ(server.is_finished(), c.stops);
        // Aborts the sleep left running in the cases where the close did not, so it does not
        // outlive the pass.
        server.abort();
    }
}

// Ignores the first abort, as a server caught in a slow clean-up would.
Task<void> stubborn_server() {
    // The catch swallows the cancellation from the first abort. Resetting the coroutine's
    // cancellation state then lets the second sleep run as if no abort had come.
    try {
        co_await platform::async::sleep(Duration::from_secs(60));
    } catch (...) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await platform::async::sleep(Duration::from_secs(60));
}

TEST_F(ChannelClose, StopServerReturnsWithinItsBoundsEvenWhenTheServerTaskLingers) {
    struct Case {
        std::string name;
        bool stubborn;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        {"ends on abort", false, 200ms, 1000ms},
        {"lingers", true, 5200ms, 6500ms},
    };
    // The bounds show stop_server takes at least 200 ms even when the task ends on its abort. When
    // the task ignores the abort, it returns past 5.2 s but before 6.5 s. Either way it clears the
    // task and the handle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h = make_channel(runtime(), "tunnel");
        ASSERT_TRUE(h.channel);
        auto server = runtime()->spawn(c.stubborn ? stubborn_server() : long_task());
        h.channel->server.task = server;
        h.channel->server.handle = std::make_shared<int>(1);

        const auto start = SteadyClock::now();
        runtime()->block_on(h.channel->stop_server());
        const auto elapsed = SteadyClock::now() - start;

        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, c.below);
        EXPECT_FALSE(h.channel->server.task.has_value());
        EXPECT_FALSE(h.channel->server.handle.has_value());
        // The stubborn task is still running after stop_server returns, and the abort below
        // reaches its second sleep.
        EXPECT_EQ(server.is_finished(), !c.stubborn);
        server.abort();
    }
}

TEST_F(ChannelClose, CleanupClosesEveryConnectionWithTheStoredReasonAndStopsHandlers) {
    struct Case {
        std::optional<CloseConnectionReason> stored;
        CloseConnectionReason sent;
    };
    const Case cases[] = {
        {std::nullopt, CloseConnectionReason::Normal},
        {CloseConnectionReason::Timeout, CloseConnectionReason::Timeout},
    };
    // Without a stored reason, cleanup reports Normal; a stored reason is sent as it is. Each open
    // connection gets exactly one notice with no message.
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.sent));
        Harness h = make_channel(runtime(), "tunnel");
        ASSERT_TRUE(h.channel);
        Backend three = attach_backend(runtime(), *h.channel, 3);
        Backend seven = attach_backend(runtime(), *h.channel, 7);
        auto [handler_tx, handler_rx] = platform::async::bounded_channel<Bytes>(4);
        // The sender is registered for connection 9, which has no backend. This shows cleanup
        // stops every handler, not only those of open connections.
        h.channel->handlers.senders.insert(9, std::move(handler_tx));
        // The reason is stored before cleanup runs, since cleanup reads it when building each
        // notice.
        runtime()->block_on(store_close_reason(h.channel->close_state.reason, c.stored));

        runtime()->block_on(h.channel->cleanup_connections());

        const auto messages = decode_all(h.fake->sent());
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].conn_no, 3u);
        EXPECT_EQ(messages[1].conn_no, 7u);
        for (const auto& m : messages) {
            EXPECT_EQ(m.reason, to_code(c.sent));
            EXPECT_EQ(m.payload_len, kClosePayloadBaseLen);
        }
        EXPECT_TRUE(read_backend_until_eof(three.peer, 2s).eof);
        EXPECT_TRUE(read_backend_until_eof(seven.peer, 2s).eof);
        EXPECT_TRUE(h.channel->connections.empty());
        EXPECT_TRUE(h.channel->handlers.senders.empty());
        EXPECT_EQ(handler_rx.try_recv().error(), platform::async::TryRecvError::Closed);
    }
}

TEST_F(ChannelClose, DroppingAChannelTellsThePeerWhyAndShutsItsBackendsDownWithoutBlocking) {
    struct Case {
        std::string name;
        std::string type;
        int delay_ms;
        std::vector<uint32_t> conns;
        std::optional<CloseConnectionReason> stored;
        CloseConnectionReason sent;
        std::string_view backend_bytes;
    };
    const Case cases[] = {
        // A channel dropped without a recorded reason did not end as planned.
        {"no reason stored", "tunnel", 0, {3, 7}, std::nullopt, CloseConnectionReason::Error, ""},
        {"reason stored",
         "tunnel",
         0,
         {3, 7},
         CloseConnectionReason::AdminClosed,
         CloseConnectionReason::AdminClosed,
         ""},
        {"guacd",
         "rdp",
         300,
         {3, 7},
         CloseConnectionReason::Normal,
         CloseConnectionReason::Normal,
         kDisconnect},
        {"never ran, nothing open",
         "tunnel",
         0,
         {},
         std::nullopt,
         CloseConnectionReason::Error,
         ""},
    };
    // Dropping the channel must return at once, with the closing done by tasks left on the
    // runtime. Tracked tasks are aborted and each backend stream is ended, after the disconnect
    // instruction for Guacd. The peer receives one notice per connection with the stored reason,
    // or Error when none was stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_disconnect_delay_ms(c.delay_ms);
        Harness h = make_channel(runtime(), c.type);
        ASSERT_TRUE(h.channel);
        std::vector<Backend> backends;
        for (uint32_t conn_no : c.conns) {
            backends.push_back(attach_backend(runtime(), *h.channel, conn_no));
        }
        runtime()->block_on(store_close_reason(h.channel->close_state.reason, c.stored));
        auto monitor = runtime()->spawn(long_task());
        auto other = runtime()->spawn(long_task());
        h.channel->monitor_tasks.push(monitor);
        h.channel->other_tasks.push(other);
        // This copy of the map still sees entries removed after the drop, as the wait below relies
        // on, so it shares storage with the channel's map.
        const auto connections = h.channel->connections;

        const auto start = SteadyClock::now();
        // Destroying the channel starts its cleanup. The 50 ms bound shows none of the waiting
        // happens on this thread.
        h.channel.reset();
        EXPECT_LT(SteadyClock::now() - start, 50ms) << "the drop must not wait";

        EXPECT_TRUE(finishes_within(monitor, 1s));
        EXPECT_TRUE(finishes_within(other, 1s));
        for (Backend& b : backends) {
            const BackendReceived got = read_backend_until_eof(b.peer, 3s);
            EXPECT_EQ(got.bytes, c.backend_bytes);
            EXPECT_TRUE(got.eof);
        }
        ASSERT_TRUE(h.fake->wait_sent(c.conns.size(), 3s));
        // The extra pause lets any surplus notice arrive, so a count above the expected one is
        // caught.
        std::this_thread::sleep_for(100ms);
        const auto messages = decode_all(h.fake->sent());
        ASSERT_EQ(messages.size(), c.conns.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].conn_no, c.conns[i]);
            EXPECT_EQ(messages[i].reason, to_code(c.sent));
            EXPECT_EQ(messages[i].payload_len, kClosePayloadBaseLen);
        }
        const auto deadline = SteadyClock::now() + 3s;
        // Waits up to 3 s for the background cleanup to remove every entry.
        while (!connections.empty() && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(connections.empty());
    }
}

// Logs are checked in a child process: the process-wide logger can be installed only once.
template <class Body>
void in_child_with_logs(Body body) {
    // The child process gets the captured logger and its own two-thread runtime for the body to
    // use.
    in_child_process([&] {
        LogCapture& capture = LogCapture::get();
        auto runtime = platform::async::Runtime::create(2);
        body(runtime, capture);
    });
}

// Messages of the channel's target that start with the prefix.
std::vector<LogCapture::Line> matching(const std::vector<LogCapture::Line>& lines,
                                       std::string_view prefix) {
    // Both the target and the prefix must match, which keeps lines from other components out of
    // the counts.
    std::vector<LogCapture::Line> out;
    for (const auto& line : lines) {
        if (line.target == kChannelCoreTarget && line.message.starts_with(prefix)) {
            out.push_back(line);
        }
    }
    return out;
}

// A record with a live sender and token but no backend or outbound task, enough to be listed in
// the close summary.
Conn idle_conn() {
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    return Conn{std::move(tx), CancellationToken(), std::make_shared<std::atomic<bool>>(false),
                std::nullopt, std::nullopt};
}

void check_summary_thresholds(const RuntimeHandle& runtime, LogCapture& capture) {
    Harness h = make_channel(runtime, "tunnel");
    ASSERT_TRUE(h.channel);
    h.channel->connections.insert(7, idle_conn());
    h.channel->connections.insert(3, idle_conn());
    struct Case {
        uint64_t buffered;
        bool warns;
    };
    // 131072 bytes, or 128 KB, is the largest amount that does not warn; one byte more does.
    for (const Case c : {Case{200000, true}, Case{131072, false}, Case{131073, true}}) {
        SCOPED_TRACE(c.buffered);
        h.fake->set_buffered_amount(c.buffered);
        // Earlier lines are discarded so only this summary's output is checked.
        capture.take();
        runtime->block_on(h.channel->log_channel_close_summary());
        const auto lines = capture.take();

        const auto warnings = matching(lines, "Channel 'chan-1' closed with");
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
            EXPECT_EQ(warnings[0].message,
                      fmt::format("Channel 'chan-1' closed with {} bytes in SCTP send buffer (>128 "
                                  "KB) — backend data was ahead of the WebRTC link at close time "
                                  "(protocol: PortForward, app_queued: 0 bytes, conversation_id: "
                                  "conv-1)",
                                  c.buffered));
        }
        const auto infos = matching(lines, "Channel 'chan-1' closing");
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].level, platform::log::Level::Info);
        // The connection list is in ascending order even though 7 was inserted before 3.
        EXPECT_EQ(infos[0].message,
                  fmt::format("Channel 'chan-1' closing — connections: 2: [3, 7] | sctp_at_close: "
                              "{} B, app_queued: 0 B (server_mode: false, protocol: PortForward, "
                              "conversation_id: conv-1)",
                              c.buffered));
    }
}

TEST(ChannelCloseLogs, SummaryWarnsOnlyAboveTheBufferedThreshold) {
    in_child_with_logs(check_summary_thresholds);
}

void check_control_message_note(const RuntimeHandle& runtime, LogCapture& capture) {
    Harness h = make_channel(runtime, "tunnel");
    ASSERT_TRUE(h.channel);
    struct Case {
        uint64_t buffered;
        bool verbose;
        bool noted;
    };
    const Case cases[] = {
        {102400, true, true},
        {102400, false, false},
        {8192, true, true},
        {8191, true, false},
    };
    // Laid out as decode_close reads a payload: connection 9 as 4 big-endian bytes, then a zero
    // reason byte.
    const uint8_t payload[] = {0, 0, 0, 9, 0};
    // The note appears only with verbose logging and at least 8192 bytes buffered; 8191 stays
    // silent.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffered) + (c.verbose ? " verbose" : ""));
        set_verbose_logging(c.verbose);
        h.fake->set_buffered_amount(c.buffered);
        const size_t before = h.fake->sent().size();
        capture.take();

        auto sent = runtime->block_on(
            h.channel->send_control_message(ControlMessage::CloseConnection, payload));

        EXPECT_TRUE(sent);
        EXPECT_EQ(h.fake->sent().size(), before + 1) << "control messages never wait";
        const auto notes = matching(capture.take(), "Control message buffer full");
        ASSERT_EQ(notes.size(), c.noted ? 1u : 0u);
        if (c.noted) {
            EXPECT_EQ(notes[0].message,
                      "Control message buffer full, but sending control message anyway "
                      "(channel_id: chan-1, conversation_id: conv-1)");
        }
    }
    // A failed send returns an error whose text includes the message the link gave.
    h.fake->fail_next_sends(1, "stack refused");
    auto failed = runtime->block_on(
        h.channel->send_control_message(ControlMessage::CloseConnection, payload));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("stack refused"), std::string::npos) << failed.error();
}

TEST(ChannelCloseLogs, ControlMessagesNeverWaitForTheBufferAndNoteItOnlyWhenVerbose) {
    in_child_with_logs(check_control_message_note);
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
