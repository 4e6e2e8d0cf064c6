#pragma once
// The records the collector keeps and hands out as copies: one per conversation, plus the
// system-wide aggregate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc::metrics {

enum class ConnectionQuality : uint8_t { Excellent = 0, Good = 1, Fair = 2, Poor = 3 };

// "Excellent", "Good", "Fair", "Poor".
std::string_view quality_name(ConnectionQuality quality);

struct SelectedCandidatePair {
    std::string local_candidate_type;   // "host", "srflx" or "relay"
    std::string remote_candidate_type;  // same set
    double current_rtt_ms = 0.0;
    uint64_t total_rtt_measurements = 0;
    std::optional<double> connection_time_ms;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    std::string transport_protocol = "UDP";
};

struct IceStats {
    uint32_t total_candidates = 0;
    uint32_t host_candidates = 0;
    uint32_t srflx_candidates = 0;
    uint32_t relay_candidates = 0;
    std::optional<double> first_candidate_time_ms;
    std::optional<double> gathering_complete_time_ms;
    std::vector<double> stun_response_times;
    double turn_allocation_success_rate = 0.0;
    std::optional<double> turn_allocation_time_ms;
    std::optional<SelectedCandidatePair> selected_candidate_pair;
};

struct RtcStats {
    std::optional<double> rtt_ms;
    double jitter_ms = 0.0;
    double packet_loss_rate = 0.0;  // a fraction, 0 to 1
    double current_bitrate = 0.0;   // bits
    std::optional<double> available_bandwidth;
    std::optional<double> target_bitrate;
    std::string ice_connection_state = "new";
    bool dtls_ready = false;
    uint32_t active_data_channels = 0;
    IceStats ice_stats;
};

struct SctpStats {
    uint32_t cwnd = 0;
    uint32_t rwnd = 0;
    uint64_t fast_retransmits = 0;
    uint64_t timeout_retransmits = 0;
    uint32_t message_queue_depth = 0;
    double buffer_utilization = 0.0;
};

// Latencies of the legs of a relayed path, in milliseconds.
struct ConnectionLegMetrics {
    std::optional<double> client_to_vrelay_latency_ms;
    std::optional<double> vrelay_to_ostrel_latency_ms;
    std::optional<double> end_to_end_latency_ms;
    std::optional<double> stun_response_time_ms;
    std::optional<double> turn_allocation_latency_ms;
    std::optional<double> data_channel_establishment_ms;
    std::optional<double> ice_connection_establishment_ms;
};

struct WebRtcMetrics {
    RtcStats rtc_stats;
    SctpStats sctp_stats;
    ConnectionLegMetrics connection_legs;
    platform::async::WallTime collected_at;
};

struct ConnectionMetrics {
    std::string conversation_id;
    std::string tube_id;
    platform::async::WallTime established_at;
    // Copies of the tracker's counters, taken at each admitted statistics update.
    uint64_t messages_sent = 0;
    uint64_t messages_received = 0;
    uint64_t total_bytes_sent = 0;
    uint64_t total_bytes_received = 0;
    platform::async::Duration avg_rtt;
    platform::async::Duration p95_latency;
    platform::async::Duration p99_latency;
    std::optional<platform::async::Duration> current_message_latency;  // never set
    double avg_throughput = 0.0;
    double peak_throughput = 0.0;
    WebRtcMetrics webrtc_metrics;
    ConnectionQuality connection_quality = ConnectionQuality::Poor;
    uint32_t active_alert_count = 0;  // not maintained
    double error_rate = 0.0;          // errors per second
    uint64_t total_errors = 0;
    uint64_t retry_count = 0;

    // A fresh record at registration time.
    static ConnectionMetrics registered(std::string conversation_id, std::string tube_id,
                                        platform::async::WallTime now);

    // Messages (sent + received) per whole second since registration; 0.0 within the first
    // second (or when the wall clock reads earlier than the registration).
    double message_throughput(platform::async::WallTime now) const;
    // The same with bytes.
    double bandwidth_utilization(platform::async::WallTime now) const;
};

// Heavy loss makes a connection poor whatever its round-trip time; otherwise round-trip time and
// jitter grade it. An unmeasured round-trip time counts as the worst.
ConnectionQuality connection_quality(const RtcStats& stats);

// Whole milliseconds of a duration, as the statistics use them.
double whole_millis(platform::async::Duration d);
// A duration of whole milliseconds from a float count, truncating and saturating: negative and
// not-a-number give zero.
platform::async::Duration millis_duration(double ms);

struct AggregatedMetrics {
    platform::async::WallTime timestamp;
    uint32_t active_connections = 0;
    uint32_t active_tubes = 0;
    platform::async::Duration avg_system_rtt;
    double avg_packet_loss = 0.0;
    platform::async::Duration avg_p95_latency;
    platform::async::Duration avg_p99_latency;
    double total_message_throughput = 0.0;  // messages per second
    double total_bandwidth = 0.0;           // bytes per second
    uint32_t excellent_connections = 0;
    uint32_t good_connections = 0;
    uint32_t fair_connections = 0;
    uint32_t poor_connections = 0;
    uint32_t total_alerts = 0;
    uint32_t critical_alerts = 0;
    uint32_t warning_alerts = 0;
    uint64_t memory_usage_bytes = 0;   // not measured
    double cpu_utilization = 0.0;      // not measured
    double network_utilization = 0.0;  // not measured

    // Every figure zero, stamped `now`.
    static AggregatedMetrics empty_at(platform::async::WallTime now);
};

}  // namespace velmora_qor_webrtc::metrics
