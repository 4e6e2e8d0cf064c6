/*
 * Tests the metrics collector and its parts. HistoryTier keeps a bounded, time-windowed list of
 * samples and reads percentile, mean, max and event rate from it. MetricsHistory feeds each value
 * into three tiers with growing windows. PoisonRwLock refuses all access for good after a writer
 * throws. MetricsCollector keeps one ConnectionTracker per conversation and moves its counters at
 * once on each record call. It copies them into the ConnectionMetrics record only when
 * refresh_derived runs inside update_tracker, which the fixture's refreshed() does. Time comes
 * from a ManualClock moved by hand, and log-line checks run in a child process because a logger is
 * installed once per process.
 */
#include "velmora-qor-webrtc/src/metrics/collector.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/handle.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc::metrics {
namespace {

using platform::async::Duration;
using platform::async::Instant;
using platform::async::ManualClock;
using test_support::LogCapture;

// Used both as a percentile argument and as a sample, to pin down how each reading treats it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// History tiers

void fill(HistoryTier& tier, const std::vector<double>& values, Instant at) {
    // Records every value at the same instant, so the window evicts none of them.
    for (double v : values) {
        tier.record(v, at);
    }
}

// Gives 1..n, whose mean is (n + 1) / 2, e.g. 50.5 for 100.
std::vector<double> one_to(int n) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) {
        v.push_back(i);
    }
    return v;
}

TEST(HistoryTier, Statistics) {
    const Instant t0{};
    struct Case {
        const char* name;
        std::vector<double> values;
        double p;
        double percentile, mean, max;
    };
    // An empty tier reads 0 for all three. A p below zero or NaN reads the smallest value, while
    // an index past the end reads 0 rather than the largest. For 1..100, p 0.95 reads sorted index
    // 94 (value 95); for the five unsorted values, p 0.5 reads the middle value 3. The mean
    // carries NaN through, but max skips it.
    const std::vector<Case> cases = {
        {"empty", {}, 0.95, 0.0, 0.0, 0.0},
        {"1..100 at p95 is index 94", one_to(100), 0.95, 95.0, 50.5, 100.0},
        {"1..100 at p99 is index 98", one_to(100), 0.99, 99.0, 50.5, 100.0},
        {"single value", {7.5}, 0.95, 7.5, 7.5, 7.5},
        {"unsorted input", {5, 1, 4, 2, 3}, 0.5, 3.0, 3.0, 5.0},
        {"negative p takes the smallest", {3, 1, 2}, -1.0, 1.0, 2.0, 3.0},
        {"not-a-number p takes the smallest", {3, 1, 2}, kNaN, 1.0, 2.0, 3.0},
        {"index past the end gives zero", {3, 1, 2}, 2.0, 0.0, 2.0, 3.0},
        {"max skips not-a-number", {1, kNaN, 4}, 0.0, 1.0, kNaN, 4.0},
    };
    for (const auto& c : cases) {
        // A capacity of 100 and one shared instant keep every case's samples.
        HistoryTier tier(100, Duration::from_secs(1));
        fill(tier, c.values, t0);
        EXPECT_EQ(tier.percentile(c.p), c.percentile) << c.name;
        // NaN never equals itself, so an expected NaN mean is checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.mean)) {
            EXPECT_TRUE(std::isnan(tier.mean())) << c.name;
        } else {
            EXPECT_EQ(tier.mean(), c.mean) << c.name;
        }
        EXPECT_EQ(tier.max(), c.max) << c.name;
    }
}

TEST(HistoryTier, RecordingEvictsByWindowAndCapacityButReadingDoesNot) {
    const Instant t0{};
    HistoryTier tier(3, Duration::from_secs(1));
    tier.record(1, t0);
    tier.record(2, t0 + std::chrono::milliseconds(1000));  // exactly the window old: kept
    EXPECT_EQ(tier.size(), 2u);
    tier.record(3, t0 + std::chrono::milliseconds(1001));  // now 1 is older than the window
    EXPECT_EQ(tier.size(), 2u);
    // Only 2 and 3 remain, giving a mean of 2.5.
    EXPECT_EQ(tier.mean(), 2.5);

    // The window keeps every sample here, since all are within 2 ms. Capacity 3 then pushes out 2,
    // 3 and two of the tens, leaving three tens.
    for (int i = 0; i < 5; ++i) {
        tier.record(10, t0 + std::chrono::milliseconds(1002));
    }
    EXPECT_EQ(tier.size(), 3u) << "capacity bounds the tier";
    EXPECT_EQ(tier.mean(), 10.0);

    // Nothing recorded for an hour: the old samples still answer.
    EXPECT_EQ(tier.event_rate(t0 + std::chrono::milliseconds(1500)), 3.0);
    EXPECT_EQ(tier.mean(), 10.0);
}

