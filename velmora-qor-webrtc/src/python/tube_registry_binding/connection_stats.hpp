#pragma once
// A tube's connection statistics, reduced from a fresh statistics report of its peer connection,
// and the leg-metrics export of the metrics store. The entry points (statistics_methods.hpp)
// run these on the runtime with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/metrics/snapshot.hpp"
#include "velmora-qor-webrtc/src/metrics/webrtc_report.hpp"

namespace velmora_qor_webrtc::python {

struct ConnectionStats {
    std::optional<double> rtt_ms;
    double packet_loss_rate = 0.0;
    uint64_t bytes_sent = 0;      // over the outbound RTP streams
    uint64_t bytes_received = 0;  // over the inbound RTP streams
};

// Every entry visited once in report order; a later round-trip time or loss overwrites an
// earlier one. Round-trip times come in seconds from both the nominated candidate pair and the
// remote-inbound streams, and are given in milliseconds.
ConnectionStats reduce_connection_stats(const metrics::WebRtcStatsReport& report);

// The tube's statistics from the process-wide registry, the same report folded into the metrics
// record of the tube's conversation when it has one. Fails with "Tube not found: {}" or
// "Failed to get stats: {}".
platform::async::Task<tl::expected<ConnectionStats, std::string>> tube_connection_stats(
    std::string tube_id);

// Pretty-printed JSON with "connections" (per conversation id: the tube, when it was
// established, its latency legs, candidate counts, round-trip time, loss and bitrate) and
// "system" (the aggregated totals); every object's members sorted by name, absent and
// non-finite values left out. Fails with "JSON serialization failed: {}".
tl::expected<std::string, std::string> connection_leg_metrics_json(
    const metrics::MetricsSnapshot& snapshot);

}  // namespace velmora_qor_webrtc::python
