/*
 * Copies the collector's state into a MetricsSnapshot and renders a snapshot as the export's JSON
 * document. get_metrics_snapshot starts from an empty snapshot stamped with the collector's wall
 * clock. It fills the connections and the aggregate through two separate read locks and then adds
 * the active alerts; a poisoned lock skips its callback, so that part keeps its empty default.
 * snapshot_json drives one JsonWriter from the top down. Each write_* helper emits exactly one
 * complete value, so its caller writes only the key before it, and keys come out in the order the
 * calls are made.
 */
#include "velmora-qor-webrtc/src/metrics/snapshot.hpp"

#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/metrics/json_writer.hpp"

namespace velmora_qor_webrtc::metrics {

using platform::async::Duration;
using platform::async::WallTime;

// Both stamps take the same `now`, so a snapshot whose aggregate cannot be read still carries one
// consistent time.
MetricsSnapshot MetricsSnapshot::empty_at(WallTime now) {
    MetricsSnapshot s;
    s.timestamp = now;
    s.aggregated = AggregatedMetrics::empty_at(now);
    return s;
}

MetricsSnapshot MetricsCollector::get_metrics_snapshot() const {
    MetricsSnapshot s = MetricsSnapshot::empty_at(clock_->wall_now());
    // Connections and aggregate are read under two separate locks, so the aggregate may come from
    // a pass over a different set of connections than the ones copied here. If connections_ is
    // poisoned the lambda never runs and the snapshot has no connections.
    connections_.read([&](const TrackerMap& map) {
        for (const auto& [id, tracker] : map) {
            // Only each tracker's metrics record is copied, keyed by the map's id; the tracker's
            // histories and reported counts stay behind.
            s.connections.emplace(id, tracker->metrics);
        }
    });
    // Assigns the whole stored aggregate over the empty one; when poisoned, the empty_at(now)
    // aggregate remains.
    aggregated_.read([&](const AggregatedMetrics& a) { s.aggregated = a; });
    s.alerts = alerts_.get_active_alerts();
    return s;
}

tl::expected<std::string, std::string> MetricsCollector::export_snapshot_json() const {
    // snapshot_json returns a plain string, so this path only ever produces the value side of the
    // expected.
    return snapshot_json(get_metrics_snapshot());
}

namespace {

// Splits into whole seconds and the remainder in nanoseconds, e.g. 1.25 s gives secs 1 and nanos
// 250000000.
void write_duration(JsonWriter& w, Duration d) {
    w.duration(d.secs(), d.subsec_nanos());
}

void write_selected_pair(JsonWriter& w, const std::optional<SelectedCandidatePair>& pair) {
    // An absent pair still writes null, so the key the caller already wrote always gets a value.
    if (!pair) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("local_candidate_type").string(pair->local_candidate_type);
    w.key("remote_candidate_type").string(pair->remote_candidate_type);
    w.key("current_rtt_ms").number(pair->current_rtt_ms);
    w.key("total_rtt_measurements").unsigned_integer(pair->total_rtt_measurements);
    w.key("connection_time_ms").optional_number(pair->connection_time_ms);
    w.key("bytes_sent").unsigned_integer(pair->bytes_sent);
    w.key("bytes_received").unsigned_integer(pair->bytes_received);
    w.key("transport_protocol").string(pair->transport_protocol);
    w.end_object();
}

void write_ice_stats(JsonWriter& w, const IceStats& ice) {
    w.begin_object();
    w.key("total_candidates").unsigned_integer(ice.total_candidates);
    w.key("host_candidates").unsigned_integer(ice.host_candidates);
    w.key("srflx_candidates").unsigned_integer(ice.srflx_candidates);
    w.key("relay_candidates").unsigned_integer(ice.relay_candidates);
    w.key("first_candidate_time_ms").optional_number(ice.first_candidate_time_ms);
    w.key("gathering_complete_time_ms").optional_number(ice.gathering_complete_time_ms);
    // Each STUN response time becomes one array element in stored order; an empty list prints as
    // [].
    w.key("stun_response_times").begin_array();
    for (double t : ice.stun_response_times) {
        w.number(t);
    }
    w.end_array();
    w.key("turn_allocation_success_rate").number(ice.turn_allocation_success_rate);
    w.key("turn_allocation_time_ms").optional_number(ice.turn_allocation_time_ms);
    // The key goes first because the nested writer starts with begin_object or null and never
    // writes its own key.
    w.key("selected_candidate_pair");
    write_selected_pair(w, ice.selected_candidate_pair);
    w.end_object();
}

void write_rtc_stats(JsonWriter& w, const RtcStats& rtc) {
    w.begin_object();
    w.key("rtt_ms").optional_number(rtc.rtt_ms);
    w.key("jitter_ms").number(rtc.jitter_ms);
    w.key("packet_loss_rate").number(rtc.packet_loss_rate);
    w.key("current_bitrate").number(rtc.current_bitrate);
    w.key("available_bandwidth").optional_number(rtc.available_bandwidth);
    w.key("target_bitrate").optional_number(rtc.target_bitrate);
    w.key("ice_connection_state").string(rtc.ice_connection_state);
    w.key("dtls_ready").boolean(rtc.dtls_ready);
    w.key("active_data_channels").unsigned_integer(rtc.active_data_channels);
    w.key("ice_stats");
    write_ice_stats(w, rtc.ice_stats);
    w.end_object();
}

void write_webrtc_metrics(JsonWriter& w, const WebRtcMetrics& m) {
    w.begin_object();
    w.key("rtc_stats");
    write_rtc_stats(w, m.rtc_stats);
    const SctpStats& sctp = m.sctp_stats;
    // The SCTP and leg objects are written inline; key() returns the writer, so begin_object
    // chains directly after it.
    w.key("sctp_stats").begin_object();
    w.key("cwnd").unsigned_integer(sctp.cwnd);
    w.key("rwnd").unsigned_integer(sctp.rwnd);
    w.key("fast_retransmits").unsigned_integer(sctp.fast_retransmits);
    w.key("timeout_retransmits").unsigned_integer(sctp.timeout_retransmits);
    w.key("message_queue_depth").unsigned_integer(sctp.message_queue_depth);
    w.key("buffer_utilization").number(sctp.buffer_utilization);
    w.end_object();
    const ConnectionLegMetrics& legs = m.connection_legs;
    w.key("connection_legs").begin_object();
    w.key("client_to_vrelay_latency_ms").optional_number(legs.client_to_vrelay_latency_ms);
    w.key("vrelay_to_ostrel_latency_ms").optional_number(legs.vrelay_to_ostrel_latency_ms);
    w.key("end_to_end_latency_ms").optional_number(legs.end_to_end_latency_ms);
    w.key("stun_response_time_ms").optional_number(legs.stun_response_time_ms);
    w.key("turn_allocation_latency_ms").optional_number(legs.turn_allocation_latency_ms);
    w.key("data_channel_establishment_ms").optional_number(legs.data_channel_establishment_ms);
    w.key("ice_connection_establishment_ms").optional_number(legs.ice_connection_establishment_ms);
    w.end_object();
    // RFC 3339 UTC text via json_time, with fractional digits only when the time has them.
    w.key("collected_at").time(m.collected_at);
    w.end_object();
}

void write_connection(JsonWriter& w, const ConnectionMetrics& m) {
    w.begin_object();
    w.key("conversation_id").string(m.conversation_id);
    w.key("tube_id").string(m.tube_id);
    w.key("established_at").time(m.established_at);
    w.key("messages_sent").unsigned_integer(m.messages_sent);
    w.key("messages_received").unsigned_integer(m.messages_received);
    w.key("total_bytes_sent").unsigned_integer(m.total_bytes_sent);
    w.key("total_bytes_received").unsigned_integer(m.total_bytes_received);
    // Durations are objects of secs and nanos rather than plain numbers, unlike the millisecond
    // fields above them.
    w.key("avg_rtt");
    write_duration(w, m.avg_rtt);
    w.key("p95_latency");
    write_duration(w, m.p95_latency);
    w.key("p99_latency");
    write_duration(w, m.p99_latency);
    w.key("current_message_latency");
    // Absent latency writes null, keeping the key present in every record.
    if (m.current_message_latency) {
        write_duration(w, *m.current_message_latency);
    } else {
        w.null();
    }
    w.key("avg_throughput").number(m.avg_throughput);
    w.key("peak_throughput").number(m.peak_throughput);
    w.key("webrtc_metrics");
    write_webrtc_metrics(w, m.webrtc_metrics);
    // The quality enum goes out as its name, not its number.
    w.key("connection_quality").string(quality_name(m.connection_quality));
    w.key("active_alert_count").unsigned_integer(m.active_alert_count);
    w.key("error_rate").number(m.error_rate);
    w.key("total_errors").unsigned_integer(m.total_errors);
    w.key("retry_count").unsigned_integer(m.retry_count);
    w.end_object();
}

void write_aggregated(JsonWriter& w, const AggregatedMetrics& a) {
    w.begin_object();
    w.key("timestamp").time(a.timestamp);
    w.key("active_connections").unsigned_integer(a.active_connections);
    w.key("active_tubes").unsigned_integer(a.active_tubes);
    w.key("avg_system_rtt");
    write_duration(w, a.avg_system_rtt);
    w.key("avg_packet_loss").number(a.avg_packet_loss);
    w.key("avg_p95_latency");
    write_duration(w, a.avg_p95_latency);
    w.key("avg_p99_latency");
    write_duration(w, a.avg_p99_latency);
    w.key("total_message_throughput").number(a.total_message_throughput);
    w.key("total_bandwidth").number(a.total_bandwidth);
    w.key("excellent_connections").unsigned_integer(a.excellent_connections);
    w.key("good_connections").unsigned_integer(a.good_connections);
    w.key("fair_connections").unsigned_integer(a.fair_connections);
    w.key("poor_connections").unsigned_integer(a.poor_connections);
    w.key("total_alerts").unsigned_integer(a.total_alerts);
    w.key("critical_alerts").unsigned_integer(a.critical_alerts);
    w.key("warning_alerts").unsigned_integer(a.warning_alerts);
    w.key("memory_usage_bytes").unsigned_integer(a.memory_usage_bytes);
    w.key("cpu_utilization").number(a.cpu_utilization);
    w.key("network_utilization").number(a.network_utilization);
    w.end_object();
}

// An absent text is written as null, not omitted or left empty.
void write_optional_text(JsonWriter& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

void write_alert(JsonWriter& w, const Alert& a) {
    w.begin_object();
    w.key("id").string(a.id);
    w.key("alert_type").string(alert_type_name(a.alert_type));
    w.key("severity").string(severity_name(a.severity));
    w.key("triggered_at").time(a.triggered_at);
    w.key("last_updated").time(a.last_updated);
    // Passing w.key(...) as the writer writes the key first, then the helper writes the value
    // after it.
    write_optional_text(w.key("conversation_id"), a.conversation_id);
    write_optional_text(w.key("tube_id"), a.tube_id);
    w.key("message").string(a.message);
    w.key("details").begin_object();
    // Every detail becomes a string member in the container's iteration order; no details gives an
    // empty object {}.
    for (const auto& [k, v] : a.details) {
        w.key(k).string(v);
    }
    w.end_object();
    w.key("active").boolean(a.active);
    w.key("occurrence_count").unsigned_integer(a.occurrence_count);
    w.end_object();
}

}  // namespace

std::string snapshot_json(const MetricsSnapshot& snapshot) {
    // Top-level order is timestamp, connections, aggregated, alerts; with no connections or alerts
    // the writer prints {} and [] for them.
    JsonWriter w;
    w.begin_object();
    w.key("timestamp").time(snapshot.timestamp);
    w.key("connections").begin_object();
    // Connections come out in the std::map's sorted id order, each id used directly as the member
    // key.
    for (const auto& [id, m] : snapshot.connections) {
        w.key(id);
        write_connection(w, m);
    }
    w.end_object();
    w.key("aggregated");
    write_aggregated(w, snapshot.aggregated);
    w.key("alerts").begin_array();
    for (const auto& a : snapshot.alerts) {
        write_alert(w, a);
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace velmora_qor_webrtc::metrics
