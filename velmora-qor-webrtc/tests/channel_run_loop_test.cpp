// The channel's run loop: how it starts, what it does with the data channel's messages and the
// connections around it, and each way it ends with its result.
#include <cstdlib>
#include <string>
#include <vector>

#include "velmora-qor-webrtc/src/channel/assembler.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using channel::ChannelError;
using channel::kChannelCoreTarget;
using platform::async::Task;
using platform::bytes::Bytes;

// Log target of the frame-handling code; messages about malformed control frames, failing handlers
// and unroutable data are checked under it rather than under kChannelCoreTarget.
constexpr const char* kRunLoopFrameTarget = "velmora_qor_webrtc::channel::frame_handling";

// Locks the shared slot and overwrites its value; tests run it with block_on before start() so the
// run loop finds the value already in place.
template <class T>
Task<void> store(channel::AsyncShared<T> slot, T value) {
    auto guard = co_await slot.lock();
    *guard = std::move(value);
}

// Locks the shared slot and returns a copy of its value, for reading what the run loop stored
// after it has finished.
template <class T>
Task<T> load(channel::AsyncShared<T> slot) {
    auto guard = co_await slot.lock();
    co_return *guard;
}

// Runs until aborted, like an outbound task reading a client that stays connected.
Task<void> park() {
    // Sixty seconds outlasts every test, so a task running this ends only by abort; the
    // displacement test relies on that to show the displaced connection's outbound task was
    // aborted.
    co_await platform::async::sleep(platform::async::Duration::from_secs(60));
}
// An outbound task that is already finished, so the replacing connection brings no running task of
// its own.
Task<void> end_at_once() {
    co_return;
}

// Builds only a frame header with no payload; the last field carries the announced length, and the
// parse-error test uses 16,777,217 (2^24 + 1), a length the parser rejects as fatal before any
// payload arrives.
Bytes data_header_announcing(uint64_t payload_len) {
    platform::bytes::BytesMut header;
    header.put_u32_be(1);
    header.put_u64_be(0);
    header.put_u32_be(static_cast<uint32_t>(payload_len));
    return std::move(header).freeze();
}

// Each test gets a runtime from WithRuntime, quiet logging and an empty log capture, so log
// assertions see only that test's lines.
class ChannelRunLoop : public WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        // Set before any Rig is built; the third argument 1 overwrites a value already in the
        // environment, so every test runs with 30.
        setenv("VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS", "30", 1);
        set_verbose_logging(false);
        log().clear();
    }
    static LogCapture& log() { return LogCapture::get(); }
    // The "closing" summary line is written only on exit paths that run the closing steps; the
    // missing-receiver and parse-error tests expect it absent, every other exit expects it
    // present.
    static bool summary_logged() {
        for (const auto& m : log().messages(kChannelCoreTarget)) {
            if (m.starts_with("Channel 'ch' closing")) {
                return true;
            }
        }
        return false;
    }
    // A control frame the scripted handler records marks the loop as past its start.
    static void wait_running(Rig& b, size_t calls = 1) {
        // The scripted handler records each control frame it takes, so at least `calls` recorded
        // frames proves the loop is past its start and reading messages.
        ASSERT_TRUE(wait_until([&] { return b.script->taken().size() >= calls; }));
    }
};

// ---- each way out, with its result ----

TEST_F(ChannelRunLoop, MissingExitReceiverEndsAtOnceWithoutTheClosingSteps) {
    Rig b;
    // Removing the receiver before start makes the run fail at once, before the warm-up and before
    // any message is read.
    b.channel->close_state.conn_closed_rx.reset();
    auto run = b.start();
    RunOutcome result = Rig::finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::internal("conn_closed_rx missing at start of run"));
    EXPECT_TRUE(log().has(kChannelCoreTarget,
                          "conn_closed_rx was already taken or None. Channel cannot monitor "
                          "connection closures. (channel_id: ch, conversation_id: conv)"));
    EXPECT_FALSE(summary_logged());
}

