/*
 * Exercises how MetricsCollector folds a WebRTC statistics report into one conversation's record.
 * A report must first pass a 500 ms gate, measured from the last admitted update. After that,
 * cumulative data-channel counts are added as differences per entry id. Round-trip times become
 * milliseconds that feed the average and the quality rule, while the selected pair, candidate
 * counts and bitrate are rebuilt, and alerts are checked at most every 30 seconds. The fixture
 * registers "conv" on a manual clock, and its admitted helper steps the clock past the gate before
 * each update. The last tests cover report_from_rtc, which turns the stack's own report into
 * entries, and the exact log lines that one update writes.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/rtc/stats.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"

namespace velmora_qor_webrtc::metrics::stats_update_test {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;

// A NaN in the quality table checks each input on its own: NaN RTT gives Poor, NaN loss still
// allows Excellent, and NaN jitter drops the result to Fair.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

WebRtcStatsReport report(std::vector<StatsEntry> entries) {
    return WebRtcStatsReport{std::move(entries)};
}

// The four counts are cumulative, as the stack reports them. The received pair defaults to zero,
// so most calls describe sending only.
StatsEntry channel(const std::string& id, uint64_t msgs_sent, uint64_t bytes_sent,
                   uint64_t msgs_received = 0, uint64_t bytes_received = 0) {
    return {id, DataChannelEntry{msgs_sent, bytes_sent, msgs_received, bytes_received}};
}

// The entry id is fixed at "CP1", with 7 measurements, 1000 bytes sent and 2000 received, so the
// selected-pair test can check that these values are copied unchanged. The candidate ids default
// to texts that name no candidate type.
StatsEntry nominated_pair(std::optional<double> rtt_secs, std::string local_id = "L1",
                          std::string remote_id = "R1") {
    CandidatePairEntry p;
    p.nominated = true;
    p.local_candidate_id = std::move(local_id);
    p.remote_candidate_id = std::move(remote_id);
    p.current_round_trip_time = rtt_secs;
    p.round_trip_time_measurements = 7;
    p.bytes_sent = 1000;
    p.bytes_received = 2000;
    return {"CP1", p};
}

// Each test starts with "conv" registered on a manual clock at its start instant, so nothing moves
// in time unless a test advances it.
class StatsUpdate : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MetricsCollector> c = MetricsCollector::create(clock);

    // Registration counts as the last update for the 500 ms gate, so a report less than 500 ms
    // after it is dropped.
    void SetUp() override { c->register_connection("conv", "tube"); }

    // Past the 500 ms gate, then the update.
    ConnectionMetrics admitted(const WebRtcStatsReport& r,
                               Duration after = Duration::from_secs(1)) {
        // The default of one second clears the gate. A shorter wait can be passed to check that a
        // report is dropped.
        clock->advance(after);
        c->update_webrtc_stats("conv", r);
        return c->get_connection_metrics("conv").value();
    }
};

// Trace of the steps: 100 ms is dropped (0 bytes); 600 ms is admitted (100 bytes). The next 100 ms
// and then 399 ms (499 ms after the admitted report) are both dropped. At exactly 500 ms the
// report is admitted, but it repeats the same cumulative 100, so the difference is zero.
TEST_F(StatsUpdate, ReportsWithin500MsOfTheLastAdmittedOneAreDropped) {
    const auto r = report({channel("D1", 1, 100)});
    struct Step {
        int after_ms;
        uint64_t total_bytes_sent;
    };
    // Registration counts as the last update; each step is measured from the previous step.
    const std::vector<Step> steps = {
        {100, 0},    // 100 ms after registration
        {500, 100},  // 600 ms: admitted
        {100, 100},  // dropped, counters included
        {399, 100},  // 499 ms after the admitted one: dropped
        {1, 100},    // exactly 500 ms: admitted, but nothing new in the report
    };
    for (const auto& s : steps) {
        clock->advance(Duration::from_millis(s.after_ms));
        c->update_webrtc_stats("conv", r);
        EXPECT_EQ(c->get_connection_metrics("conv")->total_bytes_sent, s.total_bytes_sent)
            << s.after_ms;
    }
    // A dropped report changes nothing at all: the new counts 2/300 are ignored and collected_at
    // keeps the time of the last admitted report.
    const auto before = c->get_connection_metrics("conv")->webrtc_metrics.collected_at;
    clock->advance(Duration::from_millis(100));
    c->update_webrtc_stats("conv", report({channel("D1", 2, 300)}));
    EXPECT_EQ(c->get_connection_metrics("conv")->webrtc_metrics.collected_at, before);
    c->update_webrtc_stats("other", r);  // unregistered: nothing, no crash
}

// Each entry id keeps the last counts it reported, and only the growth since then is added to the
// totals.
TEST_F(StatsUpdate, CumulativeCountsAreFoldedInAsDifferences) {
    // The same entry seen by three admitted updates adds its counts once.
    auto m = admitted(report({channel("D1", 10, 5000, 4, 800)}));
    m = admitted(report({channel("D1", 10, 5000, 4, 800)}));
    m = admitted(report({channel("D1", 10, 5000, 4, 800)}));
    EXPECT_EQ(m.messages_sent, 10u);
    EXPECT_EQ(m.total_bytes_sent, 5000u);
    EXPECT_EQ(m.messages_received, 4u);
    EXPECT_EQ(m.total_bytes_received, 800u);

    // Growth, a second channel, and a channel whose counts restart behind the same id.
    m = admitted(report({channel("D1", 12, 5600, 4, 800), channel("D2", 1, 10)}));
    EXPECT_EQ(m.messages_sent, 13u);
    EXPECT_EQ(m.total_bytes_sent, 5610u);
    // D1 fell from 5600 to 50, so all 50 bytes and its 1 message are taken as new. Bytes:
    // 5610+50=5660. Messages later read 13+1=14.
    m = admitted(report({channel("D1", 1, 50), channel("D2", 1, 10)}));
    EXPECT_EQ(m.total_bytes_sent, 5660u) << "a count that went back is new traffic";
    // A channel that left the report takes nothing away.
    m = admitted(report({}));
    EXPECT_EQ(m.total_bytes_sent, 5660u);
    EXPECT_EQ(m.messages_sent, 14u);
}

// Transport entries are seen by the collector but do not add to the byte totals; only data-channel
// counts do.
TEST_F(StatsUpdate, TransportBytesAreNotAddedToTheTotals) {
    auto m = admitted(report({channel("D1", 2, 300, 1, 40), {"T01", TransportEntry{9000, 7000}}}));
    EXPECT_EQ(m.total_bytes_sent, 300u);
    EXPECT_EQ(m.total_bytes_received, 40u);
    EXPECT_EQ(m.messages_sent, 2u);
    m = admitted(report({{"T01", TransportEntry{12000, 8000}}}));
    EXPECT_EQ(m.total_bytes_sent, 300u);
}

// Counts recorded by the channel and counts in the report describe the same messages. The totals
// follow whichever view has seen more, not their sum: 3 and 3 stay 3, and the report's fourth
// message raises the total to 4.
TEST_F(StatsUpdate, ChannelCountsAndReportCountsOfTheSameMessagesAreNotAddedTwice) {
    // The channel counted three messages itself; the report counts the same three and a fourth.
    for (int i = 0; i < 3; ++i) {
        c->record_message_sent("conv", 100, std::nullopt);
    }
    auto m = admitted(report({channel("D1", 3, 300)}));
    EXPECT_EQ(m.messages_sent, 3u);
    EXPECT_EQ(m.total_bytes_sent, 300u);
    m = admitted(report({channel("D1", 4, 400)}));
    EXPECT_EQ(m.messages_sent, 4u);
    EXPECT_EQ(m.total_bytes_sent, 400u);
    // Received messages the channel counted before the stack's next report.
    c->record_message_received("conv", 70, std::nullopt);
    m = admitted(report({channel("D1", 4, 400)}));
    EXPECT_EQ(m.messages_received, 1u);
    EXPECT_EQ(m.total_bytes_received, 70u);
    m = admitted(report({channel("D1", 4, 400, 1, 70)}));
    EXPECT_EQ(m.total_bytes_received, 70u);
}

// A candidate pair's RTT counts only if the pair is nominated. A remote-inbound stream's
// round_trip_time also counts. avg_rtt is the millisecond value truncated to a whole number, or
// zero if no RTT exists.
TEST_F(StatsUpdate, RoundTripTimesBecomeMilliseconds) {
    struct Case {
        const char* name;
        WebRtcStatsReport r;
        std::optional<double> rtt_ms;
    };
    RemoteInboundRtpEntry remote;
    remote.fraction_lost = 0.02;
    remote.round_trip_time = 0.125;
    CandidatePairEntry unnominated;
    unnominated.current_round_trip_time = 9.0;
    const std::vector<Case> cases = {
        {"nominated pair", report({nominated_pair(0.04)}), 40.0},
        {"pair not nominated", report({{"CP9", unnominated}}), std::nullopt},
        {"nominated pair without a measurement", report({nominated_pair(std::nullopt)}),
         std::nullopt},
        {"remote-inbound stream", report({{"RI", remote}}), 125.0},
        {"nothing", report({channel("D1", 0, 0)}), std::nullopt},
    };
    int n = 0;
    for (const auto& k : cases) {
        // Each case gets its own conversation so that no earlier RTT sample reaches this case's
        // average.
        const std::string id = "rtt" + std::to_string(n++);
        c->register_connection(id, "t");
        clock->advance(Duration::from_secs(1));
        c->update_webrtc_stats(id, k.r);
        auto m = c->get_connection_metrics(id).value();
        EXPECT_EQ(m.webrtc_metrics.rtc_stats.rtt_ms, k.rtt_ms) << k.name;
        EXPECT_EQ(m.avg_rtt, Duration::from_millis(k.rtt_ms ? uint64_t(*k.rtt_ms) : 0)) << k.name;
    }
}

// When the report gives no candidate types, each leg's type is read from the candidate id text,
// and plain ids count as host. When the report gives types, they win, but a remote prflx is shown
// as "host". The relay-side latency is the TURN allocation time (33.5) only when the local
// candidate is a relay.
TEST_F(StatsUpdate, SelectedPairAndLegs) {
    c->record_turn_allocation("conv", 33.5, true);
    struct Case {
        const char* name;
        StatsEntry pair;
        const char* local;
        const char* remote;
        std::optional<double> vrelay;
    };
    auto typed = [](CandidateKind local, CandidateKind remote) {
        auto e = nominated_pair(0.04, "L1", "R1");
        auto& p = std::get<CandidatePairEntry>(e.value);
        p.local_type = local;
        p.remote_type = remote;
        return e;
    };
    const std::vector<Case> cases = {
        {"identifier texts: relay", nominated_pair(0.04, "cand-relay-1", "cand-srflx-2"), "relay",
         "srflx", 33.5},
        {"identifier texts: host", nominated_pair(0.04, "L1", "R1"), "host", "host", std::nullopt},
        {"report's types win", typed(CandidateKind::Relay, CandidateKind::Prflx), "relay", "host",
         33.5},
        {"srflx local", typed(CandidateKind::Srflx, CandidateKind::Host), "srflx", "host",
         std::nullopt},
    };
    for (const auto& k : cases) {
        // The record is registered again and given its TURN allocation again before each case, so
        // every case starts with the allocation time in place.
        c->register_connection("conv", "tube");
        c->record_turn_allocation("conv", 33.5, true);
        auto m = admitted(report({k.pair}));
        const auto& sel = m.webrtc_metrics.rtc_stats.ice_stats.selected_candidate_pair;
        ASSERT_TRUE(sel) << k.name;
        EXPECT_EQ(sel->local_candidate_type, k.local) << k.name;
        EXPECT_EQ(sel->remote_candidate_type, k.remote) << k.name;
        // 0.04 s from nominated_pair, shown in milliseconds. The same 40 ms becomes the end-to-end
        // latency of the legs.
        EXPECT_EQ(sel->current_rtt_ms, 40.0) << k.name;
        EXPECT_EQ(sel->total_rtt_measurements, 7u) << k.name;
        EXPECT_EQ(sel->bytes_sent, 1000u) << k.name;
        EXPECT_EQ(sel->bytes_received, 2000u) << k.name;
        EXPECT_EQ(sel->transport_protocol, "UDP") << k.name;
        EXPECT_FALSE(sel->connection_time_ms) << k.name;
        const auto& legs = m.webrtc_metrics.connection_legs;
        EXPECT_EQ(legs.end_to_end_latency_ms, 40.0) << k.name;
        EXPECT_EQ(legs.vrelay_to_ostrel_latency_ms, k.vrelay) << k.name;
        EXPECT_EQ(legs.turn_allocation_latency_ms, 33.5) << k.name;
    }
}

// Only local candidates are counted: five in total, where prflx counts toward the total but toward
// no type. The remote and other entries are not counted. The ICE times recorded before the update
// survive it, and establishment time is 1250 - 1000 = 250 ms.
TEST_F(StatsUpdate, CandidatesAreCountedAndRecordedIceValuesSurvive) {
    c->record_ice_gathering_started("conv", 1000.0);
    c->record_ice_gathering_completed("conv", 1250.0);
    c->record_turn_allocation("conv", 20.0, true);
    auto r = report({{"L1", LocalCandidateEntry{CandidateKind::Host}},
                     {"L2", LocalCandidateEntry{CandidateKind::Host}},
                     {"L3", LocalCandidateEntry{CandidateKind::Srflx}},
                     {"L4", LocalCandidateEntry{CandidateKind::Relay}},
                     {"L5", LocalCandidateEntry{CandidateKind::Prflx}},
                     {"R1", RemoteCandidateEntry{CandidateKind::Relay}},
                     {"X", OtherEntry{}}});
    for (int i = 0; i < 2; ++i) {
        auto m = admitted(r);
        const auto& ice = m.webrtc_metrics.rtc_stats.ice_stats;
        EXPECT_EQ(ice.total_candidates, 5u) << "rebuilt, not added to, at each update";
        EXPECT_EQ(ice.host_candidates, 2u);
        EXPECT_EQ(ice.srflx_candidates, 1u);
        EXPECT_EQ(ice.relay_candidates, 1u);
        EXPECT_EQ(ice.first_candidate_time_ms, 1000.0);
        EXPECT_EQ(ice.gathering_complete_time_ms, 1250.0);
        EXPECT_EQ(ice.turn_allocation_time_ms, 20.0);
        EXPECT_EQ(ice.turn_allocation_success_rate, 1.0);
        EXPECT_EQ(m.webrtc_metrics.connection_legs.ice_connection_establishment_ms, 250.0);
        EXPECT_EQ(m.webrtc_metrics.rtc_stats.ice_connection_state, "new");
    }
}

// Bitrate is bytes moved times 8 over the wait. Step 2: (150000-100000)·8/2 s = 200000. Step 3:
// only outbound moved, 1000·8/0.5 s = 16000. Step 4: inbound moved 1000 bytes in 1 s, giving 8000,
// and outbound's 998000 bytes are ignored. Step 5: nothing moved, so 0.
TEST_F(StatsUpdate, BitrateIsTheByteDifferenceOverTheTimeBetweenReports) {
    auto stream = [](uint64_t in, uint64_t out) {
        return report({{"IN", InboundRtpEntry{in}}, {"OUT", OutboundRtpEntry{out}}});
    };
    struct Step {
        Duration after;
        WebRtcStatsReport r;
        double bitrate;
    };
    const std::vector<Step> steps = {
        {Duration::from_secs(1), stream(100000, 0), 0.0},  // first sight: no rate yet
        {Duration::from_secs(2), stream(150000, 0), 200000.0},
        {Duration::from_millis(500), stream(150000, 1000), 16000.0},  // only outbound moved
        {Duration::from_secs(1), stream(151000, 999000), 8000.0},     // inbound moved: it wins
        {Duration::from_secs(1), stream(151000, 999000), 0.0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        auto m = admitted(steps[i].r, steps[i].after);
        EXPECT_DOUBLE_EQ(m.webrtc_metrics.rtc_stats.current_bitrate, steps[i].bitrate) << i;
    }
}

// Bounds are inclusive. Excellent needs RTT ≤ 50, jitter ≤ 10 and loss ≤ 0.05. Good needs RTT ≤
// 100 and jitter ≤ 20. Fair needs RTT ≤ 200, whatever the jitter. Loss above 0.05, RTT above 200,
// or no RTT gives Poor.
TEST(ConnectionQualityRule, Table) {
    struct Case {
        std::optional<double> rtt;
        double jitter, loss;
        ConnectionQuality quality;
    };
    using Q = ConnectionQuality;
    const std::vector<Case> cases = {
        {50.0, 10.0, 0.05, Q::Excellent},  {50.0, 10.0, 0.051, Q::Poor},
        {1.0, 0.0, 0.9, Q::Poor},          {50.1, 10.0, 0.0, Q::Good},
        {50.0, 10.1, 0.0, Q::Good},        {100.0, 20.0, 0.0, Q::Good},
        {100.0, 20.1, 0.0, Q::Fair},       {150.0, 0.0, 0.0, Q::Fair},
        {200.0, 99.0, 0.0, Q::Fair},       {200.5, 0.0, 0.0, Q::Poor},
        {std::nullopt, 0.0, 0.0, Q::Poor}, {kNaN, 0.0, 0.0, Q::Poor},
        {10.0, 0.0, kNaN, Q::Excellent},   {10.0, kNaN, 0.0, Q::Fair},
    };
    for (const auto& k : cases) {
        RtcStats s;
        s.rtt_ms = k.rtt;
        s.jitter_ms = k.jitter;
        s.packet_loss_rate = k.loss;
        EXPECT_EQ(connection_quality(s), k.quality)
            << (k.rtt ? *k.rtt : -1) << " " << k.jitter << " " << k.loss;
    }
}

// 0.03 s is 30 ms, so Excellent. Adding a stream with 20% loss makes the next update Poor.
TEST_F(StatsUpdate, QualityFollowsEachUpdate) {
    RemoteInboundRtpEntry lossy;
    lossy.fraction_lost = 0.2;
    EXPECT_EQ(admitted(report({nominated_pair(0.03)})).connection_quality,
              ConnectionQuality::Excellent);
    EXPECT_EQ(admitted(report({nominated_pair(0.03), {"RI", lossy}})).connection_quality,
              ConnectionQuality::Poor);
    // An empty report leaves no current RTT, so quality is Poor. avg_rtt is still 30 ms from the
    // two 30 ms samples kept in the window.
    auto m = admitted(report({}));
    EXPECT_EQ(m.connection_quality, ConnectionQuality::Poor) << "no round-trip time";
    EXPECT_EQ(m.avg_rtt, Duration::from_millis(30))
        << "the history still holds the samples: reading does not evict";
}

// The check needs more than 30 s since the last check. At exactly 30 s none runs. Five hundred ms
// later one runs and raises a single alert for the 300 ms RTT, but only once a report passes the
// gate.
TEST_F(StatsUpdate, AlertsAreCheckedAtMostEvery30Seconds) {
    auto slow = report({nominated_pair(0.3)});
    admitted(slow, Duration::from_secs(30));
    EXPECT_EQ(c->alerts().alert_counts().total, 0u) << "exactly 30 s is not enough";
    admitted(slow, Duration::from_millis(1));  // dropped by the 500 ms gate: no check either
    EXPECT_EQ(c->alerts().alert_counts().total, 0u);
    admitted(slow, Duration::from_secs(1));
    EXPECT_EQ(c->alerts().alert_counts().total, 1u);
    c->unregister_connection("conv");
    EXPECT_EQ(c->alerts().alert_counts().total, 0u) << "unregistering clears the alerts";
}

// Entries come out in a fixed order: candidate pairs, local candidates, remote candidates, data
// channels, then transport. A pair's leg types are looked up from the candidates it names. When
// the pair has no RTT of its own, the SCTP smoothed RTT takes its place.
TEST(StatsReportFromStack, KindsOrderAndRoundTripTime) {
    platform::rtc::StatsReport s;
    s.transport.id = "T01";
    s.transport.bytes_sent = 5;
    s.transport.selected_candidate_pair_id = "CP1";
    s.local_candidates.push_back({.id = "L1", .candidate_type = "relay"});
    s.local_candidates.push_back({.id = "L2", .candidate_type = "host"});
    s.remote_candidates.push_back({.id = "R1", .is_remote = true, .candidate_type = "srflx"});
    platform::rtc::IceCandidatePairStats pair;
    pair.id = "CP1";
    pair.local_candidate_id = "L1";
    pair.remote_candidate_id = "R1";
    pair.nominated = true;
    s.candidate_pairs.push_back(pair);
    s.data_channels.push_back({.id = "D1", .messages_sent = 2, .bytes_sent = 30});
    s.sctp_transport.smoothed_round_trip_time = 0.012;

    auto r = report_from_rtc(s);
    std::vector<std::string> ids;
    for (const auto& e : r.entries) {
        ids.push_back(e.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"CP1", "L1", "L2", "R1", "D1", "T01"}));
    const auto& p = std::get<CandidatePairEntry>(r.entries[0].value);
    EXPECT_EQ(p.local_type, CandidateKind::Relay);
    EXPECT_EQ(p.remote_type, CandidateKind::Srflx);
    EXPECT_EQ(p.current_round_trip_time, 0.012) << "SCTP's measurement over the selected pair";
    EXPECT_EQ(std::get<LocalCandidateEntry>(r.entries[1].value).type, CandidateKind::Relay);
    EXPECT_EQ(std::get<DataChannelEntry>(r.entries[4].value).bytes_sent, 30u);
    EXPECT_EQ(std::get<TransportEntry>(r.entries[5].value).bytes_sent, 5u);

    s.candidate_pairs[0].current_round_trip_time = 0.002;
    EXPECT_EQ(
        std::get<CandidatePairEntry>(report_from_rtc(s).entries[0].value).current_round_trip_time,
        0.002)
        << "the ICE layer's own measurement comes first";
    EXPECT_TRUE(report_from_rtc(platform::rtc::StatsReport{}).entries.empty());
}

// A fresh collector on its own clock, with the clock at 31 s so that this single update also runs
// the alert check.
void check_update_log_lines() {
    auto& capture = test_support::LogCapture::get();
    auto clock = std::make_shared<ManualClock>();
    auto c = MetricsCollector::create(clock);
    c->register_connection("cv", "tb");
    c->record_turn_allocation("cv", 12.0, true);
    clock->advance(Duration::from_secs(31));
    RemoteInboundRtpEntry lossy;
    lossy.fraction_lost = 0.25;
    capture.clear();
    // The candidate ids carry the type texts "relay" and "host". T01 moved no bytes and writes no
    // line; T02 moved 90 bytes and does.
    c->update_webrtc_stats("cv", report({nominated_pair(0.6, "relay-1", "host-2"),
                                         channel("D1", 2, 30, 1, 5),
                                         {"T01", TransportEntry{0, 0}},
                                         {"T02", TransportEntry{90, 0}},
                                         {"RI", lossy}}));
    std::vector<std::string> got;
    for (const auto& l : capture.take()) {
        // Only lines from the metrics targets are kept, prefixed with their level, so lines from
        // other code cannot disturb the comparison.
        if (l.target.starts_with("velmora_qor_webrtc::metrics::")) {
            got.push_back(std::string(platform::log::level_name(l.level)) + " " + l.message);
        }
    }
    const std::vector<std::string> expected = {
        "DEBUG Updated selected candidate pair stats (conversation_id: cv, local: relay, remote: "
        "host, rtt: 600.0ms)",
        "DEBUG Recording data channel sent activity (conversation_id: cv, messages_sent: 2, "
        "bytes_sent: 30)",
        "DEBUG Recording data channel received activity (conversation_id: cv, "
        "messages_received: 1, bytes_received: 5)",
        "DEBUG Recording transport-level data activity (conversation_id: cv, bytes_sent: 90, "
        "bytes_received: 0)",
        "DEBUG Added RTT to sliding window (conversation_id: cv, rtt_ms: 600)",
        "WARN RTT increased to 600.0ms (alert_type: High Latency, conversation_id: Some(\"cv\"))",
        "ERROR Packet loss at 25.0% (alert_type: Packet Loss, conversation_id: Some(\"cv\"))",
        "WARN Sustained high latency detected for conversation cv: 600.0ms (threshold: 500.0ms) - "
        "alerting only (no proactive restart)",
        "WARN High packet loss detected for conversation cv: 25.0% - alerting only (no proactive "
        "restart)",
    };
    EXPECT_EQ(got, expected);
}

TEST(StatsUpdateLog, Lines) {
    // The check runs in a child process, so the lines it captures come from that process alone.
    test_support::in_child_process([] { check_update_log_lines(); });
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics::stats_update_test