TEST(HistoryTier, SampleStampedInTheFutureHasAgeZero) {
    const Instant t0 = Instant{} + std::chrono::seconds(100);
    HistoryTier tier(10, Duration::from_secs(1));
    tier.record(1, t0 + std::chrono::seconds(50));
    tier.record(2, t0);  // the clock reads earlier: the first sample is not evicted
    EXPECT_EQ(tier.size(), 2u);
}

TEST(HistoryTier, EventRateIsEventsPerSecondWithinTheWindow) {
    const Instant t0{};
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        size_t capacity;
        uint64_t window_secs;
        std::vector<int> at_ms;  // one event at each
        int read_at_ms;
        double rate;
    };
    // The rate is the number of samples within one window of the reading time, divided by the
    // window in seconds. Events at 0, 100 and 900 ms read at 1050 ms leave two, because the first
    // is 1050 ms old, giving 2.0. Five events in a 10 s window give 0.5, and 150 events with
    // capacity 100 give 100.
    const std::vector<Case> cases = {
        {"no events", 100, 1, {}, 0, 0.0},
        {"one event", 100, 1, {0}, 0, 1.0},
        {"three events at one instant", 100, 1, {5, 5, 5}, 5, 3.0},
        {"seven spread over 0.9 s", 100, 1, {0, 150, 300, 450, 600, 750, 900}, 900, 7.0},
        {"events older than the window at reading are not counted",
         100,
         1,
         {0, 100, 900},
         1050,
         2.0},
        {"all events aged out", 100, 1, {0, 1, 2}, 5000, 0.0},
        {"ten-second window", 360, 10, {0, 1000, 2000, 3000, 4000}, 4000, 0.5},
        {"bounded by the capacity", 100, 1, std::vector<int>(150, 10), 10, 100.0},
    };
    for (const auto& c : cases) {
        HistoryTier tier(c.capacity, Duration::from_secs(c.window_secs));
        for (int ms : c.at_ms) {
            tier.record(1.0, t0 + milliseconds(ms));
        }
        // DOUBLE_EQ because the rate comes from a division.
        EXPECT_DOUBLE_EQ(tier.event_rate(t0 + milliseconds(c.read_at_ms)), c.rate) << c.name;
    }
}

TEST(MetricsHistory, RecordsIntoAllThreeTiers) {
    MetricsHistory h;
    const Instant t0{};
    // The tiers hold 100 samples over 1 s, 360 over 10 s and 1440 over 60 s. Two samples 5 s apart
    // leave one in the 1 s tier and both in the others.
    const std::vector<std::pair<size_t, uint64_t>> shape = {{100, 1}, {360, 10}, {1440, 60}};
    for (size_t i = 0; i < MetricsHistory::kTiers; ++i) {
        EXPECT_EQ(h.tier(i).capacity(), shape[i].first);
        EXPECT_EQ(h.tier(i).window(), Duration::from_secs(shape[i].second));
    }
    h.record(4.0, t0);
    h.record(5.0, t0 + std::chrono::seconds(5));
    EXPECT_EQ(h.tier(0).size(), 1u);
    EXPECT_EQ(h.tier(1).size(), 2u);
    EXPECT_EQ(h.tier(2).size(), 2u);
    // fine() returns the very object that tier(0) does.
    EXPECT_EQ(&h.fine(), &h.tier(0));
}

// ---------------------------------------------------------------------------------------------
// Poisoning

