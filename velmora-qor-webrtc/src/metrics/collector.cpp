/*
 * Tracks per-conversation metrics in a map of ConnectionTracker entries keyed by conversation id,
 * plus one aggregated snapshot and a background-task flag, each behind its own PoisonRwLock.
 * Registering installs a tracker with a fresh registration number. The record methods find that
 * tracker under the map's read lock and either bump its atomic counters and histories or change
 * its metrics through update_tracker. Unregistering erases the tracker and, still under the map's
 * write lock, clears its alerts, which fixes the lock order between the collector and the alert
 * store. One global instance, created on first use and never destroyed, serves the whole process.
 */
#include "velmora-qor-webrtc/src/metrics/collector.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::metrics {

using platform::async::Clock;
using platform::async::Duration;
using platform::text::float_display;

std::shared_ptr<MetricsCollector> MetricsCollector::create(std::shared_ptr<Clock> clock) {
    return std::make_shared<MetricsCollector>(std::move(clock));
}

// The alert manager shares the collector's clock and uses default thresholds; the aggregated
// snapshot starts empty at construction's wall time, and the task flag starts false.
MetricsCollector::MetricsCollector(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      alerts_(AlertThresholds{}, clock_),
      aggregated_(AggregatedMetrics::empty_at(clock_->wall_now())),
      tasks_running_(false),
      created_at_(clock_->now()) {}

void MetricsCollector::register_connection(std::string_view conversation_id,
                                           std::string_view tube_id) {
    // Built outside the lock to keep the write section short.
    auto tracker = std::make_unique<ConnectionTracker>(
        std::string(conversation_id), std::string(tube_id), clock_->now(), clock_->wall_now());
    // fetch_add returns the old value, so numbers start at 1 and every registration gets a new
    // one; the third call gets 3.
    tracker->registration = registrations_.fetch_add(1) + 1;
    // Re-registering an id replaces both its tracker and its number, so a later
    // unregister_connection_if carrying the old number leaves the new tracker in place. The debug
    // line follows the write's own result.
    bool inserted = connections_.write([&](TrackerMap& map) {
        map.insert_or_assign(std::string(conversation_id), std::move(tracker));
    });
    if (inserted) {
        VQ_DEBUG(kCollectorTarget,
                 "Registered connection for metrics tracking (conversation_id: {}, tube_id: {})",
                 conversation_id, tube_id);
    }
}

void MetricsCollector::unregister_connection(std::string_view conversation_id) {
    unregister_matching(conversation_id, std::nullopt);
}

// For example, after "a" is registered as 3 and then again as 4, a call with 3 does nothing and a
// call with 4 removes it.
void MetricsCollector::unregister_connection_if(std::string_view conversation_id,
                                                uint64_t registration) {
    unregister_matching(conversation_id, registration);
}

void MetricsCollector::unregister_matching(std::string_view conversation_id,
                                           std::optional<uint64_t> registration) {
    connections_.write([&](TrackerMap& map) {
        auto it = map.find(conversation_id);
        if (it == map.end() || (registration && it->second->registration != *registration)) {
            return;
        }
        map.erase(it);
        // Called inside the map's write lock, so the alert locks always come after it, matching
        // the order check_alerts callers use.
        alerts_.clear_alerts_for_connection(conversation_id);
        VQ_DEBUG(kCollectorTarget,
                 "Unregistered connection from metrics tracking (conversation_id: {})",
                 conversation_id);
    });
}

void MetricsCollector::record_message_sent(std::string_view conversation_id, uint64_t bytes,
                                           std::optional<Duration> latency) {
    record_message(Direction::Sent, conversation_id, bytes, latency);
}

void MetricsCollector::record_message_received(std::string_view conversation_id, uint64_t bytes,
                                               std::optional<Duration> latency) {
    record_message(Direction::Received, conversation_id, bytes, latency);
}

// A read lock is enough for the counter updates because they are atomics, so several recorders can
// run side by side.
void MetricsCollector::record_message(Direction direction, std::string_view conversation_id,
                                      uint64_t bytes, std::optional<Duration> latency) {
    connections_.read([&](const TrackerMap& map) {
        auto it = map.find(conversation_id);
        if (it == map.end()) {
            return;
        }
        ConnectionTracker& t = *it->second;
        const bool sent = direction == Direction::Sent;
        auto& count = sent ? t.counters.messages_sent : t.counters.messages_received;
        auto& total = sent ? t.counters.total_bytes_sent : t.counters.total_bytes_received;
        // msg_count includes this message, so the debug line below fires on the 100th, 200th and
        // later hundredth sent message, and on any send over 1024 bytes.
        uint64_t msg_count = count.fetch_add(1, std::memory_order_relaxed) + 1;
        total.fetch_add(bytes, std::memory_order_relaxed);
        auto now = clock_->now();
        // Latency enters its history only when given, while byte sizes are recorded for every
        // message.
        if (latency) {
            t.latency_history.record(whole_millis(*latency), now);
        }
        t.bytes_history.record(static_cast<double>(bytes), now);
        if (sent && (bytes > 1024 || msg_count % 100 == 0)) {
            VQ_DEBUG(kCollectorTarget,
                     "Message sent activity (conversation_id: {}, bytes: {}, msg_count: {})",
                     conversation_id, bytes, msg_count);
        }
        // Per-message lines appear only in verbose mode; the check comes after the sampled line,
        // so that line is unaffected.
        if (!is_verbose_logging()) {
            return;
        }
        if (sent) {
            VQ_DEBUG(kCollectorTarget, "Recorded message sent (conversation_id: {}, bytes: {})",
                     conversation_id, bytes);
        } else {
            VQ_DEBUG(kCollectorTarget, "Recorded message received (conversation_id: {}, bytes: {})",
                     conversation_id, bytes);
        }
    });
}

void MetricsCollector::record_error(std::string_view conversation_id, std::string_view error_type) {
    connections_.read([&](const TrackerMap& map) {
        auto it = map.find(conversation_id);
        if (it == map.end()) {
            return;
        }
        ConnectionTracker& t = *it->second;
        t.counters.total_errors.fetch_add(1, std::memory_order_relaxed);
        // Each error adds 1.0 to the error history, stamped with clock_->now() rather than wall
        // time.
        t.error_history.record(1.0, clock_->now());
        VQ_DEBUG(kCollectorTarget, "Recorded error (conversation_id: {}, error_type: {})",
                 conversation_id, error_type);
    });
}

void MetricsCollector::record_ice_gathering_started(std::string_view conversation_id,
                                                    double timestamp_ms) {
    update_tracker(conversation_id, [&](ConnectionTracker& t) {
        auto& first = t.metrics.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms;
        // Only the first start is kept; later calls leave it unchanged but still log.
        if (!first) {
            first = timestamp_ms;
        }
        VQ_DEBUG(kCollectorTarget, "ICE gathering started (conversation_id: {}, timestamp: {})",
                 conversation_id, float_display(timestamp_ms));
    });
}

void MetricsCollector::record_ice_gathering_completed(std::string_view conversation_id,
                                                      double timestamp_ms) {
    update_tracker(conversation_id, [&](ConnectionTracker& t) {
        auto& webrtc = t.metrics.webrtc_metrics;
        auto& ice = webrtc.rtc_stats.ice_stats;
        // Completion always overwrites the stored time, and the duration uses whichever start was
        // kept: a start of 1000.0 and a completion of 1250.5 give 250.5 ms, while a completion of
        // 990 gives 0.
        ice.gathering_complete_time_ms = timestamp_ms;
        if (ice.first_candidate_time_ms) {
            // The two ends are read on different threads (and the wall clock may step back), so
            // a completion can carry an earlier reading than the start it follows.
            double took = std::max(0.0, timestamp_ms - *ice.first_candidate_time_ms);
            webrtc.connection_legs.ice_connection_establishment_ms = took;
            VQ_DEBUG(kCollectorTarget,
                     "ICE gathering completed (conversation_id: {}, duration: {:.1f}ms)",
                     conversation_id, took);
        } else {
            VQ_DEBUG(kCollectorTarget,
                     "ICE gathering completed (conversation_id: {}, timestamp: {})",
                     conversation_id, float_display(timestamp_ms));
        }
    });
}

void MetricsCollector::record_turn_allocation(std::string_view conversation_id,
                                              double allocation_time_ms, bool success) {
    update_tracker(conversation_id, [&](ConnectionTracker& t) {
        auto& webrtc = t.metrics.webrtc_metrics;
        auto& ice = webrtc.rtc_stats.ice_stats;
        ice.turn_allocation_time_ms = allocation_time_ms;
        webrtc.connection_legs.turn_allocation_latency_ms = allocation_time_ms;
        // A running blend that halves the weight of older outcomes; the first outcome (or any
        // outcome after a rate of exactly zero) sets it outright.
        double s = success ? 1.0 : 0.0;
        double& rate = ice.turn_allocation_success_rate;
        // For example, a success gives 1.0, a following failure 0.5, another failure 0.25 and then
        // a success 0.625. A failure first leaves 0.0, so the next success jumps straight to 1.0.
        rate = rate == 0.0 ? s : (rate + s) * 0.5;
        VQ_DEBUG(kCollectorTarget,
                 "TURN allocation recorded (conversation_id: {}, time: {:.1f}ms, success: {})",
                 conversation_id, allocation_time_ms, success);
    });
}

// Returns a copy of the metrics taken under the read lock; nullopt for an unknown id or a failed
// read.
std::optional<ConnectionMetrics> MetricsCollector::get_connection_metrics(
    std::string_view conversation_id) const {
    return connections_
        .read([&](const TrackerMap& map) -> std::optional<ConnectionMetrics> {
            auto it = map.find(conversation_id);
            if (it == map.end()) {
                return std::nullopt;
            }
            return it->second->metrics;
        })
        .value_or(std::nullopt);
}

std::optional<ConnectionMetrics> MetricsCollector::get_connection_metrics_by_tube(
    std::string_view tube_id) const {
    // A linear scan that returns the first tracker it meets with a matching tube id.
    return connections_
        .read([&](const TrackerMap& map) -> std::optional<ConnectionMetrics> {
            for (const auto& [id, tracker] : map) {
                if (tracker->metrics.tube_id == tube_id) {
                    return tracker->metrics;
                }
            }
            return std::nullopt;
        })
        .value_or(std::nullopt);
}

AggregatedMetrics MetricsCollector::get_aggregated() const {
    // On a failed read, the fallback is a fresh empty snapshot stamped now, not the last stored
    // one.
    auto copy = aggregated_.read([](const AggregatedMetrics& a) { return a; });
    return copy ? *copy : AggregatedMetrics::empty_at(clock_->wall_now());
}

// Passes through the write's own result.
bool MetricsCollector::store_aggregated(const AggregatedMetrics& aggregated) {
    return aggregated_.write([&](AggregatedMetrics& a) { a = aggregated; });
}

bool MetricsCollector::is_registered(std::string_view conversation_id) const {
    return connections_
        .read([&](const TrackerMap& map) { return map.find(conversation_id) != map.end(); })
        .value_or(false);
}

// Each entry pairs the id and tube id with the registration number a caller can pass back to
// unregister_connection_if.
std::vector<MetricsCollector::Registration> MetricsCollector::registrations() const {
    return connections_
        .read([](const TrackerMap& map) {
            std::vector<Registration> out;
            out.reserve(map.size());
            for (const auto& [id, tracker] : map) {
                out.push_back({id, tracker->metrics.tube_id, tracker->registration});
            }
            return out;
        })
        .value_or(std::vector<Registration>{});
}

size_t MetricsCollector::connection_count() const {
    return connections_.read([](const TrackerMap& map) { return map.size(); }).value_or(0);
}

// The map is cleared under its write lock and the aggregated snapshot is reset afterwards under
// its own lock, so a reader can briefly see no connections but the old totals.
void MetricsCollector::clear_all_connections() {
    connections_.write([](TrackerMap& map) {
        size_t removed = map.size();
        map.clear();
        VQ_DEBUG(kCollectorTarget, "Cleared all {} connections from metrics tracking", removed);
    });
    auto fresh = AggregatedMetrics::empty_at(clock_->wall_now());
    if (aggregated_.write([&](AggregatedMetrics& a) { a = fresh; })) {
        VQ_DEBUG(kCollectorTarget, "Cleared aggregated metrics");
    }
}

void MetricsCollector::shutdown() {
    VQ_INFO(kCollectorTarget, "Shutting down metrics collector background tasks");
    // Only clears the flag; it does not wait for the tasks to stop.
    tasks_running_.write([](bool& running) { running = false; });
    VQ_DEBUG(kCollectorTarget,
             "Metrics collector shutdown initiated - tasks will exit on next tick");
}

bool MetricsCollector::tasks_running() const {
    // A failed read reports the tasks as not running.
    return tasks_running_.read([](bool running) { return running; }).value_or(false);
}

namespace {

// Never destroyed: detached tasks may still use it while the process exits.
const std::shared_ptr<MetricsCollector>& global_collector() {
    // A static local initializer runs once even under concurrent first calls, so the background
    // tasks start exactly once.
    static const auto* global = [] {
        auto* collector = new std::shared_ptr<MetricsCollector>(MetricsCollector::create());
        (*collector)->start_background_tasks();
        return collector;
    }();
    return *global;
}

}  // namespace

// Each call hands out a new reference to the same collector.
std::shared_ptr<MetricsCollector> metrics_collector_shared() {
    return global_collector();
}

// Returns a reference to that same instance, valid for the rest of the process.
MetricsCollector& METRICS_COLLECTOR() {
    return *global_collector();
}

}  // namespace velmora_qor_webrtc::metrics
