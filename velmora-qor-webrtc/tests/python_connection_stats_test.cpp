// A tube's connection statistics, reduced from its peer connection's report, and the leg-metrics
// export of the metrics store: the reduction over every kind of report entry, the exported text
// byte for byte, and the statistics of a real tube pair joined over loopback.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/connection_stats.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace velmora_qor_webrtc::python;
using namespace velmora_qor_webrtc::metrics;
using namespace std::chrono_literals;

// The pair's byte counts of 500 and 700 never appear in any expected result: the reduction adds
// only RTP bytes.
CandidatePairEntry pair_entry(bool nominated, std::optional<double> rtt_secs) {
    CandidatePairEntry e;
    e.nominated = nominated;
    e.current_round_trip_time = rtt_secs;
    e.bytes_sent = 500;
    e.bytes_received = 700;
    return e;
}

// fraction_lost becomes the loss rate directly; round_trip_time is in seconds, like the pair's.
RemoteInboundRtpEntry remote_inbound(double lost, std::optional<double> rtt_secs) {
    RemoteInboundRtpEntry e;
    e.fraction_lost = lost;
    e.round_trip_time = rtt_secs;
    return e;
}

// Ids E0, E1 and so on follow the given order, which the cases where the later entry wins rely on.
WebRtcStatsReport report_of(std::vector<StatsEntryValue> values) {
    WebRtcStatsReport r;
    for (auto& v : values) {
        r.entries.push_back({"E" + std::to_string(r.entries.size()), std::move(v)});
    }
    return r;
}

// Expected reduction of one report: rtt_ms absent when no entry supplies a round trip; loss and
// both byte counts are 0 by default.
struct ReductionCase {
    const char* name;
    WebRtcStatsReport report;
    std::optional<double> rtt_ms;
    double loss;
    uint64_t sent;
    uint64_t received;
};

