// The reaction to each reported connection state, row by row, on real (unconnected) peer
// connections held by tubes of a small registry: what becomes of the tube's status, which signals
// Python gets, whether the tube is closed (and why) or a restart is asked for.
#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {

using test_support::CloseRequest;
using test_support::FakeTube;
using test_support::FakeTubeRegistry;

namespace {

using namespace std::chrono_literals;
using PcState = rtc::PeerConnectionState;
using test_support::LogCapture;

// One row of inputs to handle_reported_state and its tube, followed by the expected aftermath once
// asynchronous work has settled.
struct StateRow {
    const char* name;
    // Passed as the handler's "in the state machine" flag. The handler returns the updated flag,
    // which becomes true once a Connected is seen.
    bool machine;  // past the first Connected
    PcState state;
    bool trickle = true;
    TubeStatus before = TubeStatus::Connecting;
    // Seeds the peer connection's is_closing flag before the call.
    bool closing = false;
    // When false, the tube is left out of the fake registry, so status and marked-lost are local
    // cells that only this test reads.
    bool in_registry = true;
    // Expected:
    TubeStatus after = TubeStatus::Connecting;
    std::vector<std::string> signals = {};  // data of "connection_state_changed"
    std::optional<CloseConnectionReason> close = std::nullopt;
    // restarts counts calls to the callback registered with network integration; marked_lost reads
    // the registry tube's marked_lost counter.
    int restarts = 0;
    int marked_lost = 0;
    // Whether handling the state sets is_closing. The check ORs this with closing, since a flag
    // that started set must stay set.
    bool closing_after = false;
};

class StateTable : public CoreFixture {
  protected:
    // The variable must be set before CoreFixture::SetUp creates anything that could start the
    // monitor.
    void SetUp() override {
        // The monitor started at the first Connected probes nothing here.
        setenv("VELMORA_WEBRTC_DISABLE_CONNECTIVITY_CHECK", "1", 1);
        CoreFixture::SetUp();
    }
};

// Non-blocking drain: try_recv is called until it comes back empty, collecting every signal queued
// so far.
std::vector<SignalMessage> drain_signals(CorePeer& p) {
    std::vector<SignalMessage> out;
    while (auto m = p.receiver->try_recv()) {
        out.push_back(std::move(*m));
    }
    return out;
}

// All rows run first, then a single shared sleep, then all checks, so the asynchronous closes and
// restarts of every row share one wait.
TEST_F(StateTable, EachReportedStateDoesWhatTheTableSays) {
    REQUIRE_LOOPBACK_ONLY();
    // The disconnected wait is set to zero for every row before any peer is made.
    setenv("VELMORA_OSTREL_ICE_DISCONNECTED_WAIT_SECS", "0", 1);
    using S = TubeStatus;
    using R = CloseConnectionReason;
    // With machine false, any state other than Connected does nothing. With trickle, Disconnected
    // asks for one restart even outside the registry, but Failed restarts only for a registry
    // tube; both mark a registry tube lost. Without trickle, Failed sets status Failed and closes
    // with ConnectionFailed unless the status was Closing. Closed closes with Normal unless
    // already Closed. is_closing silences Connected, Disconnected and trickle Failed, but not
    // Failed without trickle.
    const StateRow rows[] = {
        {"pre-connected disconnected", false, PcState::Disconnected},
        {"pre-connected failed", false, PcState::Failed, false},
        {"pre-connected closed", false, PcState::Closed},
        {"first connected",
         false,
         PcState::Connected,
         true,
         S::Connecting,
         false,
         true,
         S::Active,
         {"connected"}},
        {"first connected when ready",
         false,
         PcState::Connected,
         true,
         S::Ready,
         false,
         true,
         S::Ready,
         {"connected"}},
        {"first connected without trickle",
         false,
         PcState::Connected,
         false,
         S::New,
         false,
         true,
         S::Active,
         {"connected"}},
        {"first connected on a closing tube",
         false,
         PcState::Connected,
         true,
         S::Closing,
         false,
         true,
         S::Closing,
         {"connected"}},
        {"first connected while closing",
         false,
         PcState::Connected,
         true,
         S::Connecting,
         true,
         true,
         S::Connecting,
         {},
         std::nullopt,
         0,
         0,
         true},
        {"reconnected",
         true,
         PcState::Connected,
         true,
         S::Connecting,
         false,
         true,
         S::Active,
         {"connected"}},
        {"reconnected when ready",
         true,
         PcState::Connected,
         true,
         S::Ready,
         false,
         true,
         S::Ready,
         {"connected"}},
        {"reconnected on a disconnected tube",
         true,
         PcState::Connected,
         true,
         S::Disconnected,
         false,
         true,
         S::Disconnected,
         {"connected"}},
        {"reconnected on a failed tube",
         true,
         PcState::Connected,
         true,
         S::Failed,
         false,
         true,
         S::Failed,
         {"connected"}},
        {"disconnected without trickle",
         true,
         PcState::Disconnected,
         false,
         S::Active,
         false,
         true,
         S::Active,
         {"disconnected"}},
        {"disconnected without trickle, closing",
         true,
         PcState::Disconnected,
         false,
         S::Active,
         true,
         true,
         S::Active,
         {},
         std::nullopt,
         0,
         0,
         true},
        {"disconnected with trickle",
         true,
         PcState::Disconnected,
         true,
         S::Active,
         false,
         true,
         S::Active,
         {},
         std::nullopt,
         1,
         1},
        {"disconnected with trickle, not in registry",
         true,
         PcState::Disconnected,
         true,
         S::Active,
         false,
         false,
         S::Active,
         {},
         std::nullopt,
         1,
         0},
        {"disconnected with trickle, closing",
         true,
         PcState::Disconnected,
         true,
         S::Active,
         true,
         true,
         S::Active,
         {},
         std::nullopt,
         0,
         0,
         true},
        {"failed without trickle",
         true,
         PcState::Failed,
         false,
         S::Active,
         false,
         true,
         S::Failed,
         {"failed"},
         R::ConnectionFailed,
         0,
         0,
         true},
        {"failed without trickle, tube closing",
         true,
         PcState::Failed,
         false,
         S::Closing,
         false,
         true,
         S::Failed,
         {"failed"},
         std::nullopt,
         0,
         0,
         true},
        {"failed without trickle, already closing",
         true,
         PcState::Failed,
         false,
         S::Ready,
         true,
         true,
         S::Failed,
         {"failed"},
         R::ConnectionFailed,
         0,
         0,
         true},
        {"failed with trickle",
         true,
         PcState::Failed,
         true,
         S::Active,
         false,
         true,
         S::Active,
         {},
         std::nullopt,
         1,
         1},
        {"failed with trickle, not in registry", true, PcState::Failed, true, S::Active, false,
         false, S::Active},
        {"failed with trickle, closing",
         true,
         PcState::Failed,
         true,
         S::Active,
         true,
         true,
         S::Active,
         {},
         std::nullopt,
         0,
         0,
         true},
        {"closed",
         true,
         PcState::Closed,
         true,
         S::Active,
         false,
         true,
         S::Closed,
         {},
         R::Normal,
         0,
         0,
         true},
        {"closed without trickle",
         true,
         PcState::Closed,
         false,
         S::Ready,
         false,
         true,
         S::Closed,
         {},
         R::Normal,
         0,
         0,
         true},
        {"closed, already closed",
         true,
         PcState::Closed,
         true,
         S::Closed,
         false,
         true,
         S::Closed,
         {},
         std::nullopt,
         0,
         0,
         true},
        {"new", true, PcState::New, true, S::Active, false, true, S::Active},
        {"connecting", true, PcState::Connecting, true, S::Active, false, true, S::Active},
    };
    auto registry = FakeTubeRegistry::install();
    // Per-row handles kept for the checks after the shared sleep; row points into rows, which
    // outlives both loops.
    struct Seen {
        const StateRow* row;
        std::string tube;
        CorePeer* peer;
        SharedTubeStatus status;
        std::shared_ptr<std::atomic<int>> restarts;
        std::shared_ptr<std::atomic<int>> marked;
    };
    std::vector<Seen> seen;
    int n = 0;
    for (const auto& row : rows) {
        // A distinct tube id per row keeps close requests, callbacks and logs from different rows
        // apart.
        std::string tube = fmt::format("row-{}", n++);
        CorePeer& p = make(tube, row.trickle);
        ASSERT_TRUE(p.pc) << row.name;
        auto restarts = std::make_shared<std::atomic<int>>(0);
        // Every row registers a restart callback, so a count of zero means the handler chose not
        // to restart rather than having nothing to call.
        p.pc->network_integration->register_tube(tube, [restarts] { ++*restarts; });
        SharedTubeStatus status = std::make_shared<TubeStatusCell>();
        std::shared_ptr<std::atomic<int>> marked = std::make_shared<std::atomic<int>>(0);
        // For registry rows the status cell and the marked counter are the tube's own, so changes
        // the handler makes through the registry show up in the checks.
        if (row.in_registry) {
            auto t = registry->add(tube, p.pc);
            status = t->status();
            marked = t->marked_lost;
        }
        status->value = row.before;
        p.pc->is_closing->store(row.closing);
        // run drives the asynchronous handler to completion. The returned flag must be true
        // whenever the row was already in the machine or reports Connected.
        bool machine = run(handle_reported_state(status, *p.pc, row.machine, row.state));
        EXPECT_EQ(machine, row.machine || row.state == PcState::Connected) << row.name;
        seen.push_back({&row, tube, &p, status, restarts, marked});
    }
    // Closes, restarts and marks can land after the handler returns; one sleep for all rows lets
    // them arrive before anything is checked.
    std::this_thread::sleep_for(300ms);
    for (auto& s : seen) {
        const StateRow& row = *s.row;
        // Expected closes also get up to 5s each, in case the shared sleep was not long enough.
        if (row.close) {
            EXPECT_TRUE(registry->close_requests->wait_for(
                [&](const CloseRequest& c) { return c.tube_id == s.tube; }, 5s))
                << row.name;
        }
        // close_requests is shared by all rows, so only this tube's requests are kept; exactly one
        // is expected for a closing row and none otherwise.
        std::vector<CloseRequest> closes;
        for (auto& c : registry->close_requests->snapshot()) {
            if (c.tube_id == s.tube) {
                closes.push_back(c);
            }
        }
        ASSERT_EQ(closes.size(), row.close ? 1u : 0u) << row.name;
        if (row.close) {
            EXPECT_EQ(closes[0].reason, *row.close) << row.name;
        }
        EXPECT_EQ(s.status->value, row.after) << row.name;
        std::vector<std::string> signals;
        for (auto& m : drain_signals(*s.peer)) {
            // Other kinds of signal may also be queued; only connection_state_changed messages are
            // compared.
            if (m.kind != "connection_state_changed") {
                continue;
            }
            signals.push_back(m.data);
            EXPECT_EQ(m.tube_id, s.tube);
            EXPECT_EQ(m.conversation_id, s.tube) << row.name;
            // progress is 2 for trickle peers and 0 otherwise; 36 below is the text length of a
            // UUID.
            EXPECT_EQ(m.progress, row.trickle ? 2u : 0u) << row.name;
            EXPECT_EQ(m.status, "OK");
            EXPECT_TRUE(m.success);
            EXPECT_EQ(m.signal_id.size(), 36u);
        }
        EXPECT_EQ(signals, row.signals) << row.name;
        EXPECT_EQ(s.restarts->load(), row.restarts) << row.name;
        EXPECT_EQ(s.marked->load(), row.marked_lost) << row.name;
        EXPECT_EQ(s.peer->pc->is_closing->load(), row.closing_after || row.closing) << row.name;
    }
}

// Both cases start the keepalive, the stats task and the network monitor and set the restart flag.
// Only the trickle case registers a restart callback; the other logs a skip line showing its
// conversation id.
TEST_F(StateTable, TheFirstConnectedStartsTheWatchersOnceAndRegistersTheRestartWithTrickleOnly) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    struct Case {
        const char* tube;
        bool trickle;
        std::optional<std::string> conversation;
    } cases[] = {{"watch-trickle", true, "conv-watch"}, {"watch-plain", false, std::nullopt}};
    for (const auto& c : cases) {
        PeerConnectionOptions o;
        o.conversation_id = c.conversation;
        CorePeer& p = make(c.tube, c.trickle, o);
        ASSERT_TRUE(p.pc);
        auto status = std::make_shared<TubeStatusCell>();
        ASSERT_TRUE(run(handle_reported_state(status, *p.pc, false, PcState::Connected)));
        EXPECT_TRUE(p.pc->keepalive_running->load()) << c.tube;
        EXPECT_TRUE(p.pc->keepalive_task->with([](auto& t) { return t.has_value(); })) << c.tube;
        EXPECT_TRUE(p.pc->stats_task->with([](auto& t) { return t.has_value(); })) << c.tube;
        EXPECT_TRUE(p.pc->network_monitor->is_running()) << c.tube;
        EXPECT_TRUE(p.pc->network_restart_flag->load()) << c.tube;
        EXPECT_EQ(p.pc->network_integration->tube_callbacks().contains(c.tube), c.trickle)
            << c.tube;
        std::string skip = fmt::format(
            "Skipping network change ICE restart registration for tube {} (trickle_ice disabled, "
            "conversation_id: {})",
            c.tube, c.conversation.value_or("-"));
        EXPECT_EQ(logs.has(kWebrtcCoreTarget, skip), !c.trickle) << c.tube;
        // The initial scan runs once per connection, whichever Connected comes first.
        std::string scanned = fmt::format(
            "Initial network scan triggered successfully for tube {} (event-driven, "
            "conversation_id: -)",
            c.tube);
        ASSERT_TRUE(logs.wait_for(kWebrtcCoreTarget, scanned)) << c.tube;
        // A second Connected, now inside the machine, must not trigger another scan; after 200ms
        // the line must still have been logged once.
        run(handle_reported_state(status, *p.pc, true, PcState::Connected));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(logs.count(kWebrtcCoreTarget, scanned), 1u) << c.tube;
        // Closing each peer stops its watchers before the next case starts its own.
        run(close_peer_connection(*p.pc));
    }
}

TEST_F(StateTable, TheInstalledHandlerTakesTheStacksStatesInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    // Through the stack this time: two peers connect, the handler sees the first Connected and
    // hands over to the state machine, and the peer's close then ends the tube.
    auto registry = FakeTubeRegistry::install();
    CorePeer& a = make("order-a", false);
    CorePeer& b = make("order-b", false);
    ASSERT_TRUE(a.pc && b.pc);
    auto tube = registry->add("order-a", a.pc);
    tube->status()->value = TubeStatus::Connecting;
    // The handler is installed before negotiation so it sees the stack's first Connected.
    install_connection_state_handler(tube->status(), *a.pc);
    apply_answer(a, answer_from(b, offer_from(a)));
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(
        test_support::wait_until([&] { return tube->status()->value == TubeStatus::Active; }));
    auto signal = run(a.receiver->recv());
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->kind, "connection_state_changed");
    EXPECT_EQ(signal->data, "connected");
    // progress 0 because both peers were made without trickle.
    EXPECT_EQ(signal->progress, 0u);

    // The peer closes in order: its goodbye closes this connection, and with it the tube.
    run(b.pc->peer_connection->close());
    ASSERT_TRUE(registry->close_requests->wait_size(1, 20s));
    auto close = registry->close_requests->snapshot()[0];
    EXPECT_EQ(close.tube_id, "order-a");
    EXPECT_EQ(close.reason, CloseConnectionReason::Normal);
    EXPECT_EQ(tube->status()->value, TubeStatus::Closed);
    EXPECT_TRUE(a.pc->is_closing->load());
}

TEST_F(StateTable, TheStateSignalSaysWhenItCannotBeSent) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    PeerConnectionOptions o;
    CorePeer& p = make("signal-gone", true, o);
    ASSERT_TRUE(p.pc);
    // Dropping the receiver closes the channel, so the send fails and the "channel closed" error
    // is logged.
    p.receiver.reset();  // the tube's signal task has ended
    send_connection_state_changed(*p.pc, "connected");
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Failed to send connection state changed signal (tube_id: signal-gone, "
                         "error: channel closed, conversation_id: -)"));
    // A copy of the peer connection with its sender reset reaches the no-sender branch.
    WebRtcPeerConnection without = *p.pc;
    without.signal_sender.reset();
    send_connection_state_changed(without, "failed");
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Signal sender not available for connection state change (tube_id: "
                         "signal-gone, conversation_id: -)"));
}

}  // namespace
}  // namespace webrtc_core_test