TEST_F(ChannelRunLoop, EitherKindOfShutdownNotificationEndsTheRun) {
    struct Case {
        const char* conversation_type;
        bool wake_waiters;  // else a stored permit
    };
    // Four cases: a tunnel and an rdp conversation, each ended once by a stored permit
    // (notify_one) and once by waking current waiters (notify_waiters).
    for (const Case c :
         {Case{"tunnel", false}, Case{"tunnel", true}, Case{"rdp", false}, Case{"rdp", true}}) {
        SCOPED_TRACE(std::string(c.conversation_type) + (c.wake_waiters ? " waiters" : " permit"));
        log().clear();
        Rig b({.conversation_type = c.conversation_type});
        TcpPair backend = loopback_pair(rt()->io());
        b.connections.insert(2, loopback_conn("ch", 2, backend));
        auto run = b.start();
        b.deliver(control_frame(ControlMessage::Ping));
        // The Ping is handled only after the loop is running, so waiting for it makes
        // notify_waiters find the loop already waiting on the notification.
        wait_running(b);
        if (c.wake_waiters) {
            b.shutdown.notify_waiters();
        } else {
            b.shutdown.notify_one();
        }
        EXPECT_TRUE(Rig::finish(run));
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              "Shutdown notification received, exiting channel run loop "
                              "(channel_id: ch, conversation_id: conv)"));
        EXPECT_TRUE(summary_logged());
        // Only the rdp conversation writes "10.disconnect;" to each backend connection before
        // closing it; for tunnel the backend must see end of stream with no such bytes.
        const bool guacd = std::string(c.conversation_type) == "rdp";
        EXPECT_EQ(log().has(kChannelCoreTarget,
                            "send_guacd_disconnect_immediate: Sending disconnect (channel_id: ch, "
                            "conversation_id: conv, conn_no: 2)"),
                  guacd);
        EXPECT_EQ(read_until_eof(backend.far).bytes.starts_with("10.disconnect;"), guacd);
    }
}

TEST_F(ChannelRunLoop, ClosingFlagSetBeforeStartEndsAtTheFirstPassWithoutPings) {
    for (bool server_mode : {false, true}) {
        SCOPED_TRACE(server_mode ? "server mode" : "client mode");
        log().clear();
        Rig b({.server_mode = server_mode});
        // Flag set and a Ping queued before start: the first pass sees the flag, so in client mode
        // the three warm-up pings are never sent and the queued Ping is never handled.
        b.should_exit->store(true);
        b.deliver(control_frame(ControlMessage::Ping));
        auto run = b.start();
        EXPECT_TRUE(Rig::finish(run));
        EXPECT_TRUE(b.fake->sent().empty());
        EXPECT_TRUE(b.script->taken().empty());
        EXPECT_TRUE(summary_logged());
    }
}

TEST_F(ChannelRunLoop, ClosingFlagSetWhileRunningEndsAtTheNextPass) {
    Rig b;
    auto run = b.start();
    b.deliver(control_frame(ControlMessage::Ping));
    wait_running(b);
    b.should_exit->store(true);
    b.deliver(control_frame(ControlMessage::Pong));
    EXPECT_TRUE(Rig::finish(run));
    // The Ping was recorded before the flag was set; the Pong delivered after it is not, so
    // exactly one call remains.
    EXPECT_EQ(b.script->taken().size(), 1u);  // the frame after the flag is not handled
    EXPECT_TRUE(summary_logged());
}

