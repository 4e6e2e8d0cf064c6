#pragma once
// A copy of everything the metrics collector holds, and its JSON document.
#include <map>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/metrics/alerts.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"

namespace velmora_qor_webrtc::metrics {

struct MetricsSnapshot {
    platform::async::WallTime timestamp;
    std::map<std::string, ConnectionMetrics> connections;
    AggregatedMetrics aggregated;
    std::vector<Alert> alerts;

    // Stamped `now`, with nothing in it and a default aggregate of the same time.
    static MetricsSnapshot empty_at(platform::async::WallTime now);
};

// The document: "timestamp", "connections", "aggregated", "alerts", each record's keys in the
// order of its fields; pretty-printed, non-finite numbers as null.
std::string snapshot_json(const MetricsSnapshot& snapshot);

}  // namespace velmora_qor_webrtc::metrics