TEST(ConnectionStatsReduction, EveryEntryKind) {
    // For example 0.0235 s becomes 23.5 ms; when two entries both give a value, the one further
    // down the report decides.
    const ReductionCase cases[] = {
        {"empty report", report_of({}), std::nullopt, 0.0, 0, 0},
        {"nominated pair, seconds to milliseconds", report_of({pair_entry(true, 0.0235)}), 23.5,
         0.0, 0, 0},
        {"pair not nominated", report_of({pair_entry(false, 0.0235)}), std::nullopt, 0.0, 0, 0},
        {"nominated pair not measured yet", report_of({pair_entry(true, std::nullopt)}),
         std::nullopt, 0.0, 0, 0},
        {"remote-inbound round trip in seconds too", report_of({remote_inbound(0.25, 0.0235)}),
         23.5, 0.25, 0, 0},
        {"remote-inbound without a round trip keeps the pair's",
         report_of({pair_entry(true, 0.010), remote_inbound(0.5, std::nullopt)}), 10.0, 0.5, 0, 0},
        {"the later round trip wins: remote-inbound last",
         report_of({pair_entry(true, 0.010), remote_inbound(0.0, 0.040)}), 40.0, 0.0, 0, 0},
        {"the later round trip wins: pair last",
         report_of({remote_inbound(0.1, 0.040), pair_entry(true, 0.010)}), 10.0, 0.1, 0, 0},
        {"the later loss wins",
         report_of({remote_inbound(0.1, std::nullopt), remote_inbound(0.3, std::nullopt)}),
         std::nullopt, 0.3, 0, 0},
        {"RTP bytes summed per direction",
         report_of({InboundRtpEntry{100}, OutboundRtpEntry{40}, InboundRtpEntry{23},
                    OutboundRtpEntry{2}}),
         std::nullopt, 0.0, 42, 123},
        {"data channels, transport and candidates carry no RTP bytes",
         report_of({DataChannelEntry{3, 300, 4, 400}, TransportEntry{1000, 2000},
                    LocalCandidateEntry{CandidateKind::Host},
                    RemoteCandidateEntry{CandidateKind::Relay}, OtherEntry{}}),
         std::nullopt, 0.0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionStats s = reduce_connection_stats(c.report);
        // Presence is compared first, so a value is compared only when both sides have one.
        ASSERT_EQ(s.rtt_ms.has_value(), c.rtt_ms.has_value());
        if (c.rtt_ms) {
            EXPECT_DOUBLE_EQ(*s.rtt_ms, *c.rtt_ms);
        }
        EXPECT_DOUBLE_EQ(s.packet_loss_rate, c.loss);
        EXPECT_EQ(s.bytes_sent, c.sent);
        EXPECT_EQ(s.bytes_received, c.received);
    }
}

// 2026-03-01T10:15:30.250 UTC.
platform::async::WallTime leg_time(int extra_ms = 0) {
    // Fixed instant plus 250 ms; extra_ms shifts it, and 750 ms lands exactly on a whole second.
    return platform::async::WallTime(std::chrono::seconds(1772360130)) + 250ms +
           std::chrono::milliseconds(extra_ms);
}

// Two connections: conv-b with only its registration, conv-a with every exported field set,
// including values JSON cannot hold.
MetricsSnapshot leg_snapshot() {
    MetricsSnapshot s = MetricsSnapshot::empty_at(leg_time());
    ConnectionMetrics bare = ConnectionMetrics::registered("conv-b", "tube-2", leg_time());
    ConnectionMetrics full = ConnectionMetrics::registered("conv-a", "tube-1", leg_time(750));
    auto& rtc = full.webrtc_metrics.rtc_stats;
    rtc.rtt_ms = 42.0;
    // NaN cannot be written as JSON; the golden text shows the key left out for conv-a.
    rtc.packet_loss_rate = std::numeric_limits<double>::quiet_NaN();
    rtc.current_bitrate = 1.0;
    rtc.ice_stats.total_candidates = 3;
    rtc.ice_stats.host_candidates = 2;
    rtc.ice_stats.relay_candidates = 1;
    rtc.ice_stats.turn_allocation_success_rate = 0.5;
    // 120.125 is exact in binary, so it prints unrounded.
    rtc.ice_stats.gathering_complete_time_ms = 120.125;
    auto& legs = full.webrtc_metrics.connection_legs;
    legs.client_to_vrelay_latency_ms = 11.0;
    // Infinity is left out as well: no end_to_end key appears in the output.
    legs.end_to_end_latency_ms = std::numeric_limits<double>::infinity();
    legs.stun_response_time_ms = 5.0;  // not exported
    // Inserted b before a, yet the export lists conv-a first: the keys come out sorted.
    s.connections.emplace("conv-b", bare);
    s.connections.emplace("conv-a", full);
    s.aggregated.timestamp = leg_time();
    s.aggregated.active_connections = 2;
    s.aggregated.active_tubes = 2;
    // 1 s plus 999.6 ms is 1999.6 ms, exported as the integer 1999, so the fraction is cut off,
    // not rounded.
    s.aggregated.avg_system_rtt = platform::async::Duration(1, 999'600'000);
    s.aggregated.avg_packet_loss = 0.125;
    // Infinite, so system gets no total_bandwidth_bps key, unlike the empty store where 0.0
    // appears.
    s.aggregated.total_bandwidth = std::numeric_limits<double>::infinity();
    return s;
}

TEST(ConnectionLegMetricsJson, GoldenText) {
    const auto text = connection_leg_metrics_json(leg_snapshot());
    ASSERT_TRUE(text) << text.error();
    // conv-a was established on a whole second and prints with no fraction, conv-b prints .250;
    // conv-b has no current_rtt_ms because no round trip was set, but it has packet_loss_rate 0.0.
    EXPECT_EQ(*text, R"({
  "connections": {
    "conv-a": {
      "client_to_vrelay_latency_ms": 11.0,
      "current_bitrate_bps": 1.0,
      "current_rtt_ms": 42.0,
      "established_at": "2026-03-01T10:15:31+00:00",
      "ice_candidates_host": 2,
      "ice_candidates_relay": 1,
      "ice_candidates_srflx": 0,
      "ice_candidates_total": 3,
      "ice_gathering_duration_ms": 120.125,
      "tube_id": "tube-1",
      "turn_allocation_success_rate": 0.5
    },
    "conv-b": {
      "current_bitrate_bps": 0.0,
      "established_at": "2026-03-01T10:15:30.250+00:00",
      "ice_candidates_host": 0,
      "ice_candidates_relay": 0,
      "ice_candidates_srflx": 0,
      "ice_candidates_total": 0,
      "packet_loss_rate": 0.0,
      "tube_id": "tube-2",
      "turn_allocation_success_rate": 0.0
    }
  },
  "system": {
    "active_connections": 2,
    "active_tubes": 2,
    "avg_packet_loss": 0.125,
    "avg_system_rtt_ms": 1999,
    "timestamp": "2026-03-01T10:15:30.250+00:00"
  }
})");
}

