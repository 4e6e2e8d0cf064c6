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

double whole_millis(Duration d) {
    return static_cast<double>(d.as_millis());
}

Duration millis_duration(double ms) {
    if (!(ms > 0.0)) {
        return Duration::zero();
    }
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
