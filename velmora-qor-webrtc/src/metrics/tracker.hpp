#pragma once
// What the collector keeps per conversation: the record it hands out, the counters that
// per-message recording moves at once, and the sample histories the record is derived from.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"
#include "velmora-qor-webrtc/src/metrics/history.hpp"

namespace velmora_qor_webrtc::metrics {

// Wrapping on overflow, updated without the map's write lock.
struct TrackerCounters {
    std::atomic<uint64_t> messages_sent{0};
    std::atomic<uint64_t> messages_received{0};
    std::atomic<uint64_t> total_bytes_sent{0};
    std::atomic<uint64_t> total_bytes_received{0};
    std::atomic<uint64_t> total_errors{0};
    std::atomic<uint64_t> retry_count{0};  // nothing increments it
};

class ConnectionTracker {
  public:
    ConnectionTracker(std::string conversation_id, std::string tube_id,
                      platform::async::Instant now, platform::async::WallTime wall_now);
    ConnectionTracker(const ConnectionTracker&) = delete;
    ConnectionTracker& operator=(const ConnectionTracker&) = delete;

    // Copies the counters into `metrics` and derives the averages, percentiles, throughput
    // figures and the error rate from the finest tier of each history. The copies in `metrics`
    // lag the counters until this runs.
    void refresh_derived(platform::async::Instant now);

    ConnectionMetrics metrics;
    platform::async::Instant last_stats_update;
    platform::async::Instant last_alert_check;
    MetricsHistory rtt_history;      // round-trip times, ms
    MetricsHistory latency_history;  // message latencies, ms
    MetricsHistory bytes_history;    // byte counts
    MetricsHistory error_history;    // one 1.0 per error
    TrackerCounters counters;
};

}  // namespace velmora_qor_webrtc::metrics
