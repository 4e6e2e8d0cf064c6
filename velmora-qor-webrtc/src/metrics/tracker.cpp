/*
 * Builds a conversation's tracker around its registered record and keeps that record's copied
 * totals and derived figures current from the live counters, the folded statistics-report totals
 * and the sample histories; readers see new figures only after refresh_derived runs.
 */
#include "velmora-qor-webrtc/src/metrics/tracker.hpp"

#include <algorithm>

namespace velmora_qor_webrtc::metrics {

using platform::async::Duration;
using platform::async::Instant;
using platform::async::WallTime;

// Both the stats-update and the alert-check timestamps start at the construction instant.
ConnectionTracker::ConnectionTracker(std::string conversation_id, std::string tube_id, Instant now,
                                     WallTime wall_now)
    : metrics(
          ConnectionMetrics::registered(std::move(conversation_id), std::move(tube_id), wall_now)),
      last_stats_update(now),
      last_alert_check(now) {}

void ConnectionTracker::refresh_derived(Instant now) {
    auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    const ReportedCounts& stack = reported_totals;
    // With 7 messages counted by the channels and 9 by the reports, the record shows 9.
    metrics.messages_sent = std::max(load(counters.messages_sent), stack.messages_sent);
    metrics.messages_received = std::max(load(counters.messages_received), stack.messages_received);
    metrics.total_bytes_sent = std::max(load(counters.total_bytes_sent), stack.bytes_sent);
    metrics.total_bytes_received =
        std::max(load(counters.total_bytes_received), stack.bytes_received);
    // Errors and retries have no report counterpart, so they come from the counters alone.
    metrics.total_errors = load(counters.total_errors);
    metrics.retry_count = load(counters.retry_count);

    metrics.avg_rtt = millis_duration(rtt_history.fine().mean());
    metrics.p95_latency = millis_duration(latency_history.fine().percentile(0.95));
    metrics.p99_latency = millis_duration(latency_history.fine().percentile(0.99));
    metrics.avg_throughput = bytes_history.fine().mean();
    metrics.peak_throughput = bytes_history.fine().max();
    metrics.error_rate = error_history.fine().event_rate(now);
}

}  // namespace velmora_qor_webrtc::metrics