TEST(PoisonRwLock, AWriterThatThrowsPoisonsForGood) {
    PoisonRwLock<int> lock(5);
    EXPECT_EQ(lock.read([](int v) { return v; }), 5);
    // The writer's assignment of 6 never becomes readable. Afterwards read returns nullopt and
    // write returns false, and neither calls its function.
    EXPECT_THROW(lock.write([](int& v) {
        v = 6;
        throw std::runtime_error("fails while writing");
    }),
                 std::runtime_error);
    EXPECT_TRUE(lock.is_poisoned());
    bool ran = false;
    EXPECT_EQ(lock.read([&](int v) {
        ran = true;
        return v;
    }),
              std::nullopt);
    EXPECT_FALSE(lock.write([&](int&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(PoisonRwLock, AReaderThatThrowsDoesNotPoison) {
    PoisonRwLock<int> lock(5);
    // A throwing reader passes the exception on but leaves the lock usable.
    EXPECT_THROW(lock.read([](int) -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_TRUE(lock.write([](int& v) { v = 1; }));
}

// ---------------------------------------------------------------------------------------------
// The collector

class Collector : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built on the shared clock, so registration times and the aggregate timestamp equal the
    // clock's current values.
    std::shared_ptr<MetricsCollector> c = MetricsCollector::create(clock);

    // What an admitted statistics update copies and derives.
    ConnectionMetrics refreshed(std::string_view id) {
        // update_tracker returns false when it does not run, as in the poisoned-map test.
        // refresh_derived copies the counters and recomputes derived fields at the monotonic now.
        EXPECT_TRUE(
            c->update_tracker(id, [&](ConnectionTracker& t) { t.refresh_derived(clock->now()); }));
        return c->get_connection_metrics(id).value();
    }
};

// A new record starts as Poor quality with ICE state 'new', no RTT and no latency. Both timestamps
// are the wall time at registration.
TEST_F(Collector, RegistrationGivesAFreshRecord) {
    c->register_connection("conv", "tube");
    auto m = c->get_connection_metrics("conv").value();
    EXPECT_EQ(m.conversation_id, "conv");
    EXPECT_EQ(m.tube_id, "tube");
    EXPECT_EQ(m.established_at, clock->wall_now());
    EXPECT_EQ(m.webrtc_metrics.collected_at, clock->wall_now());
    EXPECT_EQ(m.connection_quality, ConnectionQuality::Poor);
    EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_connection_state, "new");
    EXPECT_FALSE(m.webrtc_metrics.rtc_stats.rtt_ms);
    EXPECT_FALSE(m.current_message_latency);
    EXPECT_EQ(c->connection_count(), 1u);
}

// Every call with an unregistered id is a no-op: it neither creates an entry nor touches the known
// one.
TEST_F(Collector, UnknownConversationIdsChangeNothing) {
    c->register_connection("known", "tube");
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"sent", [&] { c->record_message_sent("other", 10, Duration::from_millis(5)); }},
        {"received", [&] { c->record_message_received("other", 10, std::nullopt); }},
        {"error", [&] { c->record_error("other", "x"); }},
        {"ice started", [&] { c->record_ice_gathering_started("other", 1.0); }},
        {"ice completed", [&] { c->record_ice_gathering_completed("other", 2.0); }},
        {"turn", [&] { c->record_turn_allocation("other", 3.0, true); }},
        {"unregister", [&] { c->unregister_connection("other"); }},
    };
    for (const auto& [name, op] : ops) {
        op();
        EXPECT_EQ(c->connection_count(), 1u) << name;
        EXPECT_FALSE(c->get_connection_metrics("other")) << name;
    }
    // refreshed() copies the counters, so zeros here show that the known conversation received
    // none of those calls.
    auto m = refreshed("known");
    EXPECT_EQ(m.messages_sent + m.messages_received + m.total_errors, 0u);
    EXPECT_FALSE(m.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms);
    EXPECT_FALSE(m.webrtc_metrics.connection_legs.turn_allocation_latency_ms);
}

TEST_F(Collector, CountersMoveAtOnceAndTheRecordCopiesThemAtRefresh) {
    c->register_connection("conv", "tube");
    c->record_message_sent("conv", 100, std::nullopt);
    c->record_message_sent("conv", 300, std::nullopt);
    c->record_message_received("conv", 50, std::nullopt);
    c->record_error("conv", "webrtc_send_failed");

    auto before = c->get_connection_metrics("conv").value();
    EXPECT_EQ(before.messages_sent, 0u) << "the record lags until a refresh";

    auto m = refreshed("conv");
    EXPECT_EQ(m.messages_sent, 2u);
    EXPECT_EQ(m.total_bytes_sent, 400u);
    EXPECT_EQ(m.messages_received, 1u);
    EXPECT_EQ(m.total_bytes_received, 50u);
    EXPECT_EQ(m.total_errors, 1u);
    EXPECT_EQ(m.retry_count, 0u);
    // The sends of 100 and 300 bytes and the receive of 50 all enter one byte history. The mean is
    // (100 + 300 + 50) / 3 = 150, and the peak is 300.
    EXPECT_EQ(m.avg_throughput, 150.0) << "both directions feed one byte history";
    EXPECT_EQ(m.peak_throughput, 300.0);
}

TEST_F(Collector, ByteCountersWrap) {
    c->register_connection("conv", "tube");
    // Byte totals add with unsigned wraparound: the maximum plus 2 gives 1.
    c->record_message_sent("conv", std::numeric_limits<uint64_t>::max(), std::nullopt);
    c->record_message_sent("conv", 2, std::nullopt);
    EXPECT_EQ(refreshed("conv").total_bytes_sent, 1u);
}

TEST_F(Collector, LatenciesAreKeptInWholeMilliseconds) {
    c->register_connection("conv", "tube");
    // Each latency is i ms plus 999999 ns. Truncation to whole milliseconds keeps i, so over
    // 1..100 p95 reads 95 ms and p99 reads 99 ms.
    for (int i = 1; i <= 100; ++i) {
        c->record_message_received("conv", 1, Duration(0, i * 1'000'000 + 999'999));
    }
    auto m = refreshed("conv");
    EXPECT_EQ(m.p95_latency, Duration::from_millis(95));
    EXPECT_EQ(m.p99_latency, Duration::from_millis(99));
}

TEST_F(Collector, ReRegisteringStartsTheConversationAfresh) {
    c->register_connection("conv", "tube-a");
    c->record_message_sent("conv", 10, std::nullopt);
    c->record_error("conv", "x");
    clock->advance(Duration::from_secs(3));
    // Registering an existing id replaces its tracker. Counters, errors and throughput start over,
    // established_at takes the new time, and the count stays 1.
    c->register_connection("conv", "tube-b");
    auto m = refreshed("conv");
    EXPECT_EQ(m.tube_id, "tube-b");
    EXPECT_EQ(m.messages_sent, 0u);
    EXPECT_EQ(m.total_errors, 0u);
    EXPECT_EQ(m.avg_throughput, 0.0);
    EXPECT_EQ(m.established_at, clock->wall_now());
    EXPECT_EQ(c->connection_count(), 1u);
}

TEST_F(Collector, UnregisterAndClearAll) {
    c->register_connection("a", "t");
    c->register_connection("b", "t");
    c->unregister_connection("a");
    EXPECT_FALSE(c->get_connection_metrics("a"));
    EXPECT_EQ(c->connection_count(), 1u);

    // Moving 7 s first shows that clear_all_connections restamps the aggregate with the current
    // wall time.
    clock->advance(Duration::from_secs(7));
    c->clear_all_connections();
    EXPECT_EQ(c->connection_count(), 0u);
    EXPECT_EQ(c->get_aggregated().timestamp, clock->wall_now()) << "aggregate reset now";
}

TEST_F(Collector, LookupByTubeTakesTheFirstInConversationOrder) {
    c->register_connection("c2", "shared");
    c->register_connection("c1", "shared");
    c->register_connection("c3", "other");
    // 'c1' is returned for 'shared' although 'c2' was registered first, so the search runs in
    // conversation id order, not registration order.
    EXPECT_EQ(c->get_connection_metrics_by_tube("shared")->conversation_id, "c1");
    EXPECT_EQ(c->get_connection_metrics_by_tube("other")->conversation_id, "c3");
    EXPECT_FALSE(c->get_connection_metrics_by_tube("none"));
}

TEST_F(Collector, IceGatheringTimes) {
    c->register_connection("conv", "t");
    // A completion with no start sets only the completion time: there is no first candidate and no
    // duration.
    c->record_ice_gathering_completed("conv", 500.0);
    auto m = c->get_connection_metrics("conv").value();
    EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms, 500.0);
    EXPECT_FALSE(m.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms);
    EXPECT_FALSE(m.webrtc_metrics.connection_legs.ice_connection_establishment_ms)
        << "no start, no duration";

    c->record_ice_gathering_started("conv", 1000.0);
    // Only the first start is kept, so the duration is 1250.5 - 1000 = 250.5.
    c->record_ice_gathering_started("conv", 1100.0);
    c->record_ice_gathering_completed("conv", 1250.5);
    m = c->get_connection_metrics("conv").value();
    EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms, 1000.0)
        << "the first start wins";
    EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms, 1250.5);
    EXPECT_EQ(m.webrtc_metrics.connection_legs.ice_connection_establishment_ms, 250.5);

    // A completion read before the start it is recorded after is no negative duration.
    c->register_connection("late", "t");
    c->record_ice_gathering_started("late", 2000.0);
    // A completion stamped before its start gives a duration of 0 rather than -1.
    c->record_ice_gathering_completed("late", 1999.0);
    m = c->get_connection_metrics("late").value();
    EXPECT_EQ(m.webrtc_metrics.connection_legs.ice_connection_establishment_ms, 0.0);
}

TEST_F(Collector, TurnAllocationSuccessRate) {
    struct Case {
        std::vector<bool> outcomes;
        std::vector<double> rates;  // after each
    };
    // The rate is not a plain share of successes: true, false, false reads 0.25 after three calls,
    // not one third.
    const std::vector<Case> cases = {
        {{true, false, false}, {1.0, 0.5, 0.25}},
        {{false, true}, {0.0, 1.0}},
        {{true, true, false, true}, {1.0, 1.0, 0.5, 0.75}},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string id = "conv" + std::to_string(n++);
        c->register_connection(id, "t");
        for (size_t i = 0; i < k.outcomes.size(); ++i) {
            // Each allocation's time is 12.5 plus the step, so both time fields must follow the
            // latest call.
            c->record_turn_allocation(id, 12.5 + static_cast<double>(i), k.outcomes[i]);
            auto m = c->get_connection_metrics(id).value();
            EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_stats.turn_allocation_success_rate, k.rates[i])
                << id << " step " << i;
            EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_stats.turn_allocation_time_ms,
                      12.5 + static_cast<double>(i));
            EXPECT_EQ(m.webrtc_metrics.connection_legs.turn_allocation_latency_ms,
                      12.5 + static_cast<double>(i));
        }
    }
}

