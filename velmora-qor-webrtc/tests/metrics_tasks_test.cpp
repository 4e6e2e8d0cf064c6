/*
 * Tests the collector's background passes one at a time, and then as running tasks on their
 * periods. The aggregation pass builds the system-wide record and the heartbeat lines. The
 * statistics pass checks each registered conversation's tube in a fake registry: it unregisters,
 * force-closes or asks the tube for a report, then folds that report in. The cleanup pass and the
 * sweeper close stale tubes. The fixture installs the fake registry process-wide and runs each
 * pass with block_on on the test runtime. The manual clock lets the tests step each task's period
 * exactly. The last tests build the process-wide collector in child processes and check that its
 * tasks follow the process runtime.
 */
#include "velmora-qor-webrtc/src/metrics/tasks.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc::metrics {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;
using platform::log::Level;
using platform::rtc::PeerConnectionState;
using test_support::FakeTube;
using test_support::FakeTubeRegistry;
using test_support::LogCapture;
using test_support::wait_until;
using Reason = CloseConnectionReason;
using Closes = std::vector<std::pair<std::string, Reason>>;

// An hour is used both as a long idle time for tubes and as a clock advance that lies beyond every
// inactivity the tests set.
constexpr Duration kHour = Duration::from_secs(3600);

// Builds a fake tube whose channel presence, tube status and peer-connection state each pass
// reads. A null pc means the tube has no peer connection.
FakeTube::State tube_state(bool channels, TubeStatus status,
                           std::optional<PeerConnectionState> pc) {
    FakeTube::State s;
    s.has_channels = channels;
    s.status = status;
    s.pc_state = pc;
    return s;
}

// What the stack reports of a connection whose nominated pair measured `rtt_secs`.
platform::rtc::StatsReport nominated_pair_report(double rtt_secs) {
    platform::rtc::IceCandidatePairStats pair;
    pair.id = "pair";
    pair.local_candidate_id = "local";
    pair.remote_candidate_id = "remote";
    pair.nominated = true;
    pair.current_round_trip_time = rtt_secs;
    platform::rtc::StatsReport report;
    report.candidate_pairs.push_back(pair);
    return report;
}

// A collector on a manual clock, the fixture's runtime and a fake registry of its own.
class TasksTest : public test_support::WithRuntime {
  protected:
    // The registry is installed after the runtime is up, so passes run by the test find this
    // fixture's fake.
    void SetUp() override {
        WithRuntime::SetUp();
        install_tube_registry(registry);
    }
    void TearDown() override {
        // The collector's tasks stop before its registry is uninstalled and before the runtime is
        // torn down.
        collector->shutdown();
        install_tube_registry(nullptr);
        WithRuntime::TearDown();
    }

    // A fresh collector and registry on the same clock, the registry installed.
    void start_afresh() {
        // The earlier collector and registry are replaced, not cleared, so no record, alert or
        // close from an earlier case remains. The clock keeps running on.
        collector = MetricsCollector::create(clock);
        registry = std::make_shared<FakeTubeRegistry>(clock);
        install_tube_registry(registry);
    }

    template <class T>
    T run(platform::async::Task<T> task) {
        // Runs one pass to completion on the test runtime, so its effects and log lines are all in
        // place when it returns.
        return test_support::rt()->block_on(std::move(task));
    }
    // The result is the number of conversations whose statistics were collected.
    size_t collect() { return run(BackgroundTasks::collect_stats_once(collector)); }

    bool registered(const std::string& id) const {
        return collector->get_connection_metrics(id).has_value();
    }

