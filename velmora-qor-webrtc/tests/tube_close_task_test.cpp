// The close-tube task against a registry's own maps: one close per tube however many requests
// arrive, the tube and its conversations removed, stuck closes cleared away, abandoned closes
// still removing the tube and closing its peer connection, and the "channel_closed" signals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_registry/close_task.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"
#include "velmora-qor-webrtc/tests/tube_close_rig.hpp"

// Inside the rig's namespace, whose helpers are then found before any of the same name that
// another test brings in.
namespace tube_close_rig::task_test {

using platform::async::Duration;
using test_support::LogCapture;
using CloseResult = tl::expected<void, std::string>;

class CloseTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture::get();
        // The collector's statistics task would let go of these tubes' conversations: they live
        // in the test's own maps, not in a registry it can see.
        test_support::install_registry_holding_every_tube();
        maps = std::make_shared<TubeMaps>();
    }
    void TearDown() override {
        for (auto& port : ports) {
            port->release();
        }
        for (auto& pc : pcs) {
            (void)run(close_peer_connection(*pc));
        }
    }

    TubePtr add_tube(const std::string& id, std::optional<std::string> conversation,
                     std::optional<SignalSender> signals = std::nullopt) {
        auto tube = Tube::create(false, conversation, std::move(signals), id, Capabilities::NONE);
        maps->tubes.insert(id, tube);
        if (conversation) {
            maps->conversations.insert(*conversation, id);
        }
        return tube;
    }
    CloseResult close(const std::string& id, std::optional<CloseConnectionReason> reason,
                      CloseTaskLimits limits = {}) {
        return run(run_close_tube_task(id, maps, counters, reason, std::nullopt, limits));
    }
    std::shared_ptr<WebRtcPeerConnection> add_pc(Tube& tube) {
        auto pc = make_peer_connection(tube.id, tube.conversation_id);
        EXPECT_TRUE(pc);
        if (pc) {
            tube.peer_connection.store(pc);
            pcs.push_back(pc);
        }
        return pc;
    }

    SharedTubeMaps maps;
    CloseTaskCounters counters;
    std::vector<std::shared_ptr<GatedPort>> ports;
    std::vector<std::shared_ptr<WebRtcPeerConnection>> pcs;
};

bool logged(std::string_view message) {
    return LogCapture::get().has(kTubeRegistryTarget, message);
}

