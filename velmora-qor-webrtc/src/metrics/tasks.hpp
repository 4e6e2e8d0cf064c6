#pragma once
// The collector's periodic tasks: the system-wide aggregate with its heartbeat line (every 10 s),
// the statistics collection that also lets go of conversations whose tube is gone or dead (every
// 5 s), the clean-up of old alerts and unused tubes (every 300 s) and the sweeper of tubes whose
// peer connection stayed down (at the configured interval). Tubes are closed only through the
// registry's close request with the reason Timeout, so they take the registry's normal close path.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace velmora_qor_webrtc::metrics {

class MetricsCollector;

// The target of the lines about the registry's tubes that the clean-up task writes.
inline constexpr const char* kTubeRegistryTarget = "velmora_qor_webrtc::tube_registry";

struct BackgroundTaskSettings {
    platform::async::Duration aggregation_period = platform::async::Duration::from_secs(10);
    platform::async::Duration stats_period = platform::async::Duration::from_secs(5);
    platform::async::Duration cleanup_period = platform::async::Duration::from_secs(300);
    // Asked before every sweep; none means the environment setting. Zero counts as one second,
    // so that a sweeper told not to wait does not spin.
    std::function<platform::async::Duration()> sweep_interval;
    // None means the process-wide runtime, whichever thread starts the tasks; the tasks then
    // follow it onto every runtime built after a shutdown.
    std::shared_ptr<platform::async::Runtime> runtime;
};

// Every task reads the collector's clock, so a test drives the periods with a manual one.
class BackgroundTasks {
  public:
    // One pass of each task, as its tick runs it.
    static void aggregate_once(MetricsCollector& collector);
    // The number of conversations whose statistics were collected.
    static platform::async::Task<size_t> collect_stats_once(
        std::shared_ptr<MetricsCollector> collector);
    static platform::async::Task<void> cleanup_once(std::shared_ptr<MetricsCollector> collector);
    // The number of stale tubes found, whether or not their close succeeded.
    static platform::async::Task<size_t> sweep_once(std::shared_ptr<MetricsCollector> collector);

    // The sweeper's wait before its next sweep.
    static platform::async::Duration sweep_wait(const BackgroundTaskSettings& settings);

  private:
    friend class MetricsCollector;
    struct Running;
    using Pass = platform::async::Task<void> (*)(std::shared_ptr<MetricsCollector>);

    // Spawns the tasks of `running` that are not alive, on `runtime`.
    static void spawn_missing(const std::shared_ptr<MetricsCollector>& collector,
                              const std::shared_ptr<Running>& running,
                              const std::shared_ptr<platform::async::Runtime>& runtime);
    static void follow_runtime_rebuilds(std::weak_ptr<MetricsCollector> collector);
    // The collector still wants the tasks of `running`: they run and no later start replaced them.
    static bool still_wanted(MetricsCollector& collector, const Running* running);

    static platform::async::Task<void> run_task(size_t index,
                                                std::shared_ptr<MetricsCollector> collector,
                                                std::shared_ptr<Running> running);
    static platform::async::Task<void> periodic(std::shared_ptr<MetricsCollector> collector,
                                                std::shared_ptr<Running> running,
                                                platform::async::Duration period, Pass pass,
                                                const char* exit_line);
    static platform::async::Task<void> sweeper(std::shared_ptr<MetricsCollector> collector,
                                               std::shared_ptr<Running> running);
    static platform::async::Task<void> aggregation_pass(
        std::shared_ptr<MetricsCollector> collector);
    static platform::async::Task<void> stats_pass(std::shared_ptr<MetricsCollector> collector);
};

}  // namespace velmora_qor_webrtc::metrics
