/*
 * Pins down the collector's JSON export: the number and timestamp formatters, the writer's
 * indentation and escaping, and whole snapshots compared byte for byte or parsed back. The
 * Snapshot fixture sets a manual clock's wall time before creating the collector, so every
 * timestamp the collector records equals that instant unless a test advances the clock. Golden
 * strings fix key order, nesting and the secs/nanos form of durations. Parsed checks with
 * ordered_json confirm key order and that non-finite numbers become null wherever they appear.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/metrics/json_writer.hpp"

namespace velmora_qor_webrtc::metrics::snapshot_test {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;
using platform::async::WallTime;
using namespace std::chrono;

// Non-finite inputs, which the export writes as JSON null rather than as a number.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected texts show the rules: the shortest digits that read back to the same double, and a
// trailing .0 on integral values. Plain decimals cover magnitudes from 1e-5 up to below 1e16, with
// exponent form outside that range and no plus sign or padding. So 1e-5 prints as 0.00001 but 1e-6
// as 1e-6, and 1e15 prints in full but 1e16 as 1e16. Negative zero keeps its sign.
TEST(JsonNumber, ShortestRoundTripForms) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {12.5, "12.5"},
        {-3.25, "-3.25"},
        {0.1, "0.1"},
        {0.07, "0.07"},
        {100000.0, "100000.0"},
        {1e-7, "1e-7"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.25e-6, "1.25e-6"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {kInf, "null"},
        {-kInf, "null"},
        {kNaN, "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_number(value), text) << text;
        // Only finite values are read back, because the null written for infinity and NaN has no
        // numeric form. strtod must return exactly the original double, which shows the shortest
        // form loses nothing.
        if (std::isfinite(value)) {
            EXPECT_EQ(std::strtod(json_number(value).c_str(), nullptr), value)
                << "reads back: " << text;
        }
    }
}

// Builds a wall-clock instant at the given time of day on one fixed day, cast to WallTime's own
// resolution, so tests can state expected timestamps as literal text.
WallTime at(int hour, int minute, int second, nanoseconds fraction) {
    return time_point_cast<WallTime::duration>(sys_days{2026y / December / 14} + hours(hour) +
                                               minutes(minute) + seconds(second) + fraction);
}

// The fraction of a second is omitted when zero and otherwise printed with the smallest of 3, 6 or
// 9 digits that holds every nonzero digit. For example, 5 ms needs three digits as .005, while 1
// ns needs all nine.
TEST(JsonTime, FractionOnlyAsNeeded) {
    const std::vector<std::pair<nanoseconds, const char*>> cases = {
        {nanoseconds(0), "2026-12-14T10:20:30Z"},
        {nanoseconds(123'000'000), "2026-12-14T10:20:30.123Z"},
        {nanoseconds(123'456'000), "2026-12-14T10:20:30.123456Z"},
        {nanoseconds(123'456'789), "2026-12-14T10:20:30.123456789Z"},
        {nanoseconds(5'000'000), "2026-12-14T10:20:30.005Z"},
        {nanoseconds(1), "2026-12-14T10:20:30.000000001Z"},
    };
    for (const auto& [fraction, text] : cases) {
        EXPECT_EQ(json_time(at(10, 20, 30, fraction)), text);
    }
}

// The writer indents two spaces per level and puts one element per line with commas between them.
// Each key's colon is followed by a space, and empty objects or arrays close on the same line as
// {} and []. Array elements take no key, and the chained calls show each writer method returns
// something the next call can be made on.
TEST(JsonWriterLayout, NestingEmptiesAndEscapes) {
    JsonWriter w;
    w.begin_object();
    w.key("empty_object").begin_object().end_object();
    w.key("empty_array").begin_array().end_array();
    w.key("list").begin_array();
    w.number(1.5).null().begin_object().key("k").boolean(true).end_object();
    w.begin_array().end_array();
    w.end_array();
    // Quote, backslash, newline and tab take two-character escapes, and other control bytes below
    // 0x20 become six-character u00XX escapes in lowercase hex. 0x7f and the non-ASCII bytes pass
    // through unchanged. The literal backslash followed by n is escaped as a backslash pair, not
    // read as a newline.
    w.key("text").string("q\"b\\n\n\t\x01\x1f\x7f é");
    // A duration is written as an object holding whole seconds and the remaining nanoseconds, here
    // 3 and 500.
    w.key("duration").duration(3, 500);
    w.end_object();
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"empty_object\": {},\n"
              "  \"empty_array\": [],\n"
              "  \"list\": [\n"
              "    1.5,\n"
              "    null,\n"
              "    {\n"
              "      \"k\": true\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"text\": \"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f é\",\n"
              "  \"duration\": {\n"
              "    \"secs\": 3,\n"
              "    \"nanos\": 500\n"
              "  }\n"
              "}");
    // An object that never gets a key stays on one line with no newline inside.
    JsonWriter empty;
    empty.begin_object().end_object();
    EXPECT_EQ(empty.text(), "{}");
}

class Snapshot : public ::testing::Test {
  protected:
    // The wall time is set inside the initializer so it is already in place when the collector
    // member below is created from this clock, since members initialize in declaration order.
    std::shared_ptr<ManualClock> clock = [] {
        auto c = std::make_shared<ManualClock>();
        c->set_wall(at(10, 20, 30, nanoseconds(123'000'000)));
        return c;
    }();
    std::shared_ptr<MetricsCollector> c = MetricsCollector::create(clock);
};

// The aggregated block of a collector that has stored no aggregate: every count is zero, durations
// are zero seconds and zero nanos, and ratios are 0.0. Its timestamp is the fixture's starting
// instant, which stays put even after the clock moves on, as the later golden shows.
const char* const kAggregatedZero =
    "  \"aggregated\": {\n"
    "    \"timestamp\": \"2026-12-14T10:20:30.123Z\",\n"
    "    \"active_connections\": 0,\n"
    "    \"active_tubes\": 0,\n"
    "    \"avg_system_rtt\": {\n"
    "      \"secs\": 0,\n"
    "      \"nanos\": 0\n"
    "    },\n"
    "    \"avg_packet_loss\": 0.0,\n"
    "    \"avg_p95_latency\": {\n"
    "      \"secs\": 0,\n"
    "      \"nanos\": 0\n"
    "    },\n"
    "    \"avg_p99_latency\": {\n"
    "      \"secs\": 0,\n"
    "      \"nanos\": 0\n"
    "    },\n"
    "    \"total_message_throughput\": 0.0,\n"
    "    \"total_bandwidth\": 0.0,\n"
    "    \"excellent_connections\": 0,\n"
    "    \"good_connections\": 0,\n"
    "    \"fair_connections\": 0,\n"
    "    \"poor_connections\": 0,\n"
    "    \"total_alerts\": 0,\n"
    "    \"critical_alerts\": 0,\n"
    "    \"warning_alerts\": 0,\n"
    "    \"memory_usage_bytes\": 0,\n"
    "    \"cpu_utilization\": 0.0,\n"
    "    \"network_utilization\": 0.0\n"
    "  },\n";

// With nothing registered, connections prints as an empty object and alerts as an empty array, and
// the four top-level keys come in the order timestamp, connections, aggregated, alerts.
TEST_F(Snapshot, EmptyCollectorGolden) {
    auto json = c->export_snapshot_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, std::string("{\n"
                                 "  \"timestamp\": \"2026-12-14T10:20:30.123Z\",\n"
                                 "  \"connections\": {},\n") +
                         kAggregatedZero + "  \"alerts\": []\n}");
}

// A just-registered conversation prints every field: counts and rates are zero, values never
// measured are null rather than zero, the ICE state is new, and the quality is Poor.
TEST_F(Snapshot, FreshConversationGolden) {
    c->register_connection("conv-1", "tube-1");
    // Moving the clock away from registration time tells the two kinds of timestamp apart. The
    // top-level one is taken at export and reads 500 ms later, while established_at and
    // collected_at keep the registration instant.
    clock->advance(Duration::from_millis(500));  // the snapshot comes a little later
    const std::string expected = std::string(
                                     "{\n"
                                     "  \"timestamp\": \"2026-12-14T10:20:30.623Z\",\n"
                                     "  \"connections\": {\n"
                                     "    \"conv-1\": {\n"
                                     "      \"conversation_id\": \"conv-1\",\n"
                                     "      \"tube_id\": \"tube-1\",\n"
                                     "      \"established_at\": \"2026-12-14T10:20:30.123Z\",\n"
                                     "      \"messages_sent\": 0,\n"
                                     "      \"messages_received\": 0,\n"
                                     "      \"total_bytes_sent\": 0,\n"
                                     "      \"total_bytes_received\": 0,\n"
                                     "      \"avg_rtt\": {\n"
                                     "        \"secs\": 0,\n"
                                     "        \"nanos\": 0\n"
                                     "      },\n"
                                     "      \"p95_latency\": {\n"
                                     "        \"secs\": 0,\n"
                                     "        \"nanos\": 0\n"
                                     "      },\n"
                                     "      \"p99_latency\": {\n"
                                     "        \"secs\": 0,\n"
                                     "        \"nanos\": 0\n"
                                     "      },\n"
                                     "      \"current_message_latency\": null,\n"
                                     "      \"avg_throughput\": 0.0,\n"
                                     "      \"peak_throughput\": 0.0,\n"
                                     "      \"webrtc_metrics\": {\n"
                                     "        \"rtc_stats\": {\n"
                                     "          \"rtt_ms\": null,\n"
                                     "          \"jitter_ms\": 0.0,\n"
                                     "          \"packet_loss_rate\": 0.0,\n"
                                     "          \"current_bitrate\": 0.0,\n"
                                     "          \"available_bandwidth\": null,\n"
                                     "          \"target_bitrate\": null,\n"
                                     "          \"ice_connection_state\": \"new\",\n"
                                     "          \"dtls_ready\": false,\n"
                                     "          \"active_data_channels\": 0,\n"
                                     "          \"ice_stats\": {\n"
                                     "            \"total_candidates\": 0,\n"
                                     "            \"host_candidates\": 0,\n"
                                     "            \"srflx_candidates\": 0,\n"
                                     "            \"relay_candidates\": 0,\n"
                                     "            \"first_candidate_time_ms\": null,\n"
                                     "            \"gathering_complete_time_ms\": null,\n"
                                     "            \"stun_response_times\": [],\n"
                                     "            \"turn_allocation_success_rate\": 0.0,\n"
                                     "            \"turn_allocation_time_ms\": null,\n"
                                     "            \"selected_candidate_pair\": null\n"
                                     "          }\n"
                                     "        },\n"
                                     "        \"sctp_stats\": {\n"
                                     "          \"cwnd\": 0,\n"
                                     "          \"rwnd\": 0,\n"
                                     "          \"fast_retransmits\": 0,\n"
                                     "          \"timeout_retransmits\": 0,\n"
                                     "          \"message_queue_depth\": 0,\n"
                                     "          \"buffer_utilization\": 0.0\n"
                                     "        },\n"
                                     "        \"connection_legs\": {\n"
                                     "          \"client_to_vrelay_latency_ms\": null,\n"
                                     "          \"vrelay_to_ostrel_latency_ms\": null,\n"
                                     "          \"end_to_end_latency_ms\": null,\n"
                                     "          \"stun_response_time_ms\": null,\n"
                                     "          \"turn_allocation_latency_ms\": null,\n"
                                     "          \"data_channel_establishment_ms\": null,\n"
                                     "          \"ice_connection_establishment_ms\": null\n"
                                     "        },\n"
                                     "        \"collected_at\": \"2026-12-14T10:20:30.123Z\"\n"
                                     "      },\n"
                                     "      \"connection_quality\": \"Poor\",\n"
                                     "      \"active_alert_count\": 0,\n"
                                     "      \"error_rate\": 0.0,\n"
                                     "      \"total_errors\": 0,\n"
                                     "      \"retry_count\": 0\n"
                                     "    }\n"
                                     "  },\n") +
                                 kAggregatedZero + "  \"alerts\": []\n}";
    EXPECT_EQ(c->export_snapshot_json().value(), expected);
}

// Fills a record through the collector's mutation paths and checks, by parsing, that each value
// lands under the expected key. Every NaN or infinity must become null, including inside arrays
// and in the stored aggregate.
TEST_F(Snapshot, FilledRecordAlertsAndNonFiniteNumbers) {
    c->register_connection("conv", "tube");
    // The 12.5 ms given here is what later appears as ice_stats.turn_allocation_time_ms.
    c->record_turn_allocation("conv", 12.5, true);
    // update_tracker runs the callback on the conversation's tracker, and the assertion requires
    // it to report success for a registered id.
    ASSERT_TRUE(c->update_tracker("conv", [](ConnectionTracker& t) {
        auto& rtc = t.metrics.webrtc_metrics.rtc_stats;
        rtc.rtt_ms = 250.0;
        rtc.packet_loss_rate = kNaN;
        rtc.jitter_ms = kInf;
        rtc.ice_stats.stun_response_times = {1.5, kNaN};
        // Fields are positional; the expected object below gives their order: local and remote
        // candidate types, current RTT, measurement count, an absent connection time, byte counts
        // and transport.
        rtc.ice_stats.selected_candidate_pair =
            SelectedCandidatePair{"relay", "host", 40.0, 3, std::nullopt, 10, 20, "UDP"};
        // One second plus 250 million nanoseconds, exported as secs 1 and nanos 250000000.
        t.metrics.avg_rtt = Duration(1, 250'000'000);
        t.metrics.current_message_latency = Duration::from_millis(7);
    }));
    c->alerts().raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "RTT increased", "conv",
                            "tube", {{"rtt_ms", "250"}});
    // An alert with no conversation, no tube and no details, exported with null ids and an empty
    // details object.
    c->alerts().raise_alert(AlertType::ResourceExhaustion, AlertSeverity::Info, "x", std::nullopt,
                            std::nullopt);
    // The stored aggregate is what the export then shows. Starting from empty_at keeps every other
    // field at zero, so only the two set here differ.
    AggregatedMetrics agg = AggregatedMetrics::empty_at(clock->wall_now());
    agg.active_connections = 1;
    agg.avg_packet_loss = kNaN;
    ASSERT_TRUE(c->store_aggregated(agg));

    const std::string text = c->export_snapshot_json().value();
    // ordered_json keeps keys in the order the text has them, so the key lists gathered below
    // check the writer's own ordering rather than an alphabetical one.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top;
    for (const auto& [k, v] : doc.items()) {
        top.push_back(k);
    }
    EXPECT_EQ(top, (std::vector<std::string>{"timestamp", "connections", "aggregated", "alerts"}));
    const auto& m = doc["connections"]["conv"];
    const auto& rtc = m["webrtc_metrics"]["rtc_stats"];
    EXPECT_EQ(rtc["rtt_ms"], 250.0);
    EXPECT_TRUE(rtc["packet_loss_rate"].is_null());
    EXPECT_TRUE(rtc["jitter_ms"].is_null());
    EXPECT_EQ(rtc["ice_stats"]["stun_response_times"],
              nlohmann::ordered_json::parse("[1.5, null]"));
    EXPECT_EQ(rtc["ice_stats"]["turn_allocation_time_ms"], 12.5);
    EXPECT_EQ(rtc["ice_stats"]["selected_candidate_pair"],
              nlohmann::ordered_json::parse(
                  R"({"local_candidate_type": "relay", "remote_candidate_type": "host",
                      "current_rtt_ms": 40.0, "total_rtt_measurements": 3,
                      "connection_time_ms": null, "bytes_sent": 10, "bytes_received": 20,
                      "transport_protocol": "UDP"})"));
    EXPECT_EQ(m["avg_rtt"], nlohmann::ordered_json::parse(R"({"secs": 1, "nanos": 250000000})"));
    EXPECT_EQ(m["current_message_latency"],
              nlohmann::ordered_json::parse(R"({"secs": 0, "nanos": 7000000})"));
    EXPECT_TRUE(doc["aggregated"]["avg_packet_loss"].is_null());
    EXPECT_EQ(doc["aggregated"]["active_connections"], 1);

    ASSERT_EQ(doc["alerts"].size(), 2u);
    // The loop branches on alert_type rather than on position, so it does not depend on which
    // alert is listed first.
    for (const auto& a : doc["alerts"]) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : a.items()) {
            keys.push_back(k);
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"id", "alert_type", "severity", "triggered_at",
                                            "last_updated", "conversation_id", "tube_id", "message",
                                            "details", "active", "occurrence_count"}));
        // Both alerts were raised before the clock moved, so each carries the fixture's starting
        // instant.
        EXPECT_EQ(a["triggered_at"], "2026-12-14T10:20:30.123Z");
        if (a["alert_type"] == "HighLatency") {
            EXPECT_EQ(a["severity"], "Warning");
            EXPECT_EQ(a["conversation_id"], "conv");
            EXPECT_EQ(a["details"], nlohmann::ordered_json::parse(R"({"rtt_ms": "250"})"));
            EXPECT_EQ(a["active"], true);
            EXPECT_EQ(a["occurrence_count"], 1);
        } else {
            EXPECT_EQ(a["alert_type"], "ResourceExhaustion");
            EXPECT_EQ(a["severity"], "Info");
            EXPECT_TRUE(a["conversation_id"].is_null());
            EXPECT_TRUE(a["tube_id"].is_null());
            EXPECT_EQ(a["details"], nlohmann::ordered_json::object());
        }
    }
    // The alert's details print as an object even in the text itself.
    EXPECT_NE(text.find("\"details\": {}"), std::string::npos);

    // The in-memory snapshot carries the same one connection, two alerts and stored aggregate as
    // the exported text.
    auto snap = c->get_metrics_snapshot();
    EXPECT_EQ(snap.connections.size(), 1u);
    EXPECT_EQ(snap.alerts.size(), 2u);
    EXPECT_EQ(snap.aggregated.active_connections, 1u);
}

// When an update_tracker callback throws, the exception reaches the caller. Afterwards the
// snapshot reports no connections at all, even though one was registered, while export still
// succeeds with connections as an empty object.
TEST_F(Snapshot, PoisonedMapGivesNoConnections) {
    c->register_connection("conv", "tube");
    EXPECT_THROW(
        c->update_tracker("conv", [](ConnectionTracker&) { throw std::runtime_error("boom"); }),
        std::runtime_error);
    auto snap = c->get_metrics_snapshot();
    EXPECT_TRUE(snap.connections.empty());
    EXPECT_NE(c->export_snapshot_json().value().find("\"connections\": {}"), std::string::npos);
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics::snapshot_test