TEST_F(ChannelRunLoop, ExitOfThePrimaryGuacdConnectionEndsTheRunByCloseReason) {
    struct Case {
        std::optional<CloseConnectionReason> stored;
        bool critical_result;
        const char* reason_logged;
    };
    // With no stored reason the loop logs UpstreamClosed and ends Ok; a stored UpstreamClosed also
    // ends Ok; a stored ErrorRecording ends with the critical error.
    for (const Case& c : {Case{std::nullopt, false, "UpstreamClosed"},
                          Case{CloseConnectionReason::UpstreamClosed, false, "UpstreamClosed"},
                          Case{CloseConnectionReason::ErrorRecording, true, "ErrorRecording"}}) {
        SCOPED_TRACE(c.reason_logged);
        log().clear();
        Rig b({.conversation_type = "rdp"});
        TcpPair primary = loopback_pair(rt()->io());
        b.connections.insert(5, loopback_conn("ch", 5, primary));
        // Conn 5 is named the primary and the reason stored before start, so the loop reads both
        // when conn 5's exit report arrives.
        rt()->block_on(store(b.channel->guacd.primary_conn, std::optional<uint32_t>(5)));
        rt()->block_on(store(b.channel->close_state.reason, c.stored));
        auto run = b.start();
        // Another connection's exit is only noted.
        ASSERT_TRUE(b.exit_reports->send({6, "done"}));
        ASSERT_TRUE(log().wait_for(kChannelCoreTarget,
                                   "Connection task reported exit to Channel run loop. "
                                   "(channel_id: ch, conversation_id: conv, conn_no: 6)"));
        EXPECT_FALSE(run.is_finished());
        ASSERT_TRUE(b.exit_reports->send({5, "done"}));
        RunOutcome result = Rig::finish(run);

        if (c.critical_result) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), ChannelError::critical_upstream_closed("ch"));
        } else {
            EXPECT_TRUE(result);
        }
        // On the critical path the primary's backend gets the disconnect instruction and then end
        // of stream, conn 5 leaves the registry and the exit flag is raised.
        Received got = read_until_eof(primary.far);
        EXPECT_EQ(got.bytes, "10.disconnect;");
        EXPECT_TRUE(got.eof);
        EXPECT_FALSE(b.connections.contains(5));
        EXPECT_TRUE(b.should_exit->load());
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              "Critical Guacd data connection has closed. Initiating channel "
                              "shutdown. (channel_id: ch, conversation_id: conv, conn_no: 5)"));
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              "Removed failed connection 5 from registry (channel_id: ch, "
                              "conversation_id: conv)"));
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              fmt::format("Channel run loop exiting due to critical upstream "
                                          "closure (channel_id: ch, conversation_id: conv, "
                                          "reason: {})",
                                          c.reason_logged)));
        EXPECT_TRUE(summary_logged());
    }
}

TEST_F(ChannelRunLoop, ExitReportsOnOtherChannelsKeepTheChannelRunning) {
    Rig b;  // port forward: no connection is critical
    auto run = b.start();
    ASSERT_TRUE(b.exit_reports->send({1, "done"}));
    ASSERT_TRUE(log().wait_for(kChannelCoreTarget,
                               "Connection task reported exit to Channel run loop. (channel_id: "
                               "ch, conversation_id: conv, conn_no: 1)"));
    b.deliver(control_frame(ControlMessage::Ping));
    wait_running(b);
    EXPECT_FALSE(run.is_finished());
    b.shutdown.notify_one();
    EXPECT_TRUE(Rig::finish(run));
}

TEST_F(ChannelRunLoop, FatalParseErrorEndsTheRunWithInternalAndStoresProtocolError) {
    platform::bytes::BytesMut bad_terminator;
    encode_frame_into(Frame{1, 0, bytes_of("abc")}, bad_terminator);
    // Overwrites the last byte of an otherwise valid encoded frame, so the header and payload
    // parse and only the terminator is wrong.
    bad_terminator[bad_terminator.size() - 1] = '!';
    const std::vector<Bytes> streams{data_header_announcing(16'777'217),
                                     std::move(bad_terminator).freeze()};
    for (const Bytes& stream : streams) {
        platform::bytes::BytesMut copy;
        copy.extend(stream.span());
        // The parser's own error text is taken from a copy of the same bytes, so the loop's error
        // and log line must carry that text unchanged.
        const std::string parser_text = try_parse_frame(copy).error().text;
        SCOPED_TRACE(parser_text);
        log().clear();

        Rig b;
        // Taken before start and read after the run ends, to show the loop stored ProtocolError on
        // its way out.
        auto reason = b.channel->close_state.reason;
        b.deliver(stream);
        auto run = b.start();
        RunOutcome result = Rig::finish(run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ChannelError::internal(parser_text));
        EXPECT_EQ(rt()->block_on(load(reason)), CloseConnectionReason::ProtocolError);
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              "Fatal frame parse error, closing channel (channel_id: ch, "
                              "conversation_id: conv, error: Internal error: " +
                                  parser_text + ")"));
        // A fatal parse error ends the run without the closing steps, so no summary line is
        // written.
        EXPECT_FALSE(summary_logged());
    }
}

