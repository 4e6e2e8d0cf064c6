#pragma once
// The alert store of the metrics collector. So far it holds only its thresholds: no rule raises
// alerts yet, so there is nothing to clear when a conversation goes away.
#include <cstdint>
#include <string_view>

namespace velmora_qor_webrtc::metrics {

inline constexpr const char* kAlertsTarget = "velmora_qor_webrtc::metrics::alerts";

struct AlertThresholds {
    double rtt_threshold_ms = 200.0;
    double packet_loss_threshold = 0.05;  // a fraction
    double bandwidth_threshold_bps = 100000.0;
    double error_rate_threshold = 5.0;  // errors per second
    uint64_t alert_cooldown_secs = 300;
    uint32_t queue_backlog_threshold = 100;  // messages
};

class AlertManager {
  public:
    explicit AlertManager(AlertThresholds thresholds) : thresholds_(thresholds) {}

    // The collector calls this while it holds its connection map's write lock, so the alert
    // store's locks always come after that one.
    void clear_alerts_for_connection(std::string_view /*conversation_id*/) {}

    const AlertThresholds& thresholds() const { return thresholds_; }

  private:
    AlertThresholds thresholds_;
};

}  // namespace velmora_qor_webrtc::metrics