TEST_F(Collector, ErrorRateIsErrorsPerSecondOverTheLastSecond) {
    c->register_connection("conv", "t");
    EXPECT_EQ(refreshed("conv").error_rate, 0.0);

    // The errors land 100 ms apart and are read 600 ms after the first, all within one second,
    // giving 6.0.
    for (int i = 0; i < 6; ++i) {
        c->record_error("conv", "webrtc_send_failed");
        clock->advance(Duration::from_millis(100));
    }
    EXPECT_DOUBLE_EQ(refreshed("conv").error_rate, 6.0)
        << "six errors within the last second (above the alert threshold of 5)";

    clock->advance(Duration::from_millis(750));  // the first four are now older than 1 s
    EXPECT_DOUBLE_EQ(refreshed("conv").error_rate, 2.0);

    // The rate is read at refresh time, not at the last error, so with no new errors it falls to 0
    // while the total stays 6.
    clock->advance(Duration::from_secs(5));
    auto m = refreshed("conv");
    EXPECT_EQ(m.error_rate, 0.0) << "errors long past no longer count";
    EXPECT_EQ(m.total_errors, 6u);
}

TEST_F(Collector, ThroughputCountsWholeSecondsSinceRegistration) {
    c->register_connection("conv", "t");
    for (int i = 0; i < 3; ++i) {
        c->record_message_sent("conv", 1000, std::nullopt);
    }
    const auto m = refreshed("conv");
    struct Case {
        int after_ms;
        double messages, bytes;
    };
    // Throughput divides by whole seconds since established_at and reads 0 before the first full
    // second. At 2999 ms that is 2 s, so 3 messages give 1.5 and 3000 bytes give 1500.
    for (const auto& k : std::vector<Case>{
             {0, 0.0, 0.0}, {999, 0.0, 0.0}, {1000, 3.0, 3000.0}, {2999, 1.5, 1500.0}}) {
        // m is one snapshot, and the helpers take the wall time to read at, so one record serves
        // every instant.
        auto now = m.established_at + std::chrono::milliseconds(k.after_ms);
        EXPECT_EQ(m.message_throughput(now), k.messages) << k.after_ms;
        EXPECT_EQ(m.bandwidth_utilization(now), k.bytes) << k.after_ms;
    }
    EXPECT_EQ(m.message_throughput(m.established_at - std::chrono::seconds(5)), 0.0)
        << "a wall clock set back gives no negative throughput";
}