    // The messages of a target at a level, and nothing kept of any target.
    static std::vector<std::string> take(std::string_view target, Level level) {
        auto& capture = LogCapture::get();
        // Lines are filtered by target and level, but the clear that follows drops every captured
        // line, so the next call sees only new output.
        auto lines = capture.at_level(target, level);
        capture.clear();
        return lines;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MetricsCollector> collector = MetricsCollector::create(clock);
    std::shared_ptr<FakeTubeRegistry> registry = std::make_shared<FakeTubeRegistry>(clock);
};

// ---------------------------------------------------------------------------------------------
// Aggregation

TEST_F(TasksTest, AggregationTakesEachMeanOverItsOwnRecords) {
    // Each mean is taken only over the records that have its value. RTT is averaged over non-zero
    // RTTs: (100+51)/2 = 75.5, truncated to 75 ms. Loss is averaged over all three records:
    // (0.1+0.3+0.2)/3 = 0.2.
    struct Conv {
        const char* id;
        const char* tube;
        uint64_t rtt_ms, p95_ms, p99_ms;
        double loss;
        ConnectionQuality quality;
    };
    const std::vector<Conv> convs = {
        {"a", "t1", 100, 200, 300, 0.1, ConnectionQuality::Good},
        // No RTT and no latencies: left out of those means, but its loss counts.
        {"b", "t1", 0, 0, 0, 0.3, ConnectionQuality::Excellent},
        // One non-zero percentile counts the record for both latency means.
        {"c", "t2", 51, 0, 60, 0.2, ConnectionQuality::Poor},
    };
    for (const auto& k : convs) {
        collector->register_connection(k.id, k.tube);
        // update_tracker returns whether the conversation was found, so each record is set
        // directly, without a statistics update.
        ASSERT_TRUE(collector->update_tracker(k.id, [&](ConnectionTracker& t) {
            t.metrics.avg_rtt = Duration::from_millis(k.rtt_ms);
            t.metrics.p95_latency = Duration::from_millis(k.p95_ms);
            t.metrics.p99_latency = Duration::from_millis(k.p99_ms);
            t.metrics.webrtc_metrics.rtc_stats.packet_loss_rate = k.loss;
            t.metrics.connection_quality = k.quality;
        }));
    }
    // 20 messages and 4096 bytes over two whole seconds.
    ASSERT_TRUE(collector->update_tracker("a", [&](ConnectionTracker& t) {
        t.metrics.messages_sent = 12;
        t.metrics.messages_received = 8;
        t.metrics.total_bytes_sent = 3000;
        t.metrics.total_bytes_received = 1096;
        t.metrics.established_at = clock->wall_now() - std::chrono::milliseconds(2500);
    }));
    // Alerts of each severity, counted from the alert store.
    for (auto [type, severity] : {std::pair(AlertType::HighLatency, AlertSeverity::Warning),
                                  std::pair(AlertType::PacketLoss, AlertSeverity::Critical),
                                  std::pair(AlertType::LowBandwidth, AlertSeverity::Info)}) {
        // Alerts are counted from the alert store, not from the records. The Info alert counts
        // toward the total but toward neither the critical nor the warning count.
        collector->alerts().raise_alert(type, severity, "m", std::string("a"), std::string("t1"));
    }
    // The clock moves so that the aggregated timestamp must be the time of this pass.
    clock->advance(Duration::from_millis(1));

    BackgroundTasks::aggregate_once(*collector);
    const auto a = collector->get_aggregated();
    EXPECT_EQ(a.timestamp, clock->wall_now());
    EXPECT_EQ(a.active_connections, 3u);
    EXPECT_EQ(a.active_tubes, 2u) << "two conversations share t1";
    EXPECT_EQ(a.avg_system_rtt, Duration::from_millis(75)) << "(100 + 51) / 2, truncated";
    EXPECT_DOUBLE_EQ(a.avg_packet_loss, 0.2) << "over all three";
    // c's p95 is zero, but its non-zero p99 still counts it. p95 = (200+0)/2 = 100 ms and p99 =
    // (300+60)/2 = 180 ms, while b, with both percentiles at zero, is left out.
    EXPECT_EQ(a.avg_p95_latency, Duration::from_millis(100));
    EXPECT_EQ(a.avg_p99_latency, Duration::from_millis(180));
    EXPECT_EQ(a.total_message_throughput, 10.0);
    EXPECT_EQ(a.total_bandwidth, 2048.0);
    EXPECT_EQ(a.excellent_connections, 1u);
    EXPECT_EQ(a.good_connections, 1u);
    EXPECT_EQ(a.fair_connections, 0u);
    EXPECT_EQ(a.poor_connections, 1u);
    EXPECT_EQ(a.total_alerts, 3u);
    EXPECT_EQ(a.critical_alerts, 1u);
    EXPECT_EQ(a.warning_alerts, 1u);

    // No conversation left: a fresh record of zeros, with the alerts that remain.
    collector->clear_all_connections();
    clock->advance(Duration::from_secs(10));
    BackgroundTasks::aggregate_once(*collector);
    const auto empty = collector->get_aggregated();
    EXPECT_EQ(empty.timestamp, clock->wall_now());
    EXPECT_EQ(empty.active_connections + empty.active_tubes, 0u);
    EXPECT_EQ(empty.avg_system_rtt, Duration::zero());
    EXPECT_EQ(empty.avg_packet_loss, 0.0);
    EXPECT_EQ(empty.total_alerts, 3u) << "clearing the records leaves the alerts";
}

TEST_F(TasksTest, HeartbeatLogsTheIdleLineOnceUntilActivityReturns) {
    // Heartbeat lines are written only with verbose logging on. The idle line is written once,
    // when the system becomes idle, and then nothing until a connection is active again.
    const std::string idle =
        "Metrics Heartbeat - System now IDLE (Connections: 0, Tubes: 0) - heartbeat logging paused "
        "until activity resumes";
    LogCapture::get();
    set_verbose_logging(true);
    // Drops debug lines from earlier in this test so the first pass is compared alone.
    take(kCollectorTarget, Level::Debug);

    auto pass = [&] {
        BackgroundTasks::aggregate_once(*collector);
        return take(kCollectorTarget, Level::Debug);
    };
    EXPECT_EQ(pass(), std::vector<std::string>{idle});
    EXPECT_TRUE(collector->heartbeat_idle());
    EXPECT_TRUE(pass().empty()) << "still idle: nothing more";

    collector->register_connection("c", "t");
    take(kCollectorTarget, Level::Debug);
    ASSERT_TRUE(collector->update_tracker("c", [&](ConnectionTracker& t) {
        t.metrics.avg_rtt = Duration::from_millis(42);
        t.metrics.p95_latency = Duration::from_millis(12);
        t.metrics.webrtc_metrics.rtc_stats.packet_loss_rate = 0.0125;
        t.metrics.connection_quality = ConnectionQuality::Fair;
        t.metrics.total_bytes_received = 3072;
    }));
    clock->advance(Duration::from_secs(1));
    // Throughput is 3072 bytes over the 1 s since registration, and 3072/1024 = 3.0 KB/s. Quality
    // counts read excellent/good/fair/poor, so the single Fair record shows as 0/0/1/0.
    EXPECT_EQ(pass(), (std::vector<std::string>{
                          "Metrics Heartbeat - Connections: 1, Tubes: 1, Avg RTT: 42.0ms, Packet "
                          "Loss: 1.25%, P95 Latency: 12.0ms, Throughput: 3.0KB/s, Quality: "
                          "0/0/1/0, Alerts: 0",
                          "Aggregated metrics updated"}));
    EXPECT_FALSE(collector->heartbeat_idle());

    collector->unregister_connection("c");
    take(kCollectorTarget, Level::Debug);
    // Unregistering the only connection makes the next pass write the idle line again, since the
    // idle flag was cleared by the active pass.
    EXPECT_EQ(pass(), std::vector<std::string>{idle}) << "idle again after activity";

    set_verbose_logging(false);
    collector->register_connection("d", "t");
    take(kCollectorTarget, Level::Debug);
    // With verbose logging off, no line is written, and the idle flag keeps the value it had, even
    // with a connection active.
    EXPECT_TRUE(pass().empty()) << "no heartbeat without the verbose flag";
    EXPECT_TRUE(collector->heartbeat_idle()) << "and the flag does not move either";
}

// ---------------------------------------------------------------------------------------------
// Statistics collection

TEST_F(TasksTest, StatisticsPassUnregistersOrClosesGoneAndDeadTubes) {
    // Every expected line carries these ids, so each case appends only what follows them.
    const std::string ids = "(conversation_id: conv, tube_id: tube";
    struct Case {
        const char* name;
        std::optional<FakeTube::State> tube;  // none: not in the registry
        Duration inactive = {};
        std::optional<std::string> close_error = {};
        bool stays = false;
        bool closed = false;
        bool asked_stats = false;
        bool collected = false;
        std::vector<std::pair<Level, std::string>> lines = {};
    };
    using S = PeerConnectionState;
    const auto ready = TubeStatus::Ready;
    // The order of checks is shown by the cases. A missing tube unregisters. A tube with no
    // channels that is Closed or Failed unregisters as empty and stale, without a close. A Failed
    // or Disconnected peer connection idle past 60 s is force-closed with Timeout. Any other tube
    // is asked for its report.
    const std::vector<Case> cases = {
        {.name = "missing tube",
         .tube = std::nullopt,
         .lines = {{Level::Debug,
                    "Tube not found in registry, auto-unregistering from metrics " + ids + ")"}}},
        {.name = "empty and inactive",
         .tube = tube_state(false, TubeStatus::Closed, S::Connected),
         .lines = {{Level::Debug,
                    "Tube has no active channels and is stale, auto-unregistering from metrics " +
                        ids + ")"}}},
        {.name = "empty and inactive comes before a dead peer connection",
         .tube = tube_state(false, TubeStatus::Failed, S::Failed),
         .inactive = Duration::from_secs(61)},
        {.name = "no channels while closing is not inactive",
         .tube = tube_state(false, TubeStatus::Closing, S::Connected),
         .stays = true,
         .asked_stats = true,
         .collected = true},
        {.name = "failed for 61 s",
         .tube = tube_state(true, ready, S::Failed),
         .inactive = Duration::from_secs(61),
         .closed = true,
         .lines = {{Level::Warn,
                    "STALE TUBE DETECTED: Connection in failed/disconnected state with 60s "
                    "inactivity - force closing " +
                        ids + ", state: Some(Failed), has_channels: true)"},
                   {Level::Debug, "Successfully force-closed stale tube (tube_id: tube)"}}},
        {.name = "failed for 59 s",
         .tube = tube_state(true, ready, S::Failed),
         .inactive = Duration::from_secs(59),
         .stays = true,
         .asked_stats = true,
         .collected = true},
        {.name = "disconnected for 61 s without channels, the close fails",
         .tube = tube_state(false, ready, S::Disconnected),
         .inactive = Duration::from_secs(61),
         .close_error = "Registry actor unavailable",
         .closed = true,
         .lines = {{Level::Warn,
                    "STALE TUBE DETECTED: Connection in failed/disconnected state with 60s "
                    "inactivity - force closing " +
                        ids + ", state: Some(Disconnected), has_channels: false)"},
                   {Level::Error,
                    "Failed to force-close stale tube: Registry actor unavailable (tube_id: "
                    "tube)"}}},
        {.name = "connected with channels, idle for an hour",
         .tube = tube_state(true, ready, S::Connected),
         .inactive = kHour,
         .stays = true,
         .asked_stats = true,
         .collected = true},
        {.name = "no peer connection",
         .tube = tube_state(true, ready, std::nullopt),
         .inactive = kHour,
         .stays = true,
         .asked_stats = true,
         .lines = {{Level::Debug, "Failed to collect WebRTC stats " + ids +
                                      ", error: No peer connection available for stats)"}}},
    };
    // Verbose logging is on so the debug lines of each case are written and can be found.
    LogCapture::get();
    set_verbose_logging(true);
    for (const auto& k : cases) {
        start_afresh();
        collector->register_connection("conv", "tube");
        // Each case raises one alert on "conv", so the alert count shows whether the record was
        // let go.
        collector->alerts().raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "m",
                                        std::string("conv"), std::string("tube"));
        // The clock moves an hour past registration, so a tube's inactivity is the only idle time
        // that changes between cases.
        clock->advance(kHour);
        std::shared_ptr<FakeTube> tube;
        if (k.tube) {
            auto state = *k.tube;
            state.metrics_conversation_id = "conv";
            // The report carries a nominated pair at 0.04 s, so a collected case shows rtt_ms 40.
            state.report = nominated_pair_report(0.04);
            tube = registry->add("tube", state, k.inactive);
        }
        if (k.close_error) {
            registry->fail_close("tube", *k.close_error);
        }
        // Drops the lines written while the case was set up, so only the pass's own lines are
        // checked.
        LogCapture::get().clear();

        EXPECT_EQ(collect(), k.collected ? 1u : 0u) << k.name;
        EXPECT_EQ(registered("conv"), k.stays) << k.name;
        // When a conversation is unregistered, its alert goes too, even if the force-close failed.
        EXPECT_EQ(collector->alerts().alert_counts().total, k.stays ? 1u : 0u)
            << k.name << ": a conversation let go takes its alerts along";
        if (k.stays) {
            const auto rtt =
                collector->get_connection_metrics("conv")->webrtc_metrics.rtc_stats.rtt_ms;
            EXPECT_EQ(rtt, k.collected ? std::optional<double>(40.0) : std::nullopt)
                << k.name << ": the report is folded into the record";
        }
        const Closes expected_closes = k.closed ? Closes{{"tube", Reason::Timeout}} : Closes{};
        EXPECT_EQ(registry->closes(), expected_closes) << k.name;
        if (tube) {
            EXPECT_EQ(tube->stats_requests(), k.asked_stats ? 1u : 0u) << k.name;
        }
        for (const auto& [level, line] : k.lines) {
            auto at = LogCapture::get().at_level(kCollectorTarget, level);
            EXPECT_NE(std::find(at.begin(), at.end(), line), at.end()) << k.name << ": " << line;
        }
        // The collected line and the completion line appear only when a report was folded in. A
        // tube without a peer connection is asked, but it adds neither line.
        EXPECT_EQ(
            LogCapture::get().count(
                kCollectorTarget, "Collected WebRTC stats (conversation_id: conv, tube_id: tube)"),
            k.collected ? 1u : 0u)
            << k.name;
        EXPECT_EQ(LogCapture::get().count(kCollectorTarget,
                                          "WebRTC stats collection completed (stats_collected: 1)"),
                  k.collected ? 1u : 0u)
            << k.name;
    }
}

