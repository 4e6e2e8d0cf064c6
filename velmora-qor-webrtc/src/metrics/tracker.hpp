#pragma once
// What the collector keeps per conversation: the record it hands out, the counters that
// per-message recording moves at once, and the sample histories the record is derived from.
#include <atomic>
#include <cstdint>
#include <map>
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

// Message and byte counts of one statistics-report entry, or sums of their differences.
struct ReportedCounts {
    uint64_t messages_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_received = 0;
    uint64_t bytes_received = 0;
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
    //
    // The channels count the messages they hand over and receive; the stack's reports count the
    // same data-channel messages (and those of channels that count nothing themselves). Each
    // total is the larger of the two views, so a message is never counted twice.
    void refresh_derived(platform::async::Instant now);

    // Which registration made this record: a sweep removes only the record it looked at.
    uint64_t registration = 0;
    ConnectionMetrics metrics;
    platform::async::Instant last_stats_update;
    platform::async::Instant last_alert_check;
    MetricsHistory rtt_history;      // round-trip times, ms
    MetricsHistory latency_history;  // message latencies, ms
    MetricsHistory bytes_history;    // byte counts
    MetricsHistory error_history;    // one 1.0 per error
    TrackerCounters counters;
    // The cumulative counts of each report entry at the last admitted update, by entry id, so
    // that an update folds in only what happened since; and the sums of those differences.
    std::map<std::string, ReportedCounts, std::less<>> last_reported;
    ReportedCounts reported_totals;
};

}  // namespace velmora_qor_webrtc::metrics
