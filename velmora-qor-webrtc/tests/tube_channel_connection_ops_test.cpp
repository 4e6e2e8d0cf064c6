// Python's operations on a conversation's channel, as the peer receives them: the frames are
// decoded from what arrives on the far end of a real data channel pair.
#include <chrono>

#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/src/tube/connection_operations.hpp"
#include "velmora-qor-webrtc/tests/tube_channel_fixture.hpp"

namespace tube_channel_test {
namespace {

using Clock = std::chrono::steady_clock;
using Reason = CloseConnectionReason;

// close_reason_from_python returns the given default for an absent code. A present code maps to
// its reason, and codes without one (3, 24, 65535) give Unknown whatever the default is; for
// example, 65535 with Normal still yields Unknown.
TEST(TubeChannelConnectionOps, ReasonCodesFromPython) {
    const struct {
        std::optional<uint16_t> code;
        Reason when_absent;
        Reason reason;
    } cases[] = {
        {std::nullopt, Reason::Unknown, Reason::Unknown},
        {std::nullopt, Reason::Normal, Reason::Normal},
        {0, Reason::Unknown, Reason::Normal},
        {3, Reason::Unknown, Reason::Unknown},
        {9, Reason::Unknown, Reason::ConnectionLost},
        {12, Reason::Unknown, Reason::AdminClosed},
        {20, Reason::Unknown, Reason::UpstreamClosed},
        {21, Reason::Unknown, Reason::ProxyError},
        {22, Reason::Unknown, Reason::HandlerError},
        {23, Reason::Unknown, Reason::SecurityThreat},
        {24, Reason::Unknown, Reason::Unknown},
        {65535, Reason::Normal, Reason::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(close_reason_from_python(c.code, c.when_absent), c.reason)
            << (c.code ? std::to_string(*c.code) : "none");
    }
}

TEST(TubeChannelConnectionOps, ChannelNamesFallBackToControlOnlyForTheTubesOwnName) {
    auto fake = std::make_shared<test_support::FakeDataChannel>("x");
    // One wrapped fake serves every map entry, because resolve_channel_name looks only at the
    // keys.
    const WebRtcDataChannel dc = WebRtcDataChannel::create(fake, SendObserverSlot{});
    const std::map<std::string, WebRtcDataChannel> with_control = {{"control", dc}, {"a", dc}};
    const std::map<std::string, WebRtcDataChannel> without_control = {{"a", dc}};
    // A name held in the map resolves to itself. The tube's own conversation ("conv") falls back
    // to "control" only when that key exists, and any other absent name resolves to none.
    const struct {
        const std::map<std::string, WebRtcDataChannel>* map;
        std::string name;
        std::optional<std::string> resolved;
    } cases[] = {
        {&with_control, "a", "a"},
        {&with_control, "conv", "control"},
        {&with_control, "other", std::nullopt},
        {&with_control, "control", "control"},
        {&without_control, "conv", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_channel_name(*c.map, c.name, "conv"), c.resolved) << c.name;
    }
}

// Two real peers; the tube holds the offerer's end of one data channel.
class ConnectionOpsTest : public TubeChannelTest {
  protected:
    void SetUp() override {
        TubeChannelTest::SetUp();
        REQUIRE_LOOPBACK_ONLY();
        offerer = &peers.add();
        answerer = &peers.add();
        // The peers are connected once here with trickle signalling, so each test only opens
        // channels on a pair that is already linked.
        ASSERT_TRUE(peers.connect(*offerer, *answerer, test_support::Signalling::Trickle));
    }
    void TearDown() override { TubeChannelTest::TearDown(); }

    // The tube's end of a fresh channel, wrapped as the tube wraps it, and the far end's log.
    std::pair<WebRtcDataChannel, std::shared_ptr<test_support::ChannelLog>> open(
        const std::string& label) {
        // Each call opens a new labelled channel on the connected pair. The tube-side end is
        // wrapped through make_rtc_data_channel_port as the tube wraps its own, and their_log
        // records what the answerer receives.
        test_support::ChannelEnds ends = test_support::open_channel(*offerer, *answerer, label);
        EXPECT_TRUE(ends.theirs);
        return {
            WebRtcDataChannel::create(make_rtc_data_channel_port(ends.mine), SendObserverSlot{}),
            ends.their_log};
    }

    // The n-th message the far end received, taken apart.
    std::optional<DecodedControl> received(test_support::ChannelLog& log, size_t n) {
        // Waits for n + 1 messages so that index n exists, and returns none if they never arrive.
        if (!log.messages.wait_size(n + 1)) {
            return std::nullopt;
        }
        return decode_control(log.messages.snapshot().at(n).data);
    }

    test_support::PeerFixture peers;
    test_support::Peer* offerer = nullptr;
    test_support::Peer* answerer = nullptr;
};

// close_channel stores the reason, sends CloseConnection for the control connection, waits, and
// stops the channel once; a second close warns, sends again and still succeeds.
TEST_F(ConnectionOpsTest, CloseChannelSendsTheReasonAndStopsTheChannelOnce) {
    auto& logs = test_support::LogCapture::get();
    auto tube = make_tube(false, "conv-close");
    auto [dc, far] = open("conv-close");
    // close_channel looks the channel up by this name, so it is inserted under the conversation
    // name before the metadata is registered.
    tube->data_channels.value.emplace("conv-close", dc);
    const ChannelRegistration channel{platform::async::Notify(), CloseReasonCell()};
    // Registration gives the tube this notifier and reason cell. The test later reads both through
    // its own `channel`, so they reflect what the tube writes and signals.
    run_on_runtime(register_channel_metadata(tube, "conv-close", ChannelMetadata{}, channel));

    const struct {
        std::optional<uint16_t> code;
        uint8_t byte;
    } cases[] = {{std::nullopt, 6}, {3, 6}, {24, 6}, {65535, 6}, {21, 21}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Reason reason = close_reason_from_python(c.code, Reason::Unknown);
        const auto started = Clock::now();
        run_on_runtime(tube->close_channel("conv-close", reason));
        // Every close, whether first or repeated, waits at least 100 ms after its send before it
        // returns.
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100));
        auto frame = received(*far, i);
        ASSERT_TRUE(frame) << i;
        // This is a CloseConnection frame for the control connection: connection 0 in the header
        // and type 102. Its body is the four-byte big-endian connection number 0 followed by the
        // reason byte, so 5 body bytes plus 19 bytes of framing give 24 on the wire.
        EXPECT_EQ(frame->conn_no, 0u);
        EXPECT_EQ(frame->type, 102);
        EXPECT_EQ(frame->data, (std::vector<uint8_t>{0, 0, 0, 0, c.byte}));
        EXPECT_EQ(frame->wire_size, 24u);
        // The cell holds the latest close's reason, and each case overwrites it.
        auto stored = channel.close_reason.try_lock();
        ASSERT_TRUE(stored);
        EXPECT_EQ(**stored, reason);
    }
    // The notifier was taken out and signalled by the first close only.
    EXPECT_TRUE(channel.shutdown_notifier.has_permit());
    // The first close removed the notifier from the tube's map. Each of the four later closes
    // therefore logs the missing-notifier warning instead of signalling again.
    EXPECT_EQ(tube->channel_shutdown_notifiers.value.count("conv-close"), 0u);
    EXPECT_EQ(logs.containing(kTubeTarget, "Signaling channel 'conv-close' to close").size(), 1u);
    EXPECT_EQ(
        logs.containing(kTubeTarget, "No shutdown notifier found for channel 'conv-close'").size(),
        std::size(cases) - 1);

