/*
 * Helpers behind the per-conversation and aggregate records: the quality grade and its name, fresh
 * records, per-second rates since registration, and conversions between durations and float
 * milliseconds. Rates and conversions clamp instead of failing. A backward clock, a negative count
 * or not-a-number gives zero.
 */
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"

#include <chrono>
#include <limits>

namespace velmora_qor_webrtc::metrics {

using platform::async::Duration;
using platform::async::WallTime;

std::string_view quality_name(ConnectionQuality quality) {
    switch (quality) {
        case ConnectionQuality::Excellent:
            return "Excellent";
        case ConnectionQuality::Good:
            return "Good";
        case ConnectionQuality::Fair:
            return "Fair";
        case ConnectionQuality::Poor:
            // Poor breaks out to the shared return, so any value outside the four named ones also
            // reads "Poor".
            break;
    }
    return "Poor";
}

ConnectionMetrics ConnectionMetrics::registered(std::string conversation_id, std::string tube_id,
                                                WallTime now) {
    ConnectionMetrics m;
    m.conversation_id = std::move(conversation_id);
    m.tube_id = std::move(tube_id);
    m.established_at = now;
    m.webrtc_metrics.collected_at = now;
    return m;
}

namespace {

// Per whole second since `since`; a clock that reads earlier than `since` counts as no time.
double per_whole_second(uint64_t amount, WallTime since, WallTime now) {
    // The span is truncated to whole seconds. With 2.9 s since registration and 58 messages, the
    // rate is 58 / 2 = 29.0 per second, and anything under 1 s gives 0.0.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    if (secs <= 0) {
        return 0.0;
    }
    return static_cast<double>(amount) / static_cast<double>(secs);
}

}  // namespace

double ConnectionMetrics::message_throughput(WallTime now) const {
    return per_whole_second(messages_sent + messages_received, established_at, now);
}

double ConnectionMetrics::bandwidth_utilization(WallTime now) const {
    return per_whole_second(total_bytes_sent + total_bytes_received, established_at, now);
}

ConnectionQuality connection_quality(const RtcStats& stats) {
    // A missing round-trip time becomes the largest double, which fails every bound below.
    // Example: loss 0.01, rtt 80 and jitter 15 misses Excellent's 50 ms bound and is Good; with
    // jitter 25 it falls to Fair.
    const double rtt = stats.rtt_ms.value_or(std::numeric_limits<double>::max());
    const double loss = stats.packet_loss_rate;
    const double jitter = stats.jitter_ms;
    // Comparisons with not-a-number fail, so such a value never grades a connection up.
    if (loss > 0.05) {
        return ConnectionQuality::Poor;
    }
    if (rtt <= 50.0 && jitter <= 10.0) {
        return ConnectionQuality::Excellent;
    }
    if (rtt <= 100.0 && jitter <= 20.0) {
        return ConnectionQuality::Good;
    }
    if (rtt <= 200.0) {
        return ConnectionQuality::Fair;
    }
    return ConnectionQuality::Poor;
}

double whole_millis(Duration d) {
    // Sub-millisecond parts are dropped, so 1.9 ms gives 1.0.
    return static_cast<double>(d.as_millis());
}

Duration millis_duration(double ms) {
    // Written as a negated greater-than so that not-a-number, which fails every comparison, also
    // takes this branch. As a contrast, 12.7 gives 12 ms.
    if (!(ms > 0.0)) {
        return Duration::zero();
    }
    // Converting a double at or beyond the uint64 range to uint64 is undefined, so such values
    // saturate here first.
    if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return Duration::from_millis(std::numeric_limits<uint64_t>::max());
    }
    return Duration::from_millis(static_cast<uint64_t>(ms));
}

AggregatedMetrics AggregatedMetrics::empty_at(WallTime now) {
    AggregatedMetrics a;
    a.timestamp = now;
    return a;
}

}  // namespace velmora_qor_webrtc::metrics