// A record made again while the pass looks at its tube is not the record the pass judged: it
// stays, with what is recorded into it.
TEST_F(TasksTest, StatisticsPassKeepsARecordMadeAgainWhileItLooked) {
    // The tube is empty and Closed, so the pass decides to unregister "conv". Its on_check
    // callback registers "conv" again while the pass is looking at the tube. The new record is not
    // removed, and later recordings go into it.
    auto state = tube_state(false, TubeStatus::Closed, PeerConnectionState::Connected);
    state.on_check = [c = collector.get()] { c->register_connection("conv", "tube"); };
    registry->add("tube", state);
    collector->register_connection("conv", "tube");
    collect();
    ASSERT_TRUE(registered("conv"));
    collector->record_ice_gathering_completed("conv", 1000.0);
    EXPECT_EQ(collector->get_connection_metrics("conv")
                  ->webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms,
              1000.0);
    // Judged again with nothing made meanwhile, it goes.
    registry->remove("tube");
    registry->add("tube", tube_state(false, TubeStatus::Closed, PeerConnectionState::Connected));
    collect();
    EXPECT_FALSE(registered("conv"));
}

// A tube's report is folded under the conversation named by the tube's metrics handle, not under
// the conversation that led the pass to the tube.
TEST_F(TasksTest, StatisticsAreFoldedUnderTheConversationOfTheTubesHandle) {
    collector->register_connection("conv", "tube");
    collector->register_connection("handle-conv", "tube");
    collector->register_connection("bare-conv", "bare");
    clock->advance(kHour);
    auto state = tube_state(true, TubeStatus::Ready, PeerConnectionState::Connected);
    state.report = nominated_pair_report(0.025);
    registry->add("bare", state);  // holds no metrics handle
    state.metrics_conversation_id = "handle-conv";
    registry->add("tube", state);

    // Three registered conversations are each counted as collected. That includes "bare-conv",
    // whose tube has no handle and so folds its report nowhere.
    EXPECT_EQ(collect(), 3u) << "a tube without a handle still counts as collected";
    auto rtt = [&](const char* id) {
        return collector->get_connection_metrics(id)->webrtc_metrics.rtc_stats.rtt_ms;
    };
    EXPECT_EQ(rtt("handle-conv"), 25.0);
    EXPECT_FALSE(rtt("conv")) << "the tube's statistics go under its handle's conversation";
    EXPECT_FALSE(rtt("bare-conv"));
}

// The pass walks registered conversations, not tubes. With none registered, the tube is never
// asked.
TEST_F(TasksTest, StatisticsPassWithNothingRegisteredAsksNoTube) {
    auto tube =
        registry->add("tube", tube_state(true, TubeStatus::Ready, PeerConnectionState::Connected));
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(tube->stats_requests(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Clean-up and sweeping

TEST_F(TasksTest, CleanupClosesEmptyInactiveAndStaleUnusedTubesOnly) {
    using S = PeerConnectionState;
    struct Entry {
        const char* id;
        FakeTube::State state;
        Duration inactive;
    };
    auto with_conversation = [](FakeTube::State s, const char* conversation) {
        s.conversation_id = conversation;
        return s;
    };
    // Closed are a (Closed and empty), b (no channels, Ready, idle 301 s past the 300 s limit) and
    // f (Failed and empty, whose close then fails). Left open are c, which has channels, d, idle
    // only 299 s, and e, whose New tube has no peer connection.
    const std::vector<Entry> tubes = {
        {"a-closed-empty",
         with_conversation(tube_state(false, TubeStatus::Closed, S::Connected), "conv-a"),
         {}},
        {"b-unused-stale", tube_state(false, TubeStatus::Ready, S::Connected),
         Duration::from_secs(301)},
        {"c-busy-old", tube_state(true, TubeStatus::Ready, S::Disconnected),
         Duration::from_secs(600)},
        {"d-unused-fresh", tube_state(false, TubeStatus::Ready, S::Connected),
         Duration::from_secs(299)},
        {"e-unused-no-pc", tube_state(false, TubeStatus::New, std::nullopt), kHour},
        {"f-failed-close",
         with_conversation(tube_state(false, TubeStatus::Failed, S::Failed), "conv-f"),
         {}},
    };
    clock->advance(kHour);
    for (const auto& t : tubes) {
        registry->add(t.id, t.state, t.inactive);
    }
    // The close of f fails. It is still counted as detected and tried, but not as cleaned.
    registry->fail_close("f-failed-close", "actor busy");
    // The walk holds no registry lock while it asks a tube: this tube's check takes the first
    // tube out of the registry before the closes, so the close line names no conversation.
    auto last = tube_state(true, TubeStatus::Ready, S::Connected);
    // The callback runs when "g-remover" is checked, which is after a has been seen. The close is
    // still made for a, but its conversation can no longer be found.
    last.on_check = [r = registry.get()] { r->remove("a-closed-empty"); };
    registry->add("g-remover", last);

    LogCapture::get();
    LogCapture::get().clear();
    run(BackgroundTasks::cleanup_once(collector));

    // Closes happen after the whole walk, in the order the tubes were detected, all with Timeout.
    EXPECT_EQ(registry->closes(), (Closes{{"a-closed-empty", Reason::Timeout},
                                          {"b-unused-stale", Reason::Timeout},
                                          {"f-failed-close", Reason::Timeout}}));
    const std::string reg = kTubeRegistryTarget;
    auto& capture = LogCapture::get();
    EXPECT_EQ(capture.messages(reg),
              (std::vector<std::string>{
                  "Detected empty+inactive tube (tube_id: a-closed-empty, conversation_id: conv-a)",
                  "Detected stale tube (tube_id: b-unused-stale, conversation_id: -)",
                  "Detected empty+inactive tube (tube_id: f-failed-close, conversation_id: "
                  "conv-f)",
                  "Auto-closing stale tube (tube_id: a-closed-empty, conversation_id: -)",
                  "Successfully auto-closed stale tube (tube_id: a-closed-empty, "
                  "conversation_id: -)",
                  "Auto-closing stale tube (tube_id: b-unused-stale, conversation_id: -)",
                  "Successfully auto-closed stale tube (tube_id: b-unused-stale, "
                  "conversation_id: -)",
                  "Auto-closing stale tube (tube_id: f-failed-close, conversation_id: conv-f)",
                  "Failed to auto-close stale tube: actor busy (tube_id: f-failed-close, "
                  "conversation_id: conv-f)",
              }));
    // The failed close of f is the only warning. The two successful auto-closes are the info
    // lines.
    EXPECT_EQ(capture.at_level(reg, Level::Warn).size(), 1u);
    EXPECT_EQ(capture.at_level(reg, Level::Info).size(), 2u);
    // The count of 2 includes only the closes that succeeded, not the three that were tried.
    EXPECT_EQ(capture.messages(kCollectorTarget),
              (std::vector<std::string>{"Cleaned up 2 stale tubes during periodic maintenance",
                                        "Metrics cleanup completed"}));

    // An empty registry: only the completion line.
    start_afresh();
    capture.clear();
    run(BackgroundTasks::cleanup_once(collector));
    EXPECT_TRUE(capture.messages(reg).empty());
    EXPECT_EQ(capture.messages(kCollectorTarget),
              std::vector<std::string>{"Metrics cleanup completed"});
}

// The sweeper closes tubes whose peer connection is Failed or Disconnected and idle past 300 s,
// whether or not they have channels. d, at 299 s, is left, and so are tubes that are Connected or
// have no peer connection.
TEST_F(TasksTest, SweeperClosesTubesWhosePeerConnectionStayedDown) {
    using S = PeerConnectionState;
    const auto ready = TubeStatus::Ready;
    clock->advance(kHour);
    registry->add("a-disconnected-old", tube_state(true, ready, S::Disconnected),
                  Duration::from_secs(400));
    registry->add("b-failed-old", tube_state(true, ready, S::Failed), Duration::from_secs(301));
    registry->add("c-connected-old", tube_state(false, ready, S::Connected), kHour);
    registry->add("d-failed-fresh", tube_state(true, ready, S::Failed), Duration::from_secs(299));
    registry->add("e-no-pc", tube_state(false, TubeStatus::Failed, std::nullopt), kHour);
    registry->fail_close("a-disconnected-old", "boom");

    auto& capture = LogCapture::get();
    capture.clear();
    // The result counts the stale tubes found, 2, even though the close of a failed. The final
    // debug line reports 2 for the same reason.
    EXPECT_EQ(run(BackgroundTasks::sweep_once(collector)), 2u);
    EXPECT_EQ(registry->closes(),
              (Closes{{"a-disconnected-old", Reason::Timeout}, {"b-failed-old", Reason::Timeout}}));
    EXPECT_EQ(capture.at_level(kCollectorTarget, Level::Warn),
              (std::vector<std::string>{
                  "Stale tube sweeper: Found stale tube (tube_id: a-disconnected-old, state: "
                  "Some(Disconnected), inactive: 5min+)",
                  "Stale tube sweeper: Found stale tube (tube_id: b-failed-old, state: "
                  "Some(Failed), inactive: 5min+)"}));
    EXPECT_EQ(capture.at_level(kCollectorTarget, Level::Error),
              std::vector<std::string>{
                  "Stale tube sweeper: Failed to close tube: boom (tube_id: a-disconnected-old)"});
    EXPECT_EQ(
        capture.at_level(kCollectorTarget, Level::Debug),
        (std::vector<std::string>{"Stale tube sweeper: Starting periodic sweep",
                                  "Stale tube sweeper: Closed stale tube (tube_id: b-failed-old)",
                                  "Stale tube sweeper: Cleaned 2 stale tubes"}));

    // The failed close left its tube for the next sweep; the closed one is gone.
    capture.clear();
    // a is still in the registry after its failed close and is found again; b was removed by its
    // close.
    registry->fail_close("a-disconnected-old", "still busy");
    EXPECT_EQ(run(BackgroundTasks::sweep_once(collector)), 1u);

    start_afresh();
    capture.clear();
    EXPECT_EQ(run(BackgroundTasks::sweep_once(collector)), 0u);
    EXPECT_EQ(capture.messages(kCollectorTarget),
              (std::vector<std::string>{"Stale tube sweeper: Starting periodic sweep",
                                        "Stale tube sweeper: No stale tubes found"}));
}

// The environment variable is read again on each call. An unset or unparsable value gives 300 s. A
// value that parses to zero, "+0" included, gives one second instead of zero.
TEST(SweepWait, IsReadAfreshAndZeroMeansOneSecond) {
    const char* var = "VELMORA_OSTREL_STALE_TUBE_SWEEP_INTERVAL_SECS";
    struct Case {
        const char* value;  // none: unset
        Duration wait;
    };
    const std::vector<Case> cases = {
        {nullptr, Duration::from_secs(300)}, {"0", Duration::from_secs(1)},
        {"7", Duration::from_secs(7)},       {"+0", Duration::from_secs(1)},
        {"x", Duration::from_secs(300)},
    };
    BackgroundTaskSettings settings;
    for (const auto& k : cases) {
        if (k.value) {
            ::setenv(var, k.value, 1);
        } else {
            ::unsetenv(var);
        }
        EXPECT_EQ(BackgroundTasks::sweep_wait(settings), k.wait) << (k.value ? k.value : "unset");
    }
    // The variable still holds "x" here. A sweep_interval callback is used in place of the
    // variable, and its zero is raised to one second.
    settings.sweep_interval = [] { return Duration::zero(); };
    EXPECT_EQ(BackgroundTasks::sweep_wait(settings), Duration::from_secs(1));
    ::unsetenv(var);
}

// ---------------------------------------------------------------------------------------------
// The tasks on their periods

class RunningTasksTest : public TasksTest {
  protected:
    // Each task has done its pass and waits on the clock again.
    void settle() {
        // Four sleepers means each of the four tasks has finished its pass and is waiting on the
        // clock, so counts and records read afterward are stable.
        ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 4; }));
    }
    size_t count(std::string_view message) const {
        return LogCapture::get().count(kCollectorTarget, message);
    }
};

// Periods as stepped here: statistics every 5 s, aggregation every 10 s, sweep every 30 s from the
// setting, and cleanup every 300 s. The first three run at once on start; the sweeper waits first.
TEST_F(RunningTasksTest, EachTaskRunsOnItsPeriodAndShutdownEndsThem) {
    LogCapture::get();
    BackgroundTaskSettings settings;
    settings.runtime = test_support::rt();
    settings.sweep_interval = [] { return Duration::from_secs(30); };
    // The tube "missing-tube" is not in the registry, so the first statistics pass unregisters
    // "gone".
    collector->register_connection("gone", "missing-tube");
    clock->advance(Duration::from_millis(1));

    collector->start_background_tasks(settings);
    EXPECT_TRUE(collector->tasks_running());
    EXPECT_EQ(test_support::rt()->live_tasks(), 4u);
    // A second start while tasks run adds none, so live tasks stay at 4.
    collector->start_background_tasks(settings);
    EXPECT_EQ(test_support::rt()->live_tasks(), 4u) << "running tasks are not started twice";

    // The three ticking tasks make their first pass at once; the sweeper waits its interval.
    settle();
    EXPECT_FALSE(registered("gone"));
    EXPECT_EQ(collector->get_aggregated().timestamp, clock->wall_now());
    EXPECT_EQ(count("Metrics cleanup completed"), 1u);
    EXPECT_EQ(count("Stale tube sweeper: Starting periodic sweep"), 0u);

    collector->register_connection("gone-later", "missing-tube");
    // One millisecond short of 5 s, the statistics pass has not run again, so "gone-later" is
    // still registered.
    clock->advance(Duration::from_millis(4999));
    settle();
    EXPECT_TRUE(registered("gone-later")) << "the statistics pass waits its 5 s";
    clock->advance(Duration::from_millis(1));
    EXPECT_TRUE(wait_until([&] { return !registered("gone-later"); }));
    settle();

    clock->advance(Duration::from_secs(5));  // 10 s: the second aggregation
    settle();
    EXPECT_EQ(collector->get_aggregated().timestamp, clock->wall_now());
    clock->advance(Duration::from_secs(20));  // 30 s: the first sweep
    settle();
    EXPECT_EQ(count("Stale tube sweeper: Starting periodic sweep"), 1u);
    EXPECT_EQ(count("Metrics cleanup completed"), 1u) << "the clean-up waits its 300 s";

    // After shutdown, the tasks exit at their next wake-up without making a pass. Advancing 300 s
    // wakes all four, including the cleanup task.
    collector->shutdown();
    EXPECT_FALSE(collector->tasks_running());
    clock->advance(Duration::from_secs(300));
    EXPECT_TRUE(wait_until([] { return test_support::rt()->live_tasks() == 0; }));
    for (const char* line :
         {"Metrics aggregation task exiting", "WebRTC stats collection task exiting",
          "Metrics cleanup task exiting", "Stale tube sweeper task exiting"}) {
        EXPECT_EQ(count(line), 1u) << line;
    }
    EXPECT_EQ(count("Metrics cleanup completed"), 1u) << "no pass after the shutdown";
    EXPECT_EQ(count("Stale tube sweeper: Starting periodic sweep"), 1u);
}

// The variable's zero sets a one-second sweep period, so a sweep is not run on every wake-up. No
// sweep runs before the first full second.
TEST_F(RunningTasksTest, ASweepIntervalOfZeroSweepsOncePerSecond) {
    ::setenv("VELMORA_OSTREL_STALE_TUBE_SWEEP_INTERVAL_SECS", "0", 1);
    LogCapture::get();
    BackgroundTaskSettings settings;
    settings.runtime = test_support::rt();
    collector->start_background_tasks(settings);
    settle();
    const char* sweep = "Stale tube sweeper: Starting periodic sweep";
    EXPECT_EQ(count(sweep), 0u);
    clock->advance(Duration::from_millis(999));
    settle();
    EXPECT_EQ(count(sweep), 0u);
    clock->advance(Duration::from_millis(1));
    EXPECT_TRUE(LogCapture::get().wait_for(kCollectorTarget, sweep));
    settle();
    EXPECT_EQ(count(sweep), 1u) << "one sweep per second, not a spin";
    clock->advance(Duration::from_secs(1));
    EXPECT_TRUE(wait_until([&] { return count(sweep) == 2; }));
    settle();
    EXPECT_EQ(count(sweep), 2u);
}

// A collector restarted after a shutdown runs one set of tasks: the old set ends at its next tick.
TEST_F(RunningTasksTest, StartingAgainAfterAShutdownLeavesOneSetRunning) {
    LogCapture::get();
    BackgroundTaskSettings settings;
    settings.runtime = test_support::rt();
    settings.sweep_interval = [] { return Duration::from_secs(300); };
    collector->start_background_tasks(settings);
    settle();
    collector->shutdown();
    collector->start_background_tasks(settings);
    EXPECT_TRUE(collector->tasks_running());
    EXPECT_TRUE(wait_until([&] { return count("Metrics cleanup completed") == 2; }));
    clock->advance(Duration::from_secs(300));
    EXPECT_TRUE(wait_until([] { return test_support::rt()->live_tasks() == 4; }));
    settle();
    EXPECT_EQ(count("Metrics cleanup task exiting"), 1u);
    EXPECT_EQ(count("Metrics cleanup completed"), 3u) << "one pass of the new set, not two";
}

