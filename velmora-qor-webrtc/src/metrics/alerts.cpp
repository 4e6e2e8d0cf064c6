/*
 * Evaluates threshold rules on one conversation's metrics and stores the alerts they raise,
 * alongside display names for the enums. check_alerts tests each rule in turn and hands every
 * broken one to raise_alert. raise_alert checks last_alert_times_ for a quiet period keyed by type
 * and conversation, then logs the alert, stores it in active_alerts_ under its id and stamps the
 * key's time. Both maps sit behind PoisonRwLock, and a read that yields no value is treated as
 * empty or not quiet. cleanup_old_alerts and clear_alerts_for_connection prune the two maps by
 * separate criteria.
 */
#include "velmora-qor-webrtc/src/metrics/alerts.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"

namespace velmora_qor_webrtc::metrics {

using platform::async::Clock;
using platform::async::WallTime;
using platform::text::float_display;

// The last case breaks to the return after the switch, so every path returns, and a value outside
// the enum also gets the last name.
std::string_view alert_type_name(AlertType type) {
    switch (type) {
        case AlertType::HighLatency:
            return "HighLatency";
        case AlertType::PacketLoss:
            return "PacketLoss";
        case AlertType::LowBandwidth:
            return "LowBandwidth";
        case AlertType::ConnectionDegraded:
            return "ConnectionDegraded";
        case AlertType::ICEConnectionFailed:
            return "ICEConnectionFailed";
        case AlertType::DTLSHandshakeFailed:
            return "DTLSHandshakeFailed";
        case AlertType::HighErrorRate:
            return "HighErrorRate";
        case AlertType::MessageQueueBacklog:
            return "MessageQueueBacklog";
        case AlertType::ResourceExhaustion:
            return "ResourceExhaustion";
        case AlertType::UnusualTrafficPattern:
            break;
    }
    return "UnusualTrafficPattern";
}

// Same layout as alert_type_name, with spaced words for log lines.
std::string_view alert_type_display(AlertType type) {
    switch (type) {
        case AlertType::HighLatency:
            return "High Latency";
        case AlertType::PacketLoss:
            return "Packet Loss";
        case AlertType::LowBandwidth:
            return "Low Bandwidth";
        case AlertType::ConnectionDegraded:
            return "Connection Degraded";
        case AlertType::ICEConnectionFailed:
            return "ICE Connection Failed";
        case AlertType::DTLSHandshakeFailed:
            return "DTLS Handshake Failed";
        case AlertType::HighErrorRate:
            return "High Error Rate";
        case AlertType::MessageQueueBacklog:
            return "Message Queue Backlog";
        case AlertType::ResourceExhaustion:
            return "Resource Exhaustion";
        case AlertType::UnusualTrafficPattern:
            break;
    }
    return "Unusual Traffic Pattern";
}

// A value outside the enum also reads as Critical through the shared final return.
std::string_view severity_name(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::Info:
            return "Info";
        case AlertSeverity::Warning:
            return "Warning";
        case AlertSeverity::Critical:
            break;
    }
    return "Critical";
}

// triggered_at and last_updated both start at now, while active and occurrence_count keep their
// defaults of true and 1.
Alert Alert::create(AlertType type, AlertSeverity severity, std::string message,
                    std::optional<std::string> conversation_id, std::optional<std::string> tube_id,
                    WallTime now) {
    Alert a;
    a.id = new_signal_id();
    a.alert_type = type;
    a.severity = severity;
    a.triggered_at = now;
    a.last_updated = now;
    a.conversation_id = std::move(conversation_id);
    a.tube_id = std::move(tube_id);
    a.message = std::move(message);
    return a;
}

AlertManager::AlertManager(AlertThresholds thresholds, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), thresholds_(thresholds) {}

namespace {

// Whole seconds from `earlier` to `later`, truncated towards zero; negative when `later` comes
// first.
int64_t alert_whole_seconds(WallTime earlier, WallTime later) {
    // For example, 90.9 seconds gives 90 and -1.5 seconds gives -1.
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

}  // namespace

// The rules are independent, so one record can raise several alerts, each under its own quiet
// period.
void AlertManager::check_alerts(const ConnectionMetrics& m) {
    const RtcStats& rtc = m.webrtc_metrics.rtc_stats;
    const AlertThresholds& t = thresholds_;
    const auto raise = [&](AlertType type, AlertSeverity severity, std::string message,
                           const AlertDetails& details) {
        raise_alert(type, severity, std::move(message), m.conversation_id, m.tube_id, details);
    };
    // Every comparison is strict and fails on not-a-number, so an unmeasured value never fires.
    if (rtc.rtt_ms && *rtc.rtt_ms > t.rtt_threshold_ms) {
        raise(AlertType::HighLatency, AlertSeverity::Warning,
              fmt::format("RTT increased to {:.1f}ms", *rtc.rtt_ms),
              {{"rtt_ms", float_display(*rtc.rtt_ms)}});
    }
    if (rtc.packet_loss_rate > t.packet_loss_threshold) {
        // Severity splits at a fixed 0.1: with the default 0.05 threshold, a rate of 0.07 warns as
        // "Packet loss at 7.0%", while 0.15 is Critical.
        raise(AlertType::PacketLoss,
              rtc.packet_loss_rate > 0.1 ? AlertSeverity::Critical : AlertSeverity::Warning,
              fmt::format("Packet loss at {:.1f}%", rtc.packet_loss_rate * 100.0),
              {{"packet_loss_rate", float_display(rtc.packet_loss_rate)}});
    }
    // A bitrate of exactly zero is no measurement yet.
    if (rtc.current_bitrate > 0.0 && rtc.current_bitrate < t.bandwidth_threshold_bps) {
        // With the default 100000 bps threshold, a bitrate of 50000 raises "Low bandwidth: 50000
        // bps".
        raise(AlertType::LowBandwidth, AlertSeverity::Warning,
              fmt::format("Low bandwidth: {:.0f} bps", rtc.current_bitrate),
              {{"current_bitrate", float_display(rtc.current_bitrate)}});
    }
    // The rate is compared in errors per second, and the details also carry the running total.
    if (m.error_rate > t.error_rate_threshold) {
        raise(AlertType::HighErrorRate, AlertSeverity::Critical,
              fmt::format("High error rate: {:.1f} errors/sec", m.error_rate),
              {{"error_rate", float_display(m.error_rate)},
               {"total_errors", std::to_string(m.total_errors)}});
    }
    const uint32_t depth = m.webrtc_metrics.sctp_stats.message_queue_depth;
    // The depth is compared as an integer: with the default of 100, a depth of 100 stays quiet and
    // 101 raises.
    if (depth > t.queue_backlog_threshold) {
        raise(AlertType::MessageQueueBacklog, AlertSeverity::Warning,
              fmt::format("Message queue backlog: {} messages", depth),
              {{"queue_depth", std::to_string(depth)}});
    }
}

void AlertManager::raise_alert(AlertType type, AlertSeverity severity, std::string message,
                               std::optional<std::string> conversation_id,
                               std::optional<std::string> tube_id, const AlertDetails& details) {
    // Built from a copy of conversation_id before that id is moved into the alert; alerts without
    // a conversation share one key per type.
    Key key{type, conversation_id};
    const WallTime now = clock_->wall_now();
    // With the default 300 seconds, a raise at t quiets a new one at t+299.9 (299 whole seconds)
    // but not one at t+300. A failed read counts as not quiet, so the alert is raised.
    const bool quiet = last_alert_times_
                           .read([&](const auto& times) {
                               auto it = times.find(key);
                               if (it == times.end()) {
                                   return false;
                               }
                               // A time in the future reads as a huge unsigned age: no quiet.
                               auto age =
                                   static_cast<uint64_t>(alert_whole_seconds(it->second, now));
                               return age < thresholds_.alert_cooldown_secs;
                           })
                           .value_or(false);
    // A quiet drop leaves both maps and the stored time untouched, so the period runs from the
    // last raise that got through, not from the last attempt.
    if (quiet) {
        return;
    }
    Alert alert = Alert::create(type, severity, std::move(message), std::move(conversation_id),
                                std::move(tube_id), now);
    for (const auto& [k, v] : details) {
        alert.details.insert_or_assign(k, v);
    }
    const std::string conversation = platform::text::optional_text_form(alert.conversation_id);
    // Only Critical alerts log at error level; Info and Warning both log as warnings.
    if (severity == AlertSeverity::Critical) {
        VQ_ERROR(kAlertsTarget, "{} (alert_type: {}, conversation_id: {})", alert.message,
                 alert_type_display(type), conversation);
    } else {
        VQ_WARN(kAlertsTarget, "{} (alert_type: {}, conversation_id: {})", alert.message,
                alert_type_display(type), conversation);
    }
    active_alerts_.write([&](auto& alerts) {
        // The id is copied first so that the map key does not depend on the alert being moved in
        // the same call.
        std::string id = alert.id;
        alerts.insert_or_assign(std::move(id), std::move(alert));
    });
    // Only raises that got past the quiet check are stamped.
    last_alert_times_.write([&](auto& times) { times.insert_or_assign(std::move(key), now); });
}

// One copy of every alert, made while the lock is held; empty when the read yields nothing.
std::vector<Alert> AlertManager::get_active_alerts() const {
    return active_alerts_
        .read([](const auto& alerts) {
            std::vector<Alert> out;
            out.reserve(alerts.size());
            for (const auto& [id, alert] : alerts) {
                out.push_back(alert);
            }
            return out;
        })
        .value_or(std::vector<Alert>{});
}

// Info alerts count only toward the total.
AlertCounts AlertManager::alert_counts() const {
    return active_alerts_
        .read([](const auto& alerts) {
            AlertCounts c;
            for (const auto& [id, alert] : alerts) {
                ++c.total;
                if (alert.severity == AlertSeverity::Critical) {
                    ++c.critical;
                } else if (alert.severity == AlertSeverity::Warning) {
                    ++c.warning;
                }
            }
            return c;
        })
        .value_or(AlertCounts{});
}

void AlertManager::cleanup_old_alerts() {
    // Inactive alerts are compared by time point against now minus 24 hours, while quiet entries
    // use whole seconds; both cut off at one day.
    constexpr int64_t kDaySecs = 86400;
    const WallTime cutoff = clock_->wall_now() - std::chrono::hours(24);
    active_alerts_.write([&](auto& alerts) {
        std::erase_if(alerts, [&](const auto& entry) {
            return !entry.second.active && entry.second.last_updated < cutoff;
        });
    });
    last_alert_times_.write([&](auto& times) {
        std::erase_if(times, [&](const auto& entry) {
            // An entry stamped in the future has a negative age and is kept. The clock is read
            // once per entry.
            return alert_whole_seconds(entry.second, clock_->wall_now()) >= kDaySecs;
        });
    });
}

// Matches only alerts that carry a conversation id. erase returns the next iterator, so the loop
// advances by hand only when nothing was removed.
void AlertManager::clear_alerts_for_connection(std::string_view conversation_id) {
    active_alerts_.write([&](auto& alerts) {
        for (auto it = alerts.begin(); it != alerts.end();) {
            if (it->second.conversation_id && *it->second.conversation_id == conversation_id) {
                VQ_DEBUG(kAlertsTarget,
                         "Alert cleared for closed connection (alert_id: {}, conversation_id: {})",
                         it->first, conversation_id);
                it = alerts.erase(it);
            } else {
                ++it;
            }
        }
    });
}

}  // namespace velmora_qor_webrtc::metrics
