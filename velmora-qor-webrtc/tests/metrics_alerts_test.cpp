/*
 * Tests AlertManager. check_alerts runs threshold rules over one ConnectionMetrics record and
 * raises alerts. A repeat of the same type for the same conversation is held back during a quiet
 * period measured on the injected ManualClock's wall time. Cases cover each rule's boundary and
 * message formatting, alert ids and timestamps, counts by severity, clearing per conversation, and
 * the clean-up of old quiet-period entries. raised() sorts active alerts by type so a case can
 * list its expectations in a fixed order. The log-line check runs in a child process because a
 * logger is installed once per process.
 */
#include "velmora-qor-webrtc/src/metrics/alerts.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"

namespace velmora_qor_webrtc::metrics::alerts_test {
namespace {

using platform::async::Duration;
using platform::async::ManualClock;

// Every comparison with NaN is false, so a rule fed NaN raises nothing; the 'not a number' cases
// rely on that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A default-constructed record breaks no rule, as the 'nothing measured' case shows. Only the two
// ids are filled, with the tube id derived from the conversation so tests can check that both are
// copied into alerts.
ConnectionMetrics healthy(const std::string& conversation = "conv") {
    ConnectionMetrics m;
    m.conversation_id = conversation;
    m.tube_id = "tube-" + conversation;
    return m;
}

// The Alert fields a case compares. The id and timestamps vary from run to run and are checked in
// their own test.
struct Raised {
    AlertType type;
    AlertSeverity severity;
    std::string message;
    std::map<std::string, std::string> details;
};

// Copies the active alerts sorted by AlertType order, so comparisons do not depend on the order
// get_active_alerts returns.
std::vector<Raised> raised(const AlertManager& manager) {
    std::vector<Raised> out;
    auto alerts = manager.get_active_alerts();
    // Raise order: the rules run in type order for one record.
    std::sort(alerts.begin(), alerts.end(),
              [](const Alert& a, const Alert& b) { return a.alert_type < b.alert_type; });
    for (const auto& a : alerts) {
        out.push_back({a.alert_type, a.severity, a.message, a.details});
    }
    return out;
}

// Each test gets its own clock and a manager with default thresholds. The manager shares the
// clock, so advancing it moves the manager's idea of now.
class Alerts : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    AlertManager manager{AlertThresholds{}, clock};
};

TEST_F(Alerts, RuleThresholds) {
    using F = std::function<void(ConnectionMetrics&)>;
    struct Case {
        const char* name;
        F set;
        std::vector<Raised> expected;
    };
    // Each maker returns a setter that changes one field of the record, so a case states only the
    // value under test.
    auto rtt = [](double v) {
        return F([v](ConnectionMetrics& m) { m.webrtc_metrics.rtc_stats.rtt_ms = v; });
    };
    auto loss = [](double v) {
        return F([v](ConnectionMetrics& m) { m.webrtc_metrics.rtc_stats.packet_loss_rate = v; });
    };
    auto bitrate = [](double v) {
        return F([v](ConnectionMetrics& m) { m.webrtc_metrics.rtc_stats.current_bitrate = v; });
    };
    auto errors = [](double rate, uint64_t total) {
        return F([=](ConnectionMetrics& m) {
            m.error_rate = rate;
            m.total_errors = total;
        });
    };
    auto queue = [](uint32_t depth) {
        return F(
            [=](ConnectionMetrics& m) { m.webrtc_metrics.sctp_stats.message_queue_depth = depth; });
    };
    const auto W = AlertSeverity::Warning;
    const auto C = AlertSeverity::Critical;
    // The cases set the boundaries. RTT must exceed 200 ms, packet loss 0.05 (critical only above
    // 0.1), error rate 5 per second and queue depth 100. A bitrate of zero counts as unmeasured,
    // and 100000 or more raises nothing. Messages show one decimal place or whole rounding, while
    // details print the shortest form. For example, 250.0 shows as '250.0ms' but '250' in the
    // detail, and 1234.6 becomes 1235 in the message but stays 1234.6 in the detail.
    const std::vector<Case> cases = {
        {"nothing measured", [](ConnectionMetrics&) {}, {}},
        {"rtt at the threshold", rtt(200.0), {}},
        {"rtt just above",
         rtt(200.1),
         {{AlertType::HighLatency, W, "RTT increased to 200.1ms", {{"rtt_ms", "200.1"}}}}},
        {"rtt whole number detail",
         rtt(250.0),
         {{AlertType::HighLatency, W, "RTT increased to 250.0ms", {{"rtt_ms", "250"}}}}},
        {"rtt not a number", rtt(kNaN), {}},
        {"loss at the threshold", loss(0.05), {}},
        {"loss warning",
         loss(0.07),
         {{AlertType::PacketLoss, W, "Packet loss at 7.0%", {{"packet_loss_rate", "0.07"}}}}},
        {"loss of exactly 0.1 is still a warning",
         loss(0.1),
         {{AlertType::PacketLoss, W, "Packet loss at 10.0%", {{"packet_loss_rate", "0.1"}}}}},
        {"loss critical",
         loss(0.15),
         {{AlertType::PacketLoss, C, "Packet loss at 15.0%", {{"packet_loss_rate", "0.15"}}}}},
        {"loss not a number", loss(kNaN), {}},
        {"no bitrate measured", bitrate(0.0), {}},
        {"low bitrate",
         bitrate(50000.0),
         {{AlertType::LowBandwidth,
           W,
           "Low bandwidth: 50000 bps",
           {{"current_bitrate", "50000"}}}}},
        {"bitrate rounded in the message",
         bitrate(1234.6),
         {{AlertType::LowBandwidth,
           W,
           "Low bandwidth: 1235 bps",
           {{"current_bitrate", "1234.6"}}}}},
        {"bitrate at the threshold", bitrate(100000.0), {}},
        {"error rate at the threshold", errors(5.0, 9), {}},
        {"error rate above",
         errors(6.0, 12),
         {{AlertType::HighErrorRate,
           C,
           "High error rate: 6.0 errors/sec",
           {{"error_rate", "6"}, {"total_errors", "12"}}}}},
        {"queue at the threshold", queue(100), {}},
        {"queue above",
         queue(101),
         {{AlertType::MessageQueueBacklog,
           W,
           "Message queue backlog: 101 messages",
           {{"queue_depth", "101"}}}}},
    };
    // A fresh manager per case keeps one case's quiet period from holding back an alert in the
    // next.
    int n = 0;
    for (const auto& c : cases) {
        AlertManager fresh(AlertThresholds{}, clock);
        auto m = healthy("case" + std::to_string(n++));
        c.set(m);
        fresh.check_alerts(m);
        auto got = raised(fresh);
        // ASSERT stops the case on a count mismatch, so the indexed comparisons below never read
        // past the expected list.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.expected[i].type) << c.name;
            EXPECT_EQ(got[i].severity, c.expected[i].severity) << c.name;
            EXPECT_EQ(got[i].message, c.expected[i].message) << c.name;
            EXPECT_EQ(got[i].details, c.expected[i].details) << c.name;
        }
    }
}

TEST_F(Alerts, ARecordBreakingEveryRuleRaisesFiveCarryingItsIds) {
    auto m = healthy("all");
    m.webrtc_metrics.rtc_stats.rtt_ms = 900.0;
    m.webrtc_metrics.rtc_stats.packet_loss_rate = 0.2;
    m.webrtc_metrics.rtc_stats.current_bitrate = 10.0;
    m.error_rate = 50.0;
    m.webrtc_metrics.sctp_stats.message_queue_depth = 1000;
    manager.check_alerts(m);
    auto alerts = manager.get_active_alerts();
    ASSERT_EQ(alerts.size(), 5u);
    // Every id must match the lower-case version-4 UUID form.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& a : alerts) {
        EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
        EXPECT_EQ(a.conversation_id, "all");
        EXPECT_EQ(a.tube_id, "tube-all");
        // The clock has not moved, so both timestamps equal the current wall time.
        EXPECT_EQ(a.triggered_at, clock->wall_now());
        EXPECT_EQ(a.last_updated, a.triggered_at);
        EXPECT_TRUE(a.active);
        EXPECT_EQ(a.occurrence_count, 1u);
    }
    // AlertCounts reads {total, critical, warning}. Loss 0.2 and error rate 50 are critical;
    // latency, bitrate and queue are warnings.
    EXPECT_EQ(manager.alert_counts(), (AlertCounts{5, 2, 3}));
}

// The default quiet period is 300 s. At 299 s the repeat is dropped; at exactly 300 s a second,
// separate alert is raised and the first stays active.
TEST_F(Alerts, QuietPeriodPerTypeAndConversation) {
    auto m = healthy("q");
    m.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    manager.check_alerts(m);
    ASSERT_EQ(manager.alert_counts().total, 1u);

    clock->advance(Duration::from_secs(299));
    manager.check_alerts(m);
    EXPECT_EQ(manager.alert_counts().total, 1u) << "within the quiet period";

    // Another conversation, and another type of the same one, are not held back.
    manager.check_alerts(healthy("other"));
    // The healthy record for 'other' raised nothing. This one raises HighLatency for 'other' even
    // though 'q' is still quiet.
    auto other = healthy("other");
    other.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    manager.check_alerts(other);
    // Same conversation 'q' and still over the RTT limit, so the latency repeat is held back.
    // PacketLoss at 0.06 is a new type and is raised, bringing the total to 3.
    auto lossy = m;
    lossy.webrtc_metrics.rtc_stats.packet_loss_rate = 0.06;
    manager.check_alerts(lossy);
    EXPECT_EQ(manager.alert_counts().total, 3u);

    clock->advance(Duration::from_secs(1));  // 300 s after the first raise
    manager.check_alerts(m);
    auto alerts = manager.get_active_alerts();
    size_t high_latency_q = std::count_if(alerts.begin(), alerts.end(), [](const Alert& a) {
        return a.alert_type == AlertType::HighLatency && a.conversation_id == "q";
    });
    EXPECT_EQ(high_latency_q, 2u) << "a second, separate alert";
    // All four are warnings: two HighLatency for 'q', one for 'other', and one PacketLoss.
    EXPECT_EQ(manager.alert_counts(), (AlertCounts{4, 0, 4}));
}

TEST_F(Alerts, ARaiseTimeInTheFutureDoesNotHoldBack) {
    const auto start = clock->wall_now();
    // raise_alert bypasses the rules. Its arguments are type, severity, message, conversation id
    // and tube id, and the quiet period applies to the type together with conversation 'c'.
    manager.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "a", "c", "t");
    // The wall clock goes back: less than a whole second reads as no time passed (held back);
    // a second or more reads as a huge age (admitted).
    clock->set_wall(start - std::chrono::milliseconds(900));
    manager.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "b", "c", "t");
    EXPECT_EQ(manager.alert_counts().total, 1u);
    clock->set_wall(start - std::chrono::seconds(1));
    manager.raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "c", "c", "t");
    EXPECT_EQ(manager.alert_counts().total, 2u);
}

TEST_F(Alerts, DetailsKeepTheLaterValueOfARepeatedKey) {
    // Details are given as pairs and stored in a map. A repeated key keeps its last value, and a
    // nullopt conversation and tube are accepted.
    manager.raise_alert(AlertType::ConnectionDegraded, AlertSeverity::Info, "m", std::nullopt,
                        std::nullopt, {{"k", "1"}, {"j", "x"}, {"k", "2"}});
    auto alerts = manager.get_active_alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].details, (std::map<std::string, std::string>{{"j", "x"}, {"k", "2"}}));
    EXPECT_FALSE(alerts[0].conversation_id);
    EXPECT_EQ(manager.alert_counts(), (AlertCounts{1, 0, 0})) << "Info counts only in the total";
}

TEST_F(Alerts, ClearingOneConversationKeepsOthersAndItsQuietPeriod) {
    EXPECT_EQ(manager.alert_counts(), AlertCounts{});
    auto a = healthy("a");
    a.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    // Loss 0.5 is critical, so 'a' raises two alerts and 'b' one, three in all.
    a.webrtc_metrics.rtc_stats.packet_loss_rate = 0.5;
    auto b = healthy("b");
    b.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    manager.check_alerts(a);
    manager.check_alerts(b);
    // Clearing a conversation with no alerts removes nothing.
    manager.clear_alerts_for_connection("none");
    EXPECT_EQ(manager.alert_counts().total, 3u);

    manager.clear_alerts_for_connection("a");
    auto left = manager.get_active_alerts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].conversation_id, "b");

    // Clearing dropped the active alerts of 'a' but not its quiet-period entries, so re-checking
    // within 300 s raises nothing.
    manager.check_alerts(a);
    EXPECT_EQ(manager.alert_counts().total, 1u) << "the quiet period outlives the clearing";
}

TEST_F(Alerts, CleanupForgetsQuietPeriodsAfterADayButKeepsActiveAlerts) {
    AlertThresholds long_quiet;
    long_quiet.alert_cooldown_secs = 200000;  // longer than a day: only the clean-up ends it
    AlertManager mgr(long_quiet, clock);
    auto m = healthy("day");
    m.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    auto kept = healthy("kept");
    kept.webrtc_metrics.rtc_stats.rtt_ms = 300.0;
    mgr.check_alerts(m);
    mgr.check_alerts(kept);
    // 'day' is cleared, leaving only its quiet-period entry for cleanup_old_alerts to remove,
    // while 'kept' stays active.
    mgr.clear_alerts_for_connection("day");

    // 86399 s is one second short of 24 hours, so the entry survives the clean-up and the check is
    // still held back.
    clock->advance(Duration::from_secs(86399));
    mgr.cleanup_old_alerts();
    mgr.check_alerts(m);
    EXPECT_EQ(mgr.alert_counts().total, 1u) << "a day less a second: still quiet";

    // At exactly 86400 s the entry is forgotten, and the next check raises a new alert for 'day'.
    clock->advance(Duration::from_secs(1));
    mgr.cleanup_old_alerts();
    mgr.check_alerts(m);
    EXPECT_EQ(mgr.alert_counts().total, 2u) << "forgotten after a whole day";
    auto alerts = mgr.get_active_alerts();
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                            [](const Alert& a) { return a.conversation_id == "kept"; }),
              1)
        << "active alerts are never pruned";
}

TEST(AlertNames, EveryTypeAndSeverity) {
    // Each type's name matches its enumerator, and its display form is the same words separated by
    // spaces.
    const std::vector<std::tuple<AlertType, const char*, const char*>> types = {
        {AlertType::HighLatency, "HighLatency", "High Latency"},
        {AlertType::PacketLoss, "PacketLoss", "Packet Loss"},
        {AlertType::LowBandwidth, "LowBandwidth", "Low Bandwidth"},
        {AlertType::ConnectionDegraded, "ConnectionDegraded", "Connection Degraded"},
        {AlertType::ICEConnectionFailed, "ICEConnectionFailed", "ICE Connection Failed"},
        {AlertType::DTLSHandshakeFailed, "DTLSHandshakeFailed", "DTLS Handshake Failed"},
        {AlertType::HighErrorRate, "HighErrorRate", "High Error Rate"},
        {AlertType::MessageQueueBacklog, "MessageQueueBacklog", "Message Queue Backlog"},
        {AlertType::ResourceExhaustion, "ResourceExhaustion", "Resource Exhaustion"},
        {AlertType::UnusualTrafficPattern, "UnusualTrafficPattern", "Unusual Traffic Pattern"},
    };
    for (const auto& [type, name, display] : types) {
        EXPECT_EQ(alert_type_name(type), name);
        EXPECT_EQ(alert_type_display(type), display);
    }
    EXPECT_EQ(severity_name(AlertSeverity::Info), "Info");
    EXPECT_EQ(severity_name(AlertSeverity::Warning), "Warning");
    EXPECT_EQ(severity_name(AlertSeverity::Critical), "Critical");
}

// The expected lines show the log level following severity: Warning logs as WARN and Critical as
// ERROR, while Info also logs at WARN. Each line carries the display name and a conversation id
// written as Some(...) or None.
void check_alert_log_lines() {
    auto& capture = test_support::LogCapture::get();
    auto clock = std::make_shared<ManualClock>();
    AlertManager manager(AlertThresholds{}, clock);
    auto m = healthy("cv");
    // 200.26 exceeds 200 and prints as 200.3 at one decimal place.
    m.webrtc_metrics.rtc_stats.rtt_ms = 200.26;
    m.webrtc_metrics.rtc_stats.packet_loss_rate = 0.5;
    // Discards earlier lines so only this call's output is compared.
    capture.clear();
    manager.check_alerts(m);
    manager.raise_alert(AlertType::ResourceExhaustion, AlertSeverity::Info, "no memory",
                        std::nullopt, std::nullopt);
    auto lines = capture.take();
    std::vector<std::string> got;
    for (const auto& l : lines) {
        // Keeps only lines under the alerts target, since other code may log during these calls.
        if (l.target == kAlertsTarget) {
            got.push_back(std::string(platform::log::level_name(l.level)) + " " + l.message);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "WARN RTT increased to 200.3ms (alert_type: High Latency, "
                       "conversation_id: Some(\"cv\"))",
                       "ERROR Packet loss at 50.0% (alert_type: Packet Loss, conversation_id: "
                       "Some(\"cv\"))",
                       "WARN no memory (alert_type: Resource Exhaustion, conversation_id: None)",
                   }));
    // Clearing logs one line per removed alert. The line names the alert id, which varies, so only
    // its start and end are checked, along with the bare conversation id.
    manager.clear_alerts_for_connection("cv");
    auto cleared = capture.take_messages(kAlertsTarget);
    ASSERT_EQ(cleared.size(), 2u);
    for (const auto& line : cleared) {
        EXPECT_TRUE(line.starts_with("Alert cleared for closed connection (alert_id: ")) << line;
        EXPECT_TRUE(line.ends_with(", conversation_id: cv)")) << line;
    }
}

TEST(AlertLog, Lines) {
    test_support::in_child_process([] { check_alert_log_lines(); });
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics::alerts_test