TEST_F(Collector, AggregateUptimeAndTasks) {
    auto a = c->get_aggregated();
    EXPECT_EQ(a.timestamp, clock->wall_now());
    EXPECT_EQ(a.active_connections, 0u);
    EXPECT_EQ(c->created_at(), clock->now());
    clock->advance(Duration::from_secs(42));
    // Uptime is the monotonic distance from created_at.
    EXPECT_EQ(c->uptime(), Duration::from_secs(42));

    // Starting and shutting down the tasks changes tasks_running at once, without waiting.
    c->start_background_tasks();
    EXPECT_TRUE(c->tasks_running());
    c->shutdown();
    EXPECT_FALSE(c->tasks_running());
}

TEST_F(Collector, APoisonedMapAnswersEmptyAndIgnoresWrites) {
    c->register_connection("conv", "t");
    // A tracker update that throws poisons the collector's connection map. Afterwards
    // registration, record calls and lookups do nothing or answer empty, the count reads 0, and
    // update_tracker returns false. clear_all_connections still resets the aggregate.
    EXPECT_THROW(
        c->update_tracker("conv", [](ConnectionTracker&) { throw std::runtime_error("boom"); }),
        std::runtime_error);

    c->register_connection("new", "t");
    c->record_message_sent("conv", 1, std::nullopt);
    c->record_error("conv", "x");
    c->unregister_connection("conv");
    EXPECT_EQ(c->connection_count(), 0u);
    EXPECT_FALSE(c->get_connection_metrics("conv"));
    EXPECT_FALSE(c->get_connection_metrics("new"));
    EXPECT_FALSE(c->get_connection_metrics_by_tube("t"));
    EXPECT_FALSE(c->update_tracker("conv", [](ConnectionTracker&) {}));

    clock->advance(Duration::from_secs(1));
    c->clear_all_connections();
    EXPECT_EQ(c->get_aggregated().timestamp, clock->wall_now()) << "the aggregate still resets";
}