TEST_F(ChannelRunLoop, ClosedReceiveQueueEndsTheRunByCloseReason) {
    // Two cases: no stored reason and a stored ErrorRecording; closing the receive queue ends the
    // run Ok only in the first.
    for (auto stored : {std::optional<CloseConnectionReason>(),
                        std::optional(CloseConnectionReason::ErrorRecording)}) {
        log().clear();
        Rig b;
        rt()->block_on(store(b.channel->close_state.reason, stored));
        auto run = b.start();
        b.close_receive_queue();
        RunOutcome result = Rig::finish(run);
        EXPECT_EQ(bool(result), !stored);
        EXPECT_TRUE(log().has(kChannelCoreTarget,
                              "WebRTC data channel closed or sender dropped. (channel_id: ch, "
                              "conversation_id: conv)"));
        EXPECT_TRUE(summary_logged());
    }
}

TEST_F(ChannelRunLoop, ClosedReceiveQueueWithThePrimaryExitQueuedIsACriticalClosure) {
    Rig b({.conversation_type = "rdp"});
    TcpPair primary = loopback_pair(rt()->io());
    b.connections.insert(5, loopback_conn("ch", 5, primary));
    rt()->block_on(store(b.channel->guacd.primary_conn, std::optional<uint32_t>(5)));
    auto run = b.start();
    // The report is sent only after the closed-queue line is logged, so it lands in the loop's
    // grace window for late reports rather than in its normal pass.
    b.close_receive_queue();
    // The report arrives within the loop's grace for late reports.
    ASSERT_TRUE(log().wait_for(kChannelCoreTarget,
                               "WebRTC data channel closed or sender dropped. (channel_id: ch, "
                               "conversation_id: conv)"));
    ASSERT_TRUE(b.exit_reports->send({5, "done"}));
    RunOutcome result = Rig::finish(run);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ChannelError::critical_upstream_closed("ch"));
    // The critical closure sends CloseConnection with the UpstreamClosed code for both the failed
    // conn 5 and control connection 0.
    const auto closes = close_connections_sent(*b.fake);
    const uint8_t upstream_closed = to_code(CloseConnectionReason::UpstreamClosed);
    EXPECT_NE(std::find(closes.begin(), closes.end(), std::pair{5u, upstream_closed}),
              closes.end());
    EXPECT_NE(std::find(closes.begin(), closes.end(), std::pair{0u, upstream_closed}),
              closes.end());
    EXPECT_TRUE(b.should_exit->load());
    EXPECT_TRUE(read_until_eof(primary.far).eof);
    EXPECT_FALSE(b.connections.contains(5));
    for (const char* line :
         {"Critical Guacd data connection has closed (deferred processing). (channel_id: ch, "
          "conversation_id: conv, conn_no: 5)",
          "Closing failed data connection (5) due to critical upstream closure. (channel_id: ch, "
          "conversation_id: conv)",
          "Shutting down control connection (0) due to critical upstream closure. (channel_id: "
          "ch, conversation_id: conv)"}) {
        EXPECT_TRUE(log().has(kChannelCoreTarget, line)) << line;
    }
    EXPECT_TRUE(summary_logged());
}

// ---- warm-up ----

TEST_F(ChannelRunLoop, ClientSendsThreePingsBeforeTakingTheFirstMessage) {
    for (bool server_mode : {false, true}) {
        SCOPED_TRACE(server_mode ? "server mode" : "client mode");
        Rig b({.server_mode = server_mode});
        b.deliver(control_frame(ControlMessage::Pong));
        auto run = b.start();
        wait_running(b);
        // In client mode three warm-up pings go out before the first message is taken; in server
        // mode none do.
        const size_t pings = server_mode ? 0 : 3;
        EXPECT_EQ(b.script->taken()[0].sent_before, pings);
        const std::vector<Frame> frames = frames_sent(*b.fake);
        ASSERT_EQ(frames.size(), pings);
        for (const Frame& frame : frames) {
            EXPECT_EQ(frame.conn_no, kControlConnNo);
            auto control = split_control_payload(frame.payload);
            ASSERT_TRUE(control);
            EXPECT_EQ(control->message_type, static_cast<uint16_t>(ControlMessage::Ping));
            // Each warm-up ping's data is 1404 zero bytes.
            EXPECT_EQ(control->data.view(), std::string(1404, '\0'));
        }
        b.shutdown.notify_one();
        EXPECT_TRUE(Rig::finish(run));
    }
}

TEST_F(ChannelRunLoop, PingRetriesAfterFailuresAndWarmUpStopsAfterFiveForOnePing) {
    struct Case {
        int failing_sends;
        size_t pings_sent;
        size_t send_calls;
        bool gave_up;
    };
    // Two failing sends then three good ones: 3 pings sent in 5 calls with at least two 20 ms
    // waits. All sends failing: ping 0 is tried 5 times with at least four waits, then warm-up
    // stops with nothing sent.
    for (const Case c : {Case{2, 3, 5, false}, Case{100, 0, 5, true}}) {
        SCOPED_TRACE(c.failing_sends);
        log().clear();
        Rig b({.server_mode = false});
        b.fake->fail_next_sends(c.failing_sends);
        b.deliver(control_frame(ControlMessage::Pong));
        const auto started = std::chrono::steady_clock::now();
        auto run = b.start();
        wait_running(b);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms * (c.gave_up ? 4 : 2));
        EXPECT_EQ(b.fake->sent().size(), c.pings_sent);
        EXPECT_EQ(b.fake->send_calls(), c.send_calls);
        EXPECT_EQ(log().has(kChannelCoreTarget,
                            "Warmup ping 0 failed after retries (channel_id: ch, "
                            "conversation_id: conv): Failed to send data: injected send failure"),
                  c.gave_up);
        // Sends work again so the shutdown path is not affected by the injected failures.
        b.fake->fail_next_sends(0);
        b.shutdown.notify_one();
        EXPECT_TRUE(Rig::finish(run));
    }
}

// ---- frames ----

TEST_F(ChannelRunLoop, ControlFramesReachTheHandlerInArrivalOrder) {
    Rig b;
    auto run = b.start();
    // Two frames in one message, then one more: all three in order, the first two before the
    // loop waits again.
    b.deliver(joined(
        {control_frame(ControlMessage::Ping, "a"), control_frame(ControlMessage::Pong, "b")}));
    b.deliver(control_frame(ControlMessage::ConnectionOpened, "c"));
    wait_running(b, 3);
    const auto calls = b.script->taken();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].type, ControlMessage::Ping);
    EXPECT_EQ(calls[0].data, "a");
    EXPECT_EQ(calls[1].type, ControlMessage::Pong);
    EXPECT_EQ(calls[1].data, "b");
    EXPECT_EQ(calls[2].type, ControlMessage::ConnectionOpened);
    EXPECT_EQ(calls[2].data, "c");
    b.shutdown.notify_one();
    EXPECT_TRUE(Rig::finish(run));
}

TEST_F(ChannelRunLoop, AFailingControlFrameIsLoggedAndTheChannelGoesOn) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* handler_failure;  // none: the handler succeeds
        bool no_handler;
        std::vector<std::pair<const char*, std::string>> logged;
    };
    // Every failing control frame also produces this channel-core line; each case expects it
    // exactly once, with the error text appended.
    const std::string handled = "Error handling frame (channel_id: ch, conversation_id: conv, ";
    const Case cases[] = {
        {"too short",
         encoded_frame(0, bytes_of("\x01")),
         nullptr,
         false,
         {{kRunLoopFrameTarget, "Malformed control frame - too short!"},
          {kChannelCoreTarget, handled + "error: Malformed control frame)"}}},
        {"unknown type",
         control_frame(static_cast<ControlMessage>(999)),
         nullptr,
         false,
         {{kChannelCoreTarget, handled + "error: Unknown control message: 999)"}}},
        {"handler fails",
         control_frame(ControlMessage::SendEOF),
         "boom",
         false,
         {{kRunLoopFrameTarget,
           "Error processing control message (channel_id: ch, message_type: SendEOF, error: "
           "boom)"},
          {kChannelCoreTarget, handled + "error: boom)"}}},
        {"no handler",
         control_frame(ControlMessage::SendEOF),
         nullptr,
         true,
         {{kRunLoopFrameTarget,
           "Error processing control message (channel_id: ch, message_type: SendEOF, error: "
           "Control-message handler not available)"},
          {kChannelCoreTarget, handled + "error: Control-message handler not available)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        Rig b;
        if (c.handler_failure) {
            b.script->fail_with = c.handler_failure;
        }
        // With no control-message handler installed the frame fails with its own text, and the
        // loop still goes on.
        if (c.no_handler) {
            b.channel->services.process_control_message = nullptr;
        }
        auto run = b.start();
        b.deliver(c.frame);
        // A frame for a connection nobody serves marks the end of the one before.
        b.deliver(encoded_frame(9, bytes_of("x")));
        ASSERT_TRUE(log().wait_for(kRunLoopFrameTarget,
                                   "Connection not found for forwarding data, data lost "
                                   "(channel_id: ch, conn_no: 9)"));
        // Each expected line appears exactly once, so a frame handled twice or logged twice also
        // fails the case.
        for (const auto& [target, line] : c.logged) {
            EXPECT_EQ(log().count(target, line), 1u) << line;
        }
        EXPECT_FALSE(run.is_finished());
        b.shutdown.notify_one();
        EXPECT_TRUE(Rig::finish(run));
    }
}

TEST_F(ChannelRunLoop, DataFramesAreDispatchedWithShortLivedConnectionsNamedInVerboseMode) {
    // Verbose logging is needed for the short-lived routing line; it is switched off again at the
    // end so later tests stay quiet.
    set_verbose_logging(true);
    Rig b;
    TcpPair first = loopback_pair(rt()->io());
    TcpPair other = loopback_pair(rt()->io());
    b.connections.insert(1, loopback_conn("ch", 1, first));
    b.connections.insert(4, loopback_conn("ch", 4, other));
    auto run = b.start();
    b.deliver(joined({encoded_frame(1, bytes_of("one")), encoded_frame(4, bytes_of("four"))}));
    EXPECT_EQ(read_from(first.far, 3).bytes, "one");
    EXPECT_EQ(read_from(other.far, 4).bytes, "four");
    // Only conn 4 is logged as short-lived; conn 1's frame reaches its backend without that line.
    EXPECT_TRUE(log().has(kRunLoopFrameTarget,
                          "Routing short-lived connection frame (channel_id: ch, conn_no: 4)"));
    EXPECT_FALSE(log().has(kRunLoopFrameTarget,
                           "Routing short-lived connection frame (channel_id: ch, conn_no: 1)"));
    b.shutdown.notify_one();
    EXPECT_TRUE(Rig::finish(run));
    set_verbose_logging(false);
}

TEST_F(ChannelRunLoop, FragmentsAreReassembledOnlyWhenFragmentationIsOn) {
    // A frame whose first byte is odd: a fragment to a channel that reassembles, frame bytes to
    // one that does not.
    const Bytes odd = encoded_frame(0x01000001, bytes_of("odd"));
    // 40,000 bytes is big enough that fragment_frame splits it into three pieces, which the test
    // asserts.
    const std::string big(40'000, 'z');
    for (bool fragmentation : {true, false}) {
        SCOPED_TRACE(fragmentation ? "fragmentation on" : "fragmentation off");
        log().clear();
        // The same odd frame is sent to a channel with and without FRAGMENTATION; only the
        // capability decides how its first byte is read.
        Rig b({.capabilities = fragmentation ? Capabilities::FRAGMENTATION : Capabilities::NONE});
        TcpPair backend = loopback_pair(rt()->io());
        b.connections.insert(1, loopback_conn("ch", 1, backend));
        auto run = b.start();
        if (fragmentation) {
            auto pieces =
                channel::fragment_frame(encoded_frame(1, bytes_of(big)), channel::kFragmentLimit,
                                        channel::kMaxSentFragments);
            ASSERT_TRUE(pieces);
            ASSERT_EQ(pieces->size(), 3u);
            for (const Bytes& piece : *pieces) {
                b.deliver(piece);
            }
            EXPECT_EQ(read_from(backend.far, big.size()).bytes, big);
        }
        b.deliver(odd);
        b.deliver(encoded_frame(9, bytes_of("x")));
        ASSERT_TRUE(log().wait_for(kRunLoopFrameTarget,
                                   "Connection not found for forwarding data, data lost "
                                   "(channel_id: ch, conn_no: 9)"));
        // With fragmentation off the odd frame is routed as data to conn 0x01000001 = 16,777,217,
        // which no connection serves; with it on that line must not appear.
        EXPECT_EQ(log().has(kRunLoopFrameTarget,
                            "Connection not found for forwarding data, data lost (channel_id: "
                            "ch, conn_no: 16777217)"),
                  !fragmentation);
        b.shutdown.notify_one();
        EXPECT_TRUE(Rig::finish(run));
    }
}

// ---- connections accepted by the local server ----

TEST_F(ChannelRunLoop, AcceptedConnectionsBecomeConnsAndADisplacedOneIsShutDown) {
    set_verbose_logging(true);
    Rig b;
    auto run = b.start();
    const std::string created =
        "Connection created with real outbound task (channel_id: ch, conn_no: 7)";
    // Counts "Connection created" lines for conn 7, so registered(2) proves the second accepted
    // connection has replaced the first.
    auto registered = [&](size_t n) {
        return wait_until([&] { return log().count(kModelsLogTarget, created) >= n; });
    };

    TcpPair first = loopback_pair(rt()->io());
    // The first connection's outbound task never ends by itself; it is expected to be finished
    // once the second connection displaces it.
    auto first_outbound = rt()->spawn(park());
    ASSERT_TRUE(b.accepted->try_send(
        channel::AcceptedConnection{7, TcpWriteHalf(std::move(first.near)), first_outbound}));
    ASSERT_TRUE(registered(1));
    EXPECT_TRUE(log().has(kChannelCoreTarget,
                          "Registering connection from server (channel_id: ch, "
                          "conversation_id: conv)"));
    b.deliver(encoded_frame(7, bytes_of("hello")));
    EXPECT_EQ(read_from(first.far, 5).bytes, "hello");

    // A second connection under the same number replaces the first, whose tasks must not go on
    // (its outbound task would keep sending under a number that now means another client).
    TcpPair second = loopback_pair(rt()->io());
    auto second_outbound = rt()->spawn(end_at_once());
    ASSERT_TRUE(b.accepted->try_send(
        channel::AcceptedConnection{7, TcpWriteHalf(std::move(second.near)), second_outbound}));
    ASSERT_TRUE(registered(2));
    b.deliver(encoded_frame(7, bytes_of("world")));
    EXPECT_EQ(read_from(second.far, 5).bytes, "world");
    // Displacing the first connection closes its write half, so its far end reads end of stream.
    EXPECT_TRUE(read_until_eof(first.far).eof);
    EXPECT_TRUE(wait_until([&] { return first_outbound.is_finished(); }, 6s));

    EXPECT_FALSE(run.is_finished());
    b.shutdown.notify_one();
    EXPECT_TRUE(Rig::finish(run));
    set_verbose_logging(false);
}

}  // namespace
}  // namespace velmora_qor_webrtc
