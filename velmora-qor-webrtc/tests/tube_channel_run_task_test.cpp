// The run task of a tube's channel: how the channel's end reaches the router and Python (the
// "channel_closed" document), the removal of its entries, and the tube's close when the control
// connection closed. Channels run for real on a data channel the test drives; the router is the
// loopback HTTPS stand-in.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/src/tube/channel_run_task.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/tube_channel_fixture.hpp"

namespace tube_channel_test {
namespace {

using platform::async::Duration;
using platform::async::Receiver;

Task<std::optional<SignalMessage>> run_task_test_recv(Receiver<SignalMessage>* rx, Duration limit) {
    auto receiving = rx->recv();
    // The receive is created before the timeout wraps it. An empty outer result means the limit
    // ran out, and an empty inner one means the receive itself yielded no message; either way the
    // caller gets nullopt. `rx` stays valid because the caller blocks until this task ends.
    auto got = co_await platform::async::timeout(limit, std::move(receiving));
    if (!got || !*got) {
        co_return std::nullopt;
    }
    co_return std::move(**got);
}

// Blocks the test thread on the process-wide runtime. Tests that expect no signal pass a short
// limit (300 or 400 ms) so that a miss costs little time.
std::optional<SignalMessage> run_task_test_signal(Receiver<SignalMessage>& rx,
                                                  Duration limit = Duration::from_secs(5)) {
    return run_on_runtime(run_task_test_recv(&rx, limit));
}

// The frame the peer sends to close one of its connections.
Bytes run_task_test_close_frame(uint32_t conn_no, CloseConnectionReason reason) {
    // The close payload is the 4-byte big-endian connection number followed by one reason byte, 5
    // bytes in all. For example, connection 0 closed with AdminClosed (code 12 in the documents
    // below) gives 00 00 00 00 0C.
    auto data = platform::bytes::BytesMut::with_capacity(5);
    data.put_u32_be(conn_no);
    data.put_u8(static_cast<uint8_t>(to_code(reason)));
    const Frame frame =
        new_control_frame(static_cast<uint16_t>(ControlMessage::CloseConnection), data.span());
    // encoded_len sizes the buffer for the whole frame, so encoding into it needs no growth.
    auto wire = platform::bytes::BytesMut::with_capacity(frame.encoded_len());
    encode_frame_into(frame, wire);
    return std::move(wire).freeze();
}

// Each case maps a channel result, an optional reason, an optional error and the terminate flag to
// the exact JSON. Keys come out sorted with no spaces. close_reason appears only with a reason and
// error_message only with an error. Success reads "normal_exit", and failures read "kind: detail".
// Quotes in the error are escaped, and the lone invalid byte 0xff comes out as the Unicode
// replacement character.
TEST(TubeChannelRunTask, ChannelClosedDocumentIsCompactAndSorted) {
    using channel::ChannelError;
    const struct {
        tl::expected<void, ChannelError> result;
        std::optional<CloseConnectionReason> reason;
        std::optional<std::string> error;
        bool terminates;
        std::string document;
    } cases[] = {
        {{},
         std::nullopt,
         std::nullopt,
         false,
         R"({"channel_id":"c","outcome":"normal_exit","terminates_tube":false})"},
        {{},
         CloseConnectionReason::Normal,
         std::nullopt,
         true,
         R"({"channel_id":"c","close_reason":{"code":0,"is_critical":false,"is_retryable":false,)"
         R"("name":"Normal"},"outcome":"normal_exit","terminates_tube":true})"},
        {{},
         CloseConnectionReason::ConnectionLost,
         std::nullopt,
         false,
         R"({"channel_id":"c","close_reason":{"code":9,"is_critical":false,"is_retryable":true,)"
         R"("name":"ConnectionLost"},"outcome":"normal_exit","terminates_tube":false})"},
        {tl::make_unexpected(ChannelError::critical_upstream_closed("abc")),
         CloseConnectionReason::ProxyError, "backend \"gone\"", false,
         R"({"channel_id":"c","close_reason":{"code":21,"is_critical":true,"is_retryable":false,)"
         R"("name":"ProxyError"},"error_message":"backend \"gone\"",)"
         R"("outcome":"critical_upstream_closed: abc","terminates_tube":false})"},
        {tl::make_unexpected(ChannelError::internal("bad frame")), std::nullopt, "\xff", false,
         "{\"channel_id\":\"c\",\"error_message\":\"\xef\xbf\xbd\","
         R"("outcome":"error: Internal error: bad frame","terminates_tube":false})"},
    };
    for (const auto& c : cases) {
        // Every case uses "c" as the channel id, so the documents differ only in the fields under
        // test.
        const ChannelEnding ending{"c", channel_outcome_text(c.result), c.reason, c.error,
                                   c.terminates};
        EXPECT_EQ(channel_closed_document(ending), c.document);
    }
}

class TubeChannelRunTaskTest : public TubeChannelTest {
  protected:
    void SetUp() override {
        TubeChannelTest::SetUp();
        router = &router_test::StandInRouter::get();
        device = router->new_device();
        // The router is process-wide, so its recorded requests are reset to make per-test counts
        // start from zero.
        router->server().reset();
        auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
        signal_tx.emplace(std::move(tx));
        signals.emplace(std::move(rx));
    }