    // A channel the maps hold under another name: nothing stored, nothing sent, no wait.
    const auto started = Clock::now();
    // The tube holds no channel under "conv-elsewhere", so close_channel returns well under 100 ms
    // without sending a frame.
    run_on_runtime(tube->close_channel("conv-elsewhere", Reason::AdminClosed));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(far->messages.snapshot().size(), std::size(cases));
}

// A send that fails does not fail the close: the wait and the notifier still happen.
TEST_F(ConnectionOpsTest, CloseChannelGoesOnAfterAFailedSend) {
    auto tube = make_tube(false, "conv-fail");
    FakeEnd end = make_fake_end("conv-fail");
    // Only the single send that close_channel makes is set to fail.
    end.fake->fail_next_sends(1);
    tube->data_channels.value.emplace("conv-fail", end.data_channel);
    const ChannelRegistration channel{platform::async::Notify(), CloseReasonCell()};
    run_on_runtime(register_channel_metadata(tube, "conv-fail", ChannelMetadata{}, channel));
    const auto started = Clock::now();
    run_on_runtime(tube->close_channel("conv-fail", Reason::Normal));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100));
    // A single send call shows the failure is not retried; the wait and the notifier permit still
    // follow it.
    EXPECT_EQ(end.fake->send_calls(), 1u);
    EXPECT_TRUE(channel.shutdown_notifier.has_permit());
}

// The handler operations reach the tube's own conversation through its "control" channel and
// name the given id in their log lines.
TEST_F(ConnectionOpsTest, HandlerOperationsUseTheControlChannel) {
    auto& logs = test_support::LogCapture::get();
    auto tube = make_tube(false, "conv-h");
    auto [dc, far] = open("control");
    // The channel is stored only as "control", and "conv-h" reaches it through the fallback for
    // the tube's own conversation.
    tube->data_channels.value.emplace("control", dc);

    // OpenConnection (type 101) carries the four-byte connection number followed by the payload.
    // Connection 7 with three payload bytes gives a 7-byte body and 26 bytes on the wire.
    ASSERT_TRUE(run_on_runtime(
        tube->open_handler_connection("conv-h", 7, std::vector<uint8_t>{0xaa, 0xbb, 0xcc})));
    // An empty payload and an absent one (the next call) produce the same 4-byte body. Only the
    // log line tells them apart: "(0 bytes)" versus "(no payload)".
    ASSERT_TRUE(run_on_runtime(tube->open_handler_connection("conv-h", 8, std::vector<uint8_t>{})));
    ASSERT_TRUE(run_on_runtime(tube->open_handler_connection("conv-h", 0, std::nullopt)));
    // With no code the Normal default applies and is sent as reason byte 0; ProxyError in the next
    // call is sent as 21.
    ASSERT_TRUE(run_on_runtime(tube->close_handler_connection(
        "conv-h", 9, close_reason_from_python(std::nullopt, Reason::Normal))));
    ASSERT_TRUE(run_on_runtime(tube->close_handler_connection("conv-h", 10, Reason::ProxyError)));
    const struct {
        uint16_t type;
        std::vector<uint8_t> data;
        size_t wire_size;
    } expected[] = {
        {101, {0, 0, 0, 7, 0xaa, 0xbb, 0xcc}, 26},
        {101, {0, 0, 0, 8}, 23},
        {101, {0, 0, 0, 0}, 23},
        {102, {0, 0, 0, 9, 0}, 24},
        {102, {0, 0, 0, 10, 21}, 24},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        auto frame = received(*far, i);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->conn_no, 0u) << i;
        EXPECT_EQ(frame->type, expected[i].type) << i;
        EXPECT_EQ(frame->data, expected[i].data) << i;
        EXPECT_EQ(frame->wire_size, expected[i].wire_size) << i;
    }
    // Every operation's log line ends with the tube id and the conversation id in this form.
    const std::string context = "(tube_id: " + tube->id + ", conversation_id: conv-h)";
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Sending OpenConnection for conn_no 7 with ConnectAs payload (3 bytes) on "
                         "channel conv-h " +
                             context));
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Sending OpenConnection for conn_no 8 with ConnectAs payload (0 bytes) on "
                         "channel conv-h " +
                             context));
    EXPECT_TRUE(
        logs.has(kTubeTarget,
                 "Sending OpenConnection for conn_no 0 (no payload) on channel conv-h " + context));
    EXPECT_TRUE(logs.has(
        kTubeTarget,
        "Sent CloseConnection for conn_no 9 with reason Normal on channel conv-h " + context));

    // "other" is neither a channel key nor the tube's conversation, so both operations fail with
    // this error before any send.
    auto missing = run_on_runtime(tube->open_handler_connection("other", 1, std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Channel not found: other");
    auto missing_close = run_on_runtime(tube->close_handler_connection("other", 1, Reason::Normal));
    ASSERT_FALSE(missing_close);
    EXPECT_EQ(missing_close.error(), "Channel not found: other");
}

// A tube without a conversation answers to its own id, and logs "-" for the conversation.
TEST_F(ConnectionOpsTest, TubeWithoutConversationAnswersToItsId) {
    auto& logs = test_support::LogCapture::get();
    // With no conversation id, the tube's own id takes the conversation's place when channel names
    // are resolved.
    auto tube = make_tube(false, std::nullopt);
    auto [dc, far] = open("control");
    tube->data_channels.value.emplace("control", dc);
    ASSERT_TRUE(run_on_runtime(tube->open_handler_connection(tube->id, 3, std::nullopt)));
    auto frame = received(*far, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, (std::vector<uint8_t>{0, 0, 0, 3}));
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Sending OpenConnection for conn_no 3 (no payload) on "
                         "channel " +
                             tube->id + " (tube_id: " + tube->id + ", conversation_id: -)"));
    // get_data_channel resolves the tube id through the same fallback and returns the "control"
    // channel.
    auto copy = run_on_runtime(tube->get_data_channel(tube->id));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->label(), "control");
}

TEST_F(ConnectionOpsTest, FailedSendsBecomeTheOperationsErrors) {
    auto tube = make_tube(false, "conv-sendfail");
    FakeEnd end = make_fake_end("conv-sendfail");
    tube->data_channels.value.emplace("conv-sendfail", end.data_channel);
    // The two failures cover one open and one close, and the send error ends up nested inside each
    // operation's own message.
    end.fake->fail_next_sends(2, "stack refused");
    auto opened = run_on_runtime(tube->open_handler_connection("conv-sendfail", 1, std::nullopt));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "Failed to send OpenConnection frame: Failed to send data: stack refused");
    auto closed =
        run_on_runtime(tube->close_handler_connection("conv-sendfail", 1, Reason::Normal));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              "Failed to send CloseConnection frame: Failed to send data: stack refused");
}