// With no connections, connections is an empty object and every system field is present at its
// zero value.
TEST(ConnectionLegMetricsJson, EmptyStore) {
    MetricsSnapshot s = MetricsSnapshot::empty_at(leg_time());
    // Aggregates are replaced by their empty form at the same instant, which includes
    // total_bandwidth_bps as 0.0.
    s.aggregated = AggregatedMetrics::empty_at(leg_time());
    const auto text = connection_leg_metrics_json(s);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "connections": {},
  "system": {
    "active_connections": 0,
    "active_tubes": 0,
    "avg_packet_loss": 0.0,
    "avg_system_rtt_ms": 0,
    "timestamp": "2026-03-01T10:15:30.250+00:00",
    "total_bandwidth_bps": 0.0
  }
})");
}

// The store takes ids as bytes from its C++ callers; the document must still be UTF-8.
TEST(ConnectionLegMetricsJson, TextThatIsNotUtf8FailsTheExport) {
    // Six bytes: "conv-" then 0xff at index 5, a byte no UTF-8 sequence can start with.
    const std::string bad = std::string("conv-\xff", 6);
    // The bad bytes go once into the map key and once into the tube_id value; both must fail the
    // export.
    for (bool in_key : {true, false}) {
        SCOPED_TRACE(in_key ? "conversation id" : "tube id");
        MetricsSnapshot s = MetricsSnapshot::empty_at(leg_time());
        s.connections.emplace(
            in_key ? bad : "conv",
            ConnectionMetrics::registered("conv", in_key ? "tube" : bad, leg_time()));
        const auto text = connection_leg_metrics_json(s);
        ASSERT_FALSE(text);
        // Same message in both positions: the index counts from the start of the offending string,
        // not of the document.
        EXPECT_EQ(text.error(),
                  "JSON serialization failed: invalid utf-8 sequence of 1 bytes from index 5");
    }
}

TEST(TubeConnectionStats, UnknownTube) {
    // An id that was never registered yields an error, not empty statistics.
    auto stats = test_support::run_on_process_runtime(tube_connection_stats("no-such-tube"));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), "Tube not found: no-such-tube");
}

// A tube pair carries data channels only: no RTP bytes, no loss, and once the pair is
// nominated the round trip it measured over loopback, in milliseconds.
TEST(TubeConnectionStats, RealTubePair) {
    // Port 9 is only the forwarding target; no data is sent, so the statistics come from the
    // connection itself.
    auto opened = test_support::TubePair::open({.target_port = 9, .name = "conn-stats"});
    ASSERT_TRUE(opened) << opened.error();
    auto& pair = **opened;
    ASSERT_TRUE(pair.wait_ready());
    for (const auto* end : {&pair.server(), &pair.client()}) {
        std::optional<ConnectionStats> last;
        // Polls for up to 10 s, because the round trip appears only once a pair has been nominated
        // and measured.
        const bool measured = test_support::wait_until(
            [&] {
                auto s = test_support::run_on_process_runtime(tube_connection_stats(end->tube_id));
                if (!s) {
                    // Returning true stops the polling on an error; the failure is already
                    // recorded and the assertions below stop the test.
                    ADD_FAILURE() << s.error();
                    return true;
                }
                last = *s;
                // Each poll keeps its result in last, so the checks below use the last report
                // taken.
                return last->rtt_ms.has_value();
            },
            10s);
        ASSERT_TRUE(measured);
        ASSERT_TRUE(last);
        EXPECT_GE(*last->rtt_ms, 0.0);
        EXPECT_LT(*last->rtt_ms, 1000.0) << "a loopback round trip, in milliseconds";
        EXPECT_EQ(last->packet_loss_rate, 0.0);
        // Both byte counts are 0 because data channels carry no RTP bytes, matching the reduction
        // cases above.
        EXPECT_EQ(last->bytes_sent, 0u);
        EXPECT_EQ(last->bytes_received, 0u);
    }
    // Once the server end is closed and gone, its id must stop resolving.
    ASSERT_TRUE(pair.close(pair.server()));
    ASSERT_TRUE(pair.wait_gone());
    // Asking after the close gives the same not-found error as an id that never existed.
    auto after = test_support::run_on_process_runtime(tube_connection_stats(pair.server().tube_id));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Tube not found: " + pair.server().tube_id);
}

}  // namespace