    // A channel on a fake data channel, registered and running as create_channel leaves it.
    FakeEnd start_channel(const std::shared_ptr<Tube>& tube, const std::string& name,
                          ProtocolSettings settings) {
        // "cb-run" is the callback token that later shows up in the router's connection_close
        // body.
        FakeEnd end = make_fake_end(name);
        auto created = run_on_runtime(tube->create_channel(name, end.data_channel, std::nullopt,
                                                           std::move(settings), "cb-run",
                                                           device.config(), "ms16.5.0"));
        // EXPECT rather than ASSERT because the helper returns a value. The fake end is returned
        // even when creation failed.
        EXPECT_TRUE(created) << (created ? "" : created.error());
        return end;
    }

    // Counts the posts to the state path, one for each channel end the router is told of.
    size_t router_closes() { return router->requests_to(router_test::kStatePath).size(); }

    router_test::StandInRouter* router = nullptr;
    router_test::Device device;
    std::optional<SignalSender> signal_tx;
    std::optional<Receiver<SignalMessage>> signals;
};

const ProtocolSettings kRunTaskPortForward = {
    {"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}};
const ProtocolSettings kRunTaskGuacd = {{"conversationType", "rdp"}};

// How the end of a channel is told: the signal's document, whether the router heard of it, and
// that the channel's entries are gone afterwards.
TEST_F(TubeChannelRunTaskTest, ChannelEndsAreReportedAsTheirReasonsSay) {
    // A case with no reason is ended by its shutdown notifier alone, so its document has no
    // close_reason. ConnectionLost is the only case the router is not told of. The Error reason
    // turns the outcome into critical_upstream_closed with the channel's name.
    const struct {
        std::string name;
        ProtocolSettings settings;
        std::optional<CloseConnectionReason> reason;  // none: the notifier alone ends it
        bool router_told;
        std::string document;
    } cases[] = {
        {"conv-normal", kRunTaskPortForward, std::nullopt, true,
         R"({"channel_id":"conv-normal","outcome":"normal_exit","terminates_tube":false})"},
        {"conv-lost", kRunTaskPortForward, CloseConnectionReason::ConnectionLost, false,
         R"({"channel_id":"conv-lost","close_reason":{"code":9,"is_critical":false,)"
         R"("is_retryable":true,"name":"ConnectionLost"},"outcome":"normal_exit",)"
         R"("terminates_tube":false})"},
        {"conv-guacd", kRunTaskGuacd, CloseConnectionReason::Timeout, true,
         R"({"channel_id":"conv-guacd","close_reason":{"code":2,"is_critical":false,)"
         R"("is_retryable":true,"name":"Timeout"},"outcome":"normal_exit",)"
         R"("terminates_tube":false})"},
        {"conv-critical", kRunTaskPortForward, CloseConnectionReason::Error, true,
         R"({"channel_id":"conv-critical","close_reason":{"code":1,"is_critical":true,)"
         R"("is_retryable":false,"name":"Error"},)"
         R"("outcome":"critical_upstream_closed: conv-critical","terminates_tube":false})"},
    };
    // One tube serves every case in turn, which also shows that each finished channel frees its
    // name for the next.
    auto tube = make_tube(false, "conv-tube", signal_tx);
    for (const auto& c : cases) {
        // Reset on each case so the router count is exactly 1 or 0 for that channel alone.
        router->server().reset();
        FakeEnd end = start_channel(tube, c.name, c.settings);
        if (c.reason) {
            run_on_runtime(tube->close_channel(c.name, *c.reason));
        } else {
            // Wakes the run task without storing a reason in the channel's close-reason cell.
            tube->channel_shutdown_notifiers.value.at(c.name).notify_one();
        }
        auto signal = run_task_test_signal(*signals);
        ASSERT_TRUE(signal) << c.name;
        EXPECT_EQ(signal->kind, "channel_closed");
        EXPECT_EQ(signal->tube_id, tube->id);
        EXPECT_EQ(signal->conversation_id, c.name);
        // Only the id's length is pinned, since its value differs on each run.
        EXPECT_EQ(signal->signal_id.size(), 36u);
        EXPECT_EQ(signal->data, c.document);
        const auto posts = router->requests_to(router_test::kStatePath);
        ASSERT_EQ(posts.size(), c.router_told ? 1u : 0u) << c.name;
        if (c.router_told) {
            // The token matches the "cb-run" given at creation.
            EXPECT_EQ(posts[0]["body"],
                      R"({"terminated":true,"token":"cb-run","type":"connection_close"})");
        }
        // Deregistered by the time Python hears of it, and the name is free again.
        EXPECT_FALSE(run_on_runtime(tube->has_active_channels())) << c.name;
        // Checks that the notifier, the close reason and the metrics registration have each been
        // removed.
        EXPECT_EQ(tube->channel_shutdown_notifiers.value.count(c.name), 0u) << c.name;
        EXPECT_EQ(tube->channel_close_reasons.value.count(c.name), 0u) << c.name;
        EXPECT_FALSE(metrics::METRICS_COLLECTOR().is_registered(c.name)) << c.name;
    }
    // None of these ends terminates the tube, so the registry got no close request.
    EXPECT_TRUE(registry->closes().empty());
}

// "control" stands for the tube's conversation; a tube without one names the channel itself.
TEST_F(TubeChannelRunTaskTest, ControlChannelOfATubeWithoutConversation) {
    auto tube = make_tube(false, std::nullopt, signal_tx);
    FakeEnd end = start_channel(tube, "control", kRunTaskPortForward);
    tube->channel_shutdown_notifiers.value.at("control").notify_one();
    auto signal = run_task_test_signal(*signals);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->conversation_id, "control");
    // The lookup gives no conversation here, yet the signal above still named "control": the
    // signal falls back to the channel's own name.
    EXPECT_EQ(conversation_id_for_channel(*tube, "control"), std::nullopt);
    auto named = make_tube(false, "conv-named", signal_tx);
    EXPECT_EQ(conversation_id_for_channel(*named, "control"), "conv-named");
    EXPECT_EQ(conversation_id_for_channel(*named, "other"), "other");
}

// The peer closing the control connection ends the tube: the signal says so, the router hears
// of it, and the registry is asked to close the tube with the peer's reason.
TEST_F(TubeChannelRunTaskTest, ControlConnectionClosedClosesTheTube) {
    // The channel is named after the tube's conversation.
    auto tube = make_tube(false, "conv-ctl", signal_tx);
    FakeEnd end = start_channel(tube, "conv-ctl", kRunTaskPortForward);
    // Connection number 0 is the control connection, so this close ends the whole tube rather than
    // one connection.
    ASSERT_TRUE(
        end.fake->deliver(run_task_test_close_frame(0, CloseConnectionReason::AdminClosed)));
    auto signal = run_task_test_signal(*signals);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->data,
              R"({"channel_id":"conv-ctl","close_reason":{"code":12,"is_critical":false,)"
              R"("is_retryable":false,"name":"AdminClosed"},"outcome":"normal_exit",)"
              R"("terminates_tube":true})");
    // The close request comes from a spawned task and can land after the signal, so the test polls
    // for it.
    ASSERT_TRUE(test_support::wait_until([&] { return !registry->closes().empty(); }));
    EXPECT_EQ(registry->closes()[0].first, tube->id);
    EXPECT_EQ(registry->closes()[0].second, CloseConnectionReason::AdminClosed);
    EXPECT_EQ(router_closes(), 1u);

    // On a tube already closing, no signal (the close sequence sends its own) but the close
    // request still goes out.
    auto closing = make_tube(false, "conv-closing", signal_tx);
    FakeEnd other = start_channel(closing, "conv-closing", kRunTaskPortForward);
    // Marks the tube as already closing before the peer's close frame arrives.
    closing->closing->store(true);
    ASSERT_TRUE(other.fake->deliver(run_task_test_close_frame(0, CloseConnectionReason::Normal)));
    ASSERT_TRUE(test_support::wait_until([&] { return registry->closes().size() == 2; }));
    EXPECT_EQ(registry->closes()[1].first, closing->id);
    EXPECT_EQ(registry->closes()[1].second, CloseConnectionReason::Normal);
    // A short wait is enough to show that no signal follows.
    EXPECT_FALSE(run_task_test_signal(*signals, Duration::from_millis(300)));
}

// The error-message cell is read with a wait, not a try: a value held under a briefly taken
// lock still reaches Python.
TEST_F(TubeChannelRunTaskTest, HeldCellsAreWaitedFor) {
    // The channel is built and registered by hand, not through create_channel, so the error cell
    // can be locked before its run task starts.
    auto tube = make_tube(false, "conv-held", signal_tx);
    FakeEnd end = make_fake_end("conv-held");
    auto built = run_on_runtime(setup_channel_for_data_channel(
        tube, ChannelSetup{.name = "conv-held",
                           .settings = kRunTaskPortForward,
                           .client_version = "ms16.5.0",
                           .data_channel = end.data_channel,
                           .peer_connection = tube->peer_connection.load()}));
    ASSERT_TRUE(built) << built.error();
    std::unique_ptr<channel::Channel> ch = std::move(*built);
    ChannelRegistration registration = channel_registration_of(*ch);
    // Registers the entries that the run task removes when it ends.
    run_on_runtime(register_channel_metadata(tube, "conv-held", ChannelMetadata{}, registration));
    // The test relies on this handle sharing its lock with the channel's own cell, which moves
    // into the run task below.
    auto error_cell = ch->close_state.error_message;
    std::optional<platform::async::AsyncShared<std::optional<std::string>>::Guard> held;
    {
        // Nothing holds the cell yet, so try_lock succeeds. Moving the guard into `held` keeps the
        // lock past this block.
        auto guard = error_cell.try_lock();
        ASSERT_TRUE(guard);
        **guard = "held message";
        held.emplace(std::move(*guard));
    }
    (void)tube->runtime->spawn(channel_run_task(std::move(ch), tube->id, "conv-held",
                                                tube->conversation_id, tube,
                                                RunTaskOrigin::OnDataChannel));
    // Shutdown makes the task go on to read the close state, where it meets the held lock.
    registration.shutdown_notifier.notify_one();
    // The task waits for the cell while the lock is held.
    EXPECT_FALSE(run_task_test_signal(*signals, Duration::from_millis(400)));
    // Dropping the guard frees the lock, so the task reads "held message" and sends its signal.
    held.reset();
    auto signal = run_task_test_signal(*signals);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->data, R"({"channel_id":"conv-held","error_message":"held message",)"
                            R"("outcome":"normal_exit","terminates_tube":false})");
}

}  // namespace
}  // namespace tube_channel_test