// The bodies behind the Python methods: the tube by conversation, the reason defaults, and the
// errors each wraps.
TEST_F(TubeChannelTest, PythonBodiesFindTheTubeAndWrapErrors) {
    auto tube = make_tube(false, "conv-py");
    FakeEnd end = make_fake_end("conv-py");
    tube->data_channels.value.emplace("conv-py", end.data_channel);
    const ChannelRegistration channel{platform::async::Notify(), CloseReasonCell()};
    run_on_runtime(register_channel_metadata(tube, "conv-py", ChannelMetadata{}, channel));
    // The lookup stands in for the conversation search: only "conv-py" finds the tube.
    const ConversationTubeLookup lookup = [tube](std::string_view conversation) {
        return conversation == "conv-py" ? tube : TubePtr{};
    };
    // Decodes the most recent frame the fake end recorded, or gives none if nothing was sent.
    const auto last_sent = [&] {
        auto sent = end.fake->sent();
        return sent.empty() ? std::nullopt : decode_control(sent.back());
    };

    // An unknown conversation fails close_connection_in with a message prefixed "Native:", which
    // differs from the handler bodies' message below.
    auto missing = run_on_runtime(close_connection_in(lookup, "nope", std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Native: No tube found for connection ID: nope");
    // Without a code, close_connection_in uses the Unknown default. The frame therefore carries
    // reason byte 6, the cell holds Unknown, and the notifier is signalled.
    ASSERT_TRUE(run_on_runtime(close_connection_in(lookup, "conv-py", std::nullopt)));
    ASSERT_TRUE(last_sent());
    EXPECT_EQ(last_sent()->data, (std::vector<uint8_t>{0, 0, 0, 0, 6}));
    EXPECT_EQ(**channel.close_reason.try_lock(), Reason::Unknown);
    EXPECT_TRUE(channel.shutdown_notifier.has_permit());
    // A second close of the same conversation succeeds too.
    ASSERT_TRUE(run_on_runtime(close_connection_in(lookup, "conv-py", 21)));
    EXPECT_EQ(last_sent()->data, (std::vector<uint8_t>{0, 0, 0, 0, 21}));
    EXPECT_EQ(**channel.close_reason.try_lock(), Reason::ProxyError);

    // The handler close defaults to Normal instead, so connection 5 is closed with reason byte 0.
    ASSERT_TRUE(run_on_runtime(close_handler_connection_in(lookup, "conv-py", 5, std::nullopt)));
    EXPECT_EQ(last_sent()->data, (std::vector<uint8_t>{0, 0, 0, 5, 0}));
    ASSERT_TRUE(run_on_runtime(open_handler_connection_in(lookup, "conv-py", 6, std::nullopt)));
    EXPECT_EQ(last_sent()->type, 101);
    EXPECT_EQ(last_sent()->data, (std::vector<uint8_t>{0, 0, 0, 6}));

    // A missing tube gives the lookup's message unwrapped. A failed send is wrapped twice, first
    // by the tube operation and then by the body.
    const struct {
        std::string conversation;
        bool fail_send;
        std::string open_error;
        std::string close_error;
    } cases[] = {
        {"nope", false, "No tube found for conversation ID: nope",
         "No tube found for conversation ID: nope"},
        {"conv-py", true,
         "Failed to open handler connection: Failed to send OpenConnection frame: Failed to send "
         "data: stack refused",
         "Failed to close handler connection: Failed to send CloseConnection frame: Failed to "
         "send data: stack refused"},
    };
    for (const auto& c : cases) {
        if (c.fail_send) {
            // Two failures are set, one for the open and one for the close that follow.
            end.fake->fail_next_sends(2, "stack refused");
        }
        auto opened =
            run_on_runtime(open_handler_connection_in(lookup, c.conversation, 1, std::nullopt));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.open_error);
        auto closed = run_on_runtime(close_handler_connection_in(lookup, c.conversation, 1, 2));
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), c.close_error);
    }
    // A tube whose maps hold no channel of that name.
    const ConversationTubeLookup elsewhere = [tube](std::string_view) { return tube; };
    auto unnamed = run_on_runtime(open_handler_connection_in(elsewhere, "conv-other", 1, {}));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "Failed to open handler connection: Channel not found: conv-other");
}

}  // namespace
}  // namespace tube_channel_test