// ---------------------------------------------------------------------------------------------
// The process-wide collector

// The tasks run on the process-wide runtime whichever thread builds the collector, and follow
// that runtime when it is rebuilt after a shutdown.
void check_tasks_on_process_runtime(const std::function<void()>& first_touch) {
    auto& capture = LogCapture::get();
    const char* pass_line = "Metrics cleanup completed";
    // Every tube is held by this registry, so the passes of the process-wide collector find
    // nothing to unregister or close.
    test_support::install_registry_holding_every_tube();
    auto runtime = get_runtime();
    // Tasks from elsewhere may already run on the process runtime, so the check counts only the
    // four this collector adds.
    const size_t before = runtime->live_tasks();
    first_touch();
    // The first touch has already built the process-wide collector, so this call reaches the same
    // collector.
    MetricsCollector& c = METRICS_COLLECTOR();
    EXPECT_TRUE(c.tasks_running());
    EXPECT_EQ(runtime->live_tasks(), before + 4);
    EXPECT_TRUE(capture.wait_for(kCollectorTarget, pass_line)) << "the first passes run at once";

    // The test's own handle to the old runtime is dropped before the runtime is shut down.
    runtime.reset();
    shutdown_runtime_sync();
    auto rebuilt = get_runtime();
    // After a rebuild, the four tasks run on the new runtime and make their first passes again, so
    // the cleanup line appears a second time.
    EXPECT_EQ(rebuilt->live_tasks(), 4u);
    EXPECT_TRUE(wait_until([&] { return capture.count(kCollectorTarget, pass_line) == 2; }))
        << "the tasks run again on the new runtime";
}

TEST(GlobalCollectorTasks, RunOnTheProcessRuntimeWhateverThreadBuildsTheCollector) {
    struct Case {
        const char* name;
        std::function<void()> first_touch;
    };
    // The first case builds the collector on a plain thread, the second inside a task of a
    // separate one-thread runtime. In both cases the tasks must land on the process runtime.
    const std::vector<Case> cases = {
        {"a thread outside every runtime", [] { std::thread([] { METRICS_COLLECTOR(); }).join(); }},
        {"a task of another runtime",
         [] {
             auto other = platform::async::Runtime::create(1);
             auto touch = []() -> platform::async::Task<void> {
                 METRICS_COLLECTOR();
                 co_return;
             };
             other->block_on(touch());
             other->shutdown(Duration::from_secs(5));
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case runs in its own child process, so the process-wide collector and runtime are
        // built afresh by that case's first touch.
        test_support::in_child_process([&] { check_tasks_on_process_runtime(k.first_touch); });
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics
