#pragma once
// The alert store of the metrics collector: threshold rules evaluated on one conversation's
// record, a quiet period per (type, conversation) so that a lasting condition raises once per
// period, and the active alerts, kept until their conversation goes away.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/clock.hpp"
#include "velmora-qor-webrtc/src/metrics/poison_lock.hpp"

namespace velmora_qor_webrtc::metrics {

struct ConnectionMetrics;

inline constexpr const char* kAlertsTarget = "velmora_qor_webrtc::metrics::alerts";

enum class AlertType : uint8_t {
    HighLatency = 0,
    PacketLoss = 1,
    LowBandwidth = 2,
    ConnectionDegraded = 3,
    ICEConnectionFailed = 4,
    DTLSHandshakeFailed = 5,
    HighErrorRate = 6,
    MessageQueueBacklog = 7,
    ResourceExhaustion = 8,
    UnusualTrafficPattern = 9,
};

enum class AlertSeverity : uint8_t { Info = 0, Warning = 1, Critical = 2 };

// The variant name ("HighLatency"), as the export writes it.
std::string_view alert_type_name(AlertType type);
// The text of log lines ("High Latency").
std::string_view alert_type_display(AlertType type);
std::string_view severity_name(AlertSeverity severity);

struct Alert {
    std::string id;  // a version-4 UUID
    AlertType alert_type = AlertType::HighLatency;
    AlertSeverity severity = AlertSeverity::Info;
    platform::async::WallTime triggered_at;
    platform::async::WallTime last_updated;
    std::optional<std::string> conversation_id;
    std::optional<std::string> tube_id;
    std::string message;
    // A repeated key keeps the later value.
    std::map<std::string, std::string> details;
    bool active = true;
    uint32_t occurrence_count = 1;

    static Alert create(AlertType type, AlertSeverity severity, std::string message,
                        std::optional<std::string> conversation_id,
                        std::optional<std::string> tube_id, platform::async::WallTime now);
};

struct AlertThresholds {
    double rtt_threshold_ms = 200.0;
    double packet_loss_threshold = 0.05;  // a fraction
    double bandwidth_threshold_bps = 100000.0;
    double error_rate_threshold = 5.0;  // errors per second
    uint64_t alert_cooldown_secs = 300;
    uint32_t queue_backlog_threshold = 100;  // messages
};

struct AlertCounts {
    uint32_t total = 0;
    uint32_t critical = 0;
    uint32_t warning = 0;
    bool operator==(const AlertCounts&) const = default;
};

using AlertDetails = std::vector<std::pair<std::string, std::string>>;

class AlertManager {
  public:
    explicit AlertManager(
        AlertThresholds thresholds,
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system());

    // Raises one alert per rule that the record breaks, in rule order. The collector calls this
    // while it holds its connection map's write lock, so the alert store's locks always come
    // after that one.
    void check_alerts(const ConnectionMetrics& metrics);

    // Dropped whole when the same type was raised for the same conversation within the quiet
    // period.
    void raise_alert(AlertType type, AlertSeverity severity, std::string message,
                     std::optional<std::string> conversation_id, std::optional<std::string> tube_id,
                     const AlertDetails& details = {});

    // Copies, in no defined order.
    std::vector<Alert> get_active_alerts() const;
    // Every active alert, and those of the two upper severities.
    AlertCounts alert_counts() const;
    // Drops inactive alerts and quiet-period entries older than a day.
    void cleanup_old_alerts();
    // Removes the conversation's alerts; its quiet periods stay, so a conversation that comes
    // back soon does not raise again at once.
    void clear_alerts_for_connection(std::string_view conversation_id);

    const AlertThresholds& thresholds() const { return thresholds_; }

  private:
    using Key = std::pair<AlertType, std::optional<std::string>>;

    std::shared_ptr<platform::async::Clock> clock_;
    AlertThresholds thresholds_;
    PoisonRwLock<std::map<std::string, Alert>> active_alerts_;
    PoisonRwLock<std::map<Key, platform::async::WallTime>> last_alert_times_;
};

}  // namespace velmora_qor_webrtc::metrics