TEST_F(CloseTaskTest, AnUnknownTubeIsNotFoundAndARemovedOneNoLongerIs) {
    auto missing = close("no-such-tube", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Tube not found: no-such-tube");
    EXPECT_TRUE(logged("Spawned task closing tube: no-such-tube (conversation_id: -)"));
    EXPECT_TRUE(
        logged("Tube no-such-tube already removed from registry (idempotent close) "
               "(conversation_id: -)"));

    add_tube("tube-once", "conv-once");
    maps->conversations.insert("conv-once-extra", "tube-once");
    ASSERT_TRUE(metrics::METRICS_COLLECTOR().is_registered("conv-once"));
    EXPECT_TRUE(close("tube-once", std::nullopt));
    EXPECT_FALSE(maps->get_by_tube_id("tube-once"));
    EXPECT_FALSE(maps->get_by_conversation_id("conv-once"));
    EXPECT_FALSE(maps->get_by_conversation_id("conv-once-extra"));
    EXPECT_FALSE(metrics::METRICS_COLLECTOR().is_registered("conv-once"));
    EXPECT_TRUE(logged("Spawned task closing tube: tube-once (conversation_id: conv-once)"));
    EXPECT_TRUE(logged("Status set to Closed (tube_id: tube-once, conversation_id: conv-once)"));
    EXPECT_TRUE(
        logged("Tube tube-once explicit close completed successfully (conversation_id: "
               "conv-once)"));
    EXPECT_TRUE(
        logged("Tube tube-once removed from registry - Drop will verify cleanup "
               "(conversation_id: conv-once)"));
    EXPECT_TRUE(
        logged("Close task completed for tube tube-once (spawned task, conversation_id: "
               "-)"));

    auto again = close("tube-once", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Tube not found: tube-once");
}

// The reply carries the task's result, and a requester that has gone does not stop the task.
TEST_F(CloseTaskTest, TheReplyCarriesTheResult) {
    add_tube("tube-reply", std::nullopt);
    auto [tx, rx] = platform::async::oneshot<CloseResult>();
    auto result =
        run(run_close_tube_task("tube-reply", maps, counters, std::nullopt, std::move(tx)));
    EXPECT_TRUE(result);
    auto answered = run(rx.recv());
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);

    auto [gone_tx, gone_rx] = platform::async::oneshot<CloseResult>();
    { auto dropped = std::move(gone_rx); }
    auto missing =
        run(run_close_tube_task("tube-reply", maps, counters, std::nullopt, std::move(gone_tx)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Tube not found: tube-reply");
}

// While the first close runs, a second request answers success at once and runs nothing; the
// tube is closed and removed once.
TEST_F(CloseTaskTest, ASecondCloseWhileTheFirstRunsAnswersSuccessOnce) {
    EnvOverride channel_tasks("VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", "1");
    auto tube = add_tube("tube-twice", "conv-twice");
    auto port = std::make_shared<GatedPort>("dc");
    add_data_channel(*tube, "dc", wrap(port));
    register_channel(*tube, "dc");  // its task never ends: the first close waits 1 s for it

    auto first = get_runtime()->spawn(
        run_close_tube_task("tube-twice", maps, counters, std::nullopt, std::nullopt));
    ASSERT_TRUE(test_support::wait_until([&] { return tube->closing->load(); }));
    CloseResult second;
    const Seconds took = timed([&] { second = close("tube-twice", std::nullopt); });
    EXPECT_TRUE(second);
    EXPECT_LT(took.count(), 0.9);
    EXPECT_FALSE(first.is_finished());
    EXPECT_TRUE(maps->get_by_tube_id("tube-twice"));
    EXPECT_TRUE(
        logged("Tube tube-twice is already being closed by another task - returning "
               "success (idempotent, conversation_id: conv-twice)"));

    auto outcome = first.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(maps->get_by_tube_id("tube-twice"));
    auto& logs = LogCapture::get();
    EXPECT_EQ(logs.count(kTubeTarget,
                         "Tube tube-twice explicit close starting (conversation_id: "
                         "conv-twice, reason: AdminClosed)"),
              1u);
    EXPECT_EQ(logs.count(kTubeRegistryTarget,
                         "Tube tube-twice removed from registry - Drop will "
                         "verify cleanup (conversation_id: conv-twice)"),
              1u);
    EXPECT_EQ(counters.stale_tubes_removed->load(), 0u);
    EXPECT_EQ(counters.close_timeouts->load(), 0u);
}

// A claimed tube whose close is stuck: with its peer connection closed and quiet beyond the limit
// a later request removes it; recently active, or with a live connection, it stays.
TEST_F(CloseTaskTest, AStuckTerminalTubeIsRemovedByALaterRequest) {
    REQUIRE_LOOPBACK_ONLY();
    const CloseTaskLimits limits{Duration::from_secs(30), Duration::from_millis(300)};
    auto tube = add_tube("tube-stuck", "conv-stuck");
    maps->conversations.insert("conv-stuck-2", "tube-stuck");
    auto pc = add_pc(*tube);
    ASSERT_TRUE(pc);
    tube->closing->store(true);  // a first close task owns it and never finishes

    // New, and quiet long enough: not terminal, so it stays.
    ASSERT_TRUE(test_support::wait_until([] { return millis_since_base_instant() > 1000; }));
    pc->last_activity_ms->store(0);
    EXPECT_TRUE(close("tube-stuck", std::nullopt, limits));
    EXPECT_TRUE(maps->get_by_tube_id("tube-stuck"));

    run(pc->peer_connection->close());
    ASSERT_EQ(pc->peer_connection->connection_state(), platform::rtc::PeerConnectionState::Closed);
    // Closed but active a moment ago: it stays.
    pc->update_activity();
    EXPECT_TRUE(close("tube-stuck", std::nullopt, limits));
    EXPECT_TRUE(maps->get_by_tube_id("tube-stuck"));
    EXPECT_EQ(counters.stale_tubes_removed->load(), 0u);

    pc->last_activity_ms->store(0);
    EXPECT_TRUE(close("tube-stuck", std::nullopt, limits));
    EXPECT_FALSE(maps->get_by_tube_id("tube-stuck"));
    EXPECT_FALSE(maps->get_by_conversation_id("conv-stuck"));
    EXPECT_FALSE(maps->get_by_conversation_id("conv-stuck-2"));
    EXPECT_FALSE(metrics::METRICS_COLLECTOR().is_registered("conv-stuck"));
    EXPECT_EQ(counters.stale_tubes_removed->load(), 1u);
    EXPECT_TRUE(
        logged("Tube tube-stuck is already closing but stuck in terminal state "
               "(Some(Closed)) for 5+ min - forcing removal (conversation_id: "
               "conv-stuck)"));
    EXPECT_TRUE(
        logged("Forced removal of stale tube tube-stuck (state: Some(Closed), "
               "conversation_id: conv-stuck)"));
    // The stuck close is not run again.
    EXPECT_TRUE(LogCapture::get().containing(kTubeTarget, "explicit close starting").empty());
}

// A close sequence that outlives the task's bound: the tube is removed all the same, the time-out
// is counted, the reply is success, and the peer connection the sequence had not reached yet is
// taken out of the tube and closed in the background.
TEST_F(CloseTaskTest, AnAbandonedCloseStillRemovesTheTubeAndClosesItsPeerConnection) {
    REQUIRE_LOOPBACK_ONLY();
    const CloseTaskLimits limits{Duration::from_millis(300), Duration::from_secs(300)};
    auto tube = add_tube("tube-slow", "conv-slow");
    auto port = std::make_shared<GatedPort>("dc");
    add_data_channel(*tube, "dc", wrap(port));
    register_channel(*tube, "dc");  // holds the sequence in its channel-task wait for 2 s
    auto pc = add_pc(*tube);
    ASSERT_TRUE(pc);

    CloseResult result;
    const Seconds took = timed([&] { result = close("tube-slow", std::nullopt, limits); });
    EXPECT_TRUE(result);
    EXPECT_LT(took.count(), 1.9);  // the sequence alone would take 2.5 s
    EXPECT_FALSE(maps->get_by_tube_id("tube-slow"));
    EXPECT_EQ(counters.close_timeouts->load(), 1u);
    EXPECT_TRUE(
        logged("Tube close timed out after 300ms (tube_id: tube-slow, conversation_id: "
               "conv-slow) - forcing removal to prevent stale tube"));
    EXPECT_FALSE(tube->peer_connection.load());
    EXPECT_TRUE(test_support::wait_until([&] {
        return pc->close_started->load() && pc->peer_connection->connection_state() ==
                                                platform::rtc::PeerConnectionState::Closed;
    }));
    // The abandoned sequence stopped where it was: it never reached its own data-channel stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(LogCapture::get().containing(kTubeTarget, "Data channel close results").empty());
    EXPECT_TRUE(LogCapture::get().containing(kTubeTarget, "close() completed").empty());
}

struct SignalCase {
    const char* name;
    std::optional<CloseConnectionReason> reason;
    // The close_reason object as the document carries it.
    const char* close_reason;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelClosedSignalTest : public CloseTaskTest,
                                public ::testing::WithParamInterface<SignalCase> {};

// One signal per data channel whose channel is still registered, "control" standing for the
// conversation, with the close's reason (AdminClosed when none was given).
TEST_P(ChannelClosedSignalTest, OnlyRegisteredChannelsAreReported) {
    const SignalCase& c = GetParam();
    EnvOverride channel_tasks("VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", "0");
    auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
    auto tube = add_tube("tube-sig", "conv-sig", tx);
    for (const char* label : {"control", "chan-a", "chan-gone"}) {
        add_data_channel(*tube, label, wrap(std::make_shared<GatedPort>(label)));
    }
    register_channel(*tube, "control");
    register_channel(*tube, "chan-a");
    register_channel(*tube, "meta-only");  // registered, but without a data channel

    EXPECT_TRUE(close("tube-sig", c.reason));

    std::map<std::string, SignalMessage> signals;
    while (auto m = rx.try_recv()) {
        EXPECT_EQ(m->tube_id, "tube-sig");
        EXPECT_EQ(m->kind, "channel_closed");
        EXPECT_EQ(m->signal_id.size(), 36u);
        signals[m->conversation_id] = *m;
    }
    ASSERT_EQ(signals.size(), 2u);
    ASSERT_TRUE(signals.count("conv-sig"));
    ASSERT_TRUE(signals.count("chan-a"));
    EXPECT_EQ(signals["conv-sig"].data, std::string(R"({"channel_id":"conv-sig","close_reason":)") +
                                            c.close_reason + R"(,"outcome":"tube_closed"})");
    EXPECT_EQ(signals["chan-a"].data, std::string(R"({"channel_id":"chan-a","close_reason":)") +
                                          c.close_reason + R"(,"outcome":"tube_closed"})");
    EXPECT_NE(signals["conv-sig"].signal_id, signals["chan-a"].signal_id);
    EXPECT_TRUE(
        logged("Skipping channel_closed for already-deregistered channel (tube_id: "
               "tube-sig, label: chan-gone)"));
    EXPECT_TRUE(
        logged("Sent channel_closed signal to Python (tube_id: tube-sig, label: control, "
               "conv_id: conv-sig)"));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ChannelClosedSignalTest,
    ::testing::Values(
        SignalCase{"NoReasonIsAdminClosed", std::nullopt,
                   R"({"code":12,"is_critical":false,"is_retryable":false,"name":"AdminClosed"})"},
        SignalCase{"Critical", CloseConnectionReason::Error,
                   R"({"code":1,"is_critical":true,"is_retryable":false,"name":"Error"})"},
        SignalCase{
            "Retryable", CloseConnectionReason::ConnectionLost,
            R"({"code":9,"is_critical":false,"is_retryable":true,"name":"ConnectionLost"})"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Without a conversation, "control" stands for the tube itself; with no channel registered, no
// signal leaves; without a signal sender the close goes on and says why Python hears nothing.
TEST_F(CloseTaskTest, ControlWithoutConversationAndTubesWithoutSignals) {
    EnvOverride channel_tasks("VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", "0");
    auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
    auto bare = add_tube("tube-bare", std::nullopt, tx);
    add_data_channel(*bare, "control", wrap(std::make_shared<GatedPort>("control")));
    register_channel(*bare, "control");
    auto unregistered = add_tube("tube-unreg", std::nullopt, tx);
    add_data_channel(*unregistered, "control", wrap(std::make_shared<GatedPort>("control")));
    auto silent = add_tube("tube-silent", "conv-silent");
    add_data_channel(*silent, "control", wrap(std::make_shared<GatedPort>("control")));
    register_channel(*silent, "control");

    EXPECT_TRUE(close("tube-bare", CloseConnectionReason::Normal));
    EXPECT_TRUE(close("tube-unreg", CloseConnectionReason::Normal));
    EXPECT_TRUE(close("tube-silent", CloseConnectionReason::Normal));

    auto m = rx.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tube_id, "tube-bare");
    EXPECT_EQ(m->conversation_id, "tube-bare");
    EXPECT_EQ(nlohmann::json::parse(m->data)["channel_id"], "tube-bare");
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(
        logged("No signal sender on tube - cannot notify Python of channel closures "
               "(tube_id: tube-silent, conversation_id: conv-silent)"));
    EXPECT_FALSE(maps->get_by_tube_id("tube-silent"));
}

// The signal task has gone: each failed send is logged and the close goes on.
TEST_F(CloseTaskTest, ASignalTaskThatHasGoneDoesNotStopTheClose) {
    EnvOverride channel_tasks("VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", "0");
    std::optional<SignalSender> sender;
    {
        auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
        sender = tx;
    }
    auto tube = add_tube("tube-nosig", "conv-nosig", sender);
    add_data_channel(*tube, "chan-x", wrap(std::make_shared<GatedPort>("chan-x")));
    register_channel(*tube, "chan-x");
    EXPECT_TRUE(close("tube-nosig", std::nullopt));
    EXPECT_TRUE(
        LogCapture::get().at_level(kTubeRegistryTarget, platform::log::Level::Error).size() == 1u);
    EXPECT_TRUE(
        logged("Failed to send channel_closed signal: channel closed (tube_id: tube-nosig, "
               "label: chan-x, conversation_id: conv-nosig)"));
    EXPECT_FALSE(maps->get_by_tube_id("tube-nosig"));
}

}  // namespace tube_close_rig::task_test