TEST(GlobalCollector, IsBuiltOnceAndShared) {
    // METRICS_COLLECTOR() refers to the same collector that metrics_collector_shared() holds.
    EXPECT_EQ(&METRICS_COLLECTOR(), metrics_collector_shared().get());
    EXPECT_EQ(&METRICS_COLLECTOR(), &METRICS_COLLECTOR());
}

TEST(QualityName, AllFour) {
    EXPECT_EQ(quality_name(ConnectionQuality::Excellent), "Excellent");
    EXPECT_EQ(quality_name(ConnectionQuality::Good), "Good");
    EXPECT_EQ(quality_name(ConnectionQuality::Fair), "Fair");
    EXPECT_EQ(quality_name(ConnectionQuality::Poor), "Poor");
}

// ---------------------------------------------------------------------------------------------
// Log lines (in a child process: a logger is installed once per process)

// Only the metrics records: the verbose switch logs a line of its own.
std::vector<std::string> take_metrics_lines(LogCapture& capture) {
    // Takes the pending lines under the metrics target prefix and formats each as 'target |
    // message', so every call also discards what came before.
    return capture.take_formatted(
        {"velmora_qor_webrtc::metrics::"},
        [](const LogCapture::Line& line) { return line.target + " | " + line.message; });
}

void check_log_lines() {
    LogCapture& capture = LogCapture::get();
    // Prefixes for collector and handle lines in the same 'target | ' form that take_metrics_lines
    // produces.
    const std::string t = std::string(kCollectorTarget) + " | ";
    const std::string h = std::string(kHandleTarget) + " | ";
    auto clock = std::make_shared<ManualClock>();
    auto c = MetricsCollector::create(clock);
    // Built before the cases, so its construction and the first passes of its tasks log in none
    // of them; verbose, so that the aggregation's first pass says it ran.
    set_verbose_logging(true);
    test_support::install_registry_holding_every_tube();
    METRICS_COLLECTOR();
    // Waits for the global collector's first idle heartbeat and first clean-up to be logged, so
    // the first case's take discards them.
    EXPECT_TRUE(capture.wait_for(kCollectorTarget,
                                 "Metrics Heartbeat - System now IDLE (Connections: 0, Tubes: 0) - "
                                 "heartbeat logging paused until activity resumes"));
    EXPECT_TRUE(capture.wait_for(kCollectorTarget, "Metrics cleanup completed"));
    set_verbose_logging(false);

    struct Case {
        const char* name;
        std::function<void()> op;
        std::vector<std::string> lines;
    };
    // With verbose off, a send logs only above 1024 bytes or when the count reaches 100, showing
    // the running msg_count, and a receive does not log. ICE completion logs the timestamp until a
    // start is known, then the duration, 1250 - 1000.25 = 249.75, shown as 249.8. The handle case
    // uses the global collector: construction and destruction each log a collector line, then a
    // handle line.
    const std::vector<Case> cases = {
        {"register",
         [&] { c->register_connection("cv", "tb"); },
         {t + "Registered connection for metrics tracking (conversation_id: cv, tube_id: tb)"}},
        {"small sent message, verbose off", [&] { c->record_message_sent("cv", 1024, {}); }, {}},
        {"large sent message",
         [&] { c->record_message_sent("cv", 1025, {}); },
         {t + "Message sent activity (conversation_id: cv, bytes: 1025, msg_count: 2)"}},
        {"every 100th sent message",
         [&] {
             // Messages 3 to 100, so only the last, the 100th, logs.
             for (int i = 0; i < 98; ++i) {
                 c->record_message_sent("cv", 1, {});
             }
         },
         {t + "Message sent activity (conversation_id: cv, bytes: 1, msg_count: 100)"}},
        {"received, verbose off", [&] { c->record_message_received("cv", 9, {}); }, {}},
        {"verbose sent and received",
         [&] {
             // With verbose on, every send and receive logs its own line whatever its size.
             set_verbose_logging(true);
             c->record_message_sent("cv", 5, {});
             c->record_message_received("cv", 6, {});
             set_verbose_logging(false);
         },
         {t + "Recorded message sent (conversation_id: cv, bytes: 5)",
          t + "Recorded message received (conversation_id: cv, bytes: 6)"}},
        {"error",
         [&] { c->record_error("cv", "webrtc_send_failed"); },
         {t + "Recorded error (conversation_id: cv, error_type: webrtc_send_failed)"}},
        {"ice completed without start",
         [&] { c->record_ice_gathering_completed("cv", 1500.0); },
         {t + "ICE gathering completed (conversation_id: cv, timestamp: 1500)"}},
        {"ice started",
         [&] { c->record_ice_gathering_started("cv", 1000.25); },
         {t + "ICE gathering started (conversation_id: cv, timestamp: 1000.25)"}},
        {"ice completed",
         [&] { c->record_ice_gathering_completed("cv", 1250.0); },
         {t + "ICE gathering completed (conversation_id: cv, duration: 249.8ms)"}},
        {"turn",
         [&] { c->record_turn_allocation("cv", 33.33, false); },
         {t + "TURN allocation recorded (conversation_id: cv, time: 33.3ms, success: false)"}},
        {"unknown id logs nothing",
         [&] {
             // Unknown ids return before anything is logged.
             c->record_error("zz", "x");
             c->unregister_connection("zz");
             c->record_turn_allocation("zz", 1, true);
         },
         {}},
        {"unregister",
         [&] { c->unregister_connection("cv"); },
         {t + "Unregistered connection from metrics tracking (conversation_id: cv)"}},
        {"clear all",
         [&] {
             c->register_connection("a", "t");
             c->register_connection("b", "t");
             // Discards the two registration lines so the case sees only the clearing: the number
             // removed, then the aggregate reset.
             take_metrics_lines(capture);
             c->clear_all_connections();
         },
         {t + "Cleared all 2 connections from metrics tracking", t + "Cleared aggregated metrics"}},
        {"a handle's lifetime, on the global collector",
         [&] { MetricsHandle handle("hc", "ht"); },
         {t + "Registered connection for metrics tracking (conversation_id: hc, tube_id: ht)",
          h + "Metrics auto-registered (conversation_id: hc, tube_id: ht)",
          t + "Unregistered connection from metrics tracking (conversation_id: hc)",
          h + "Metrics auto-unregistered via Drop (conversation_id: hc, tube_id: ht)"}},
        {"shutdown",
         [&] { c->shutdown(); },
         {t + "Shutting down metrics collector background tasks",
          t + "Metrics collector shutdown initiated - tasks will exit on next tick"}},
    };
    // Each case first discards pending metrics lines, then compares exactly what its operation
    // logged, in order.
    for (const auto& k : cases) {
        take_metrics_lines(capture);
        k.op();
        EXPECT_EQ(take_metrics_lines(capture), k.lines) << k.name;
    }
}

TEST(CollectorLog, Lines) {
    // The child process confines the logger and the global collector's background tasks.
    test_support::in_child_process([] { check_log_lines(); });
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics
