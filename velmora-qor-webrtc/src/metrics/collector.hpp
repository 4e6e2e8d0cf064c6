#pragma once
// The process-wide store of measurements about tunnelled conversations: one tracker per
// conversation id, the system-wide aggregate and the alert store. Unknown conversation ids are
// ignored everywhere, since channel code passes its channel id whether or not a tube registered
// it. Per-message recording takes the map's read lock only, so many conversations count in
// parallel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "velmora-qor-webrtc/src/metrics/alerts.hpp"
#include "velmora-qor-webrtc/src/metrics/connection_metrics.hpp"
#include "velmora-qor-webrtc/src/metrics/poison_lock.hpp"
#include "velmora-qor-webrtc/src/metrics/snapshot.hpp"
#include "velmora-qor-webrtc/src/metrics/tasks.hpp"
#include "velmora-qor-webrtc/src/metrics/tracker.hpp"
#include "velmora-qor-webrtc/src/metrics/webrtc_report.hpp"

namespace platform::rtc {
struct StatsReport;
}

namespace velmora_qor_webrtc::metrics {

inline constexpr const char* kCollectorTarget = "velmora_qor_webrtc::metrics::collector";

class MetricsCollector : public std::enable_shared_from_this<MetricsCollector> {
  public:
    // The global is built with the system clock; tests pass a manual one.
    static std::shared_ptr<MetricsCollector> create(
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system());

    // Starts the conversation afresh: an existing tracker of the same id is replaced.
    void register_connection(std::string_view conversation_id, std::string_view tube_id);
    // Also clears the conversation's alerts.
    void unregister_connection(std::string_view conversation_id);
    // The same, only while the record is still the one `registration` made: a sweep that looked
    // at a record must not remove one registered again since.
    void unregister_connection_if(std::string_view conversation_id, uint64_t registration);

    void record_message_sent(std::string_view conversation_id, uint64_t bytes,
                             std::optional<platform::async::Duration> latency);
    void record_message_received(std::string_view conversation_id, uint64_t bytes,
                                 std::optional<platform::async::Duration> latency);
    // The error type is only logged.
    void record_error(std::string_view conversation_id, std::string_view error_type);

    // Timestamps and times in milliseconds.
    void record_ice_gathering_started(std::string_view conversation_id, double timestamp_ms);
    void record_ice_gathering_completed(std::string_view conversation_id, double timestamp_ms);
    void record_turn_allocation(std::string_view conversation_id, double allocation_time_ms,
                                bool success);

    // Folds one statistics report of the conversation's peer connection into its record: what
    // each entry counted since the previous admitted report, the round-trip time, candidates and
    // selected pair, then the derived figures and quality; alerts at most every 30 s. A report
    // within 500 ms of the previous admitted one is dropped whole.
    void update_webrtc_stats(std::string_view conversation_id, const WebRtcStatsReport& report);
    void update_webrtc_stats(std::string_view conversation_id,
                             const platform::rtc::StatsReport& report);

    std::optional<ConnectionMetrics> get_connection_metrics(std::string_view conversation_id) const;
    // The first record in conversation-id order whose tube id matches.
    std::optional<ConnectionMetrics> get_connection_metrics_by_tube(std::string_view tube_id) const;
    AggregatedMetrics get_aggregated() const;
    // False (and nothing written) once the aggregate's lock is poisoned.
    bool store_aggregated(const AggregatedMetrics& aggregated);
    size_t connection_count() const;
    bool is_registered(std::string_view conversation_id) const;
    struct Registration {
        std::string conversation_id;
        std::string tube_id;
        uint64_t registration;
    };
    // Every record with the registration that made it; empty when the map is poisoned.
    std::vector<Registration> registrations() const;
    // Runs fn(const ConnectionMetrics&) for every record under the map's read lock; false when
    // the map is poisoned.
    template <class F>
    bool for_each_metrics(F&& fn) const {
        return connections_.read([&](const TrackerMap& map) {
            for (const auto& [id, tracker] : map) {
                fn(std::as_const(tracker->metrics));
            }
        });
    }

    // Copies of every record, the aggregate and the active alerts, each taken under its own lock.
    MetricsSnapshot get_metrics_snapshot() const;
    // A fresh snapshot as pretty-printed JSON, or the writer's error.
    tl::expected<std::string, std::string> export_snapshot_json() const;
    // Removes every tracker and resets the aggregate; alerts stay.
    void clear_all_connections();

    // Starts the periodic tasks (metrics/tasks.hpp) unless they run already: by default on the
    // process-wide runtime, whichever thread calls.
    void start_background_tasks();
    void start_background_tasks(const BackgroundTaskSettings& settings);
    // Asks the periodic tasks to end at their next tick; does not wait.
    void shutdown();
    bool tasks_running() const;
    // True once the idle heartbeat line was logged, until activity is seen again.
    std::atomic<bool>& heartbeat_idle() { return heartbeat_idle_; }

    platform::async::Instant created_at() const { return created_at_; }
    // Time since construction on the collector's monotonic clock (zero if it reads earlier).
    platform::async::Duration uptime() const { return clock_->elapsed_since(created_at_); }
    const std::shared_ptr<platform::async::Clock>& clock() const { return clock_; }
    AlertManager& alerts() { return alerts_; }
    const AlertManager& alerts() const { return alerts_; }

    // Runs fn(ConnectionTracker&) under the map's write lock. False when the id is unregistered
    // or the map is poisoned; an exception leaving fn poisons the map for good.
    template <class F>
    bool update_tracker(std::string_view conversation_id, F&& fn) {
        bool found = false;
        connections_.write([&](TrackerMap& map) {
            auto it = map.find(conversation_id);
            if (it != map.end()) {
                found = true;
                std::forward<F>(fn)(*it->second);
            }
        });
        return found;
    }

    explicit MetricsCollector(std::shared_ptr<platform::async::Clock> clock);

  private:
    void unregister_matching(std::string_view conversation_id,
                             std::optional<uint64_t> registration);
    friend class BackgroundTasks;
    using TrackerMap = std::map<std::string, std::unique_ptr<ConnectionTracker>, std::less<>>;
    enum class Direction { Sent, Received };

    void record_message(Direction direction, std::string_view conversation_id, uint64_t bytes,
                        std::optional<platform::async::Duration> latency);

    std::shared_ptr<platform::async::Clock> clock_;
    PoisonRwLock<TrackerMap> connections_;
    std::atomic<uint64_t> registrations_{0};
    AlertManager alerts_;
    PoisonRwLock<AggregatedMetrics> aggregated_;
    PoisonRwLock<bool> tasks_running_;
    std::atomic<bool> heartbeat_idle_{false};
    std::mutex background_mu_;  // guards background_, taken after the runtime's own lock
    std::shared_ptr<BackgroundTasks::Running> background_;
    platform::async::Instant created_at_;
};

// The one collector of the process, built on first use (which also starts its background tasks).
MetricsCollector& METRICS_COLLECTOR();
// The same collector in shared ownership, for tasks that must keep it.
std::shared_ptr<MetricsCollector> metrics_collector_shared();

}  // namespace velmora_qor_webrtc::metrics
