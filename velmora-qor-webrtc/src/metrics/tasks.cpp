/*
 * Runs the metrics collector's four background loops on the async runtime and holds the pass each
 * loop performs: aggregation, stats collection, cleanup of alerts and tubes, and the stale-tube
 * sweep. start_background_tasks claims tasks_running_, records a Running set in background_ under
 * background_mu_, and spawns one task per slot. Every loop waits, asks still_wanted, and exits
 * once the collector stops or a newer set replaces its own. Sets started without an explicit
 * runtime register a rebuild hook that respawns finished slots on the new runtime. The passes walk
 * copies of the registry's ids or entries and close tubes with the timeout reason.
 */
#include "velmora-qor-webrtc/src/metrics/tasks.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc::metrics {

using platform::async::Clock;
using platform::async::Duration;
using platform::async::Instant;
using platform::async::Task;
using platform::rtc::PeerConnectionState;

namespace {

// Inactivity after which the stats pass force-closes a disconnected or failed tube.
constexpr Duration kStatsStaleAfter = Duration::from_secs(60);
// Longer inactivity used by the cleanup pass for channel-less tubes and by the sweeper for down
// ones.
constexpr Duration kTubeStaleAfter = Duration::from_secs(300);

// The debug form of an optional state: "Some(Failed)", or "None" without a peer connection.
std::string optional_state_text(const std::optional<PeerConnectionState>& state) {
    if (!state) {
        return "None";
    }
    return fmt::format("Some({})", connection_state_name(*state));
}

// No state, meaning no peer connection, does not count as down; only Disconnected and Failed do.
bool is_down(const std::optional<PeerConnectionState>& state) {
    return state &&
           (*state == PeerConnectionState::Disconnected || *state == PeerConnectionState::Failed);
}

// The registry's tubes, or none while the tube layer has not installed it.
std::vector<std::pair<std::string, TubeRef>> registry_entries() {
    // Without an installed registry both passes get an empty list and do nothing.
    auto registry = tube_registry();
    return registry ? registry->entries() : std::vector<std::pair<std::string, TubeRef>>{};
}

std::vector<std::string> registry_tube_ids() {
    auto registry = tube_registry();
    return registry ? registry->tube_ids() : std::vector<std::string>{};
}

Task<tl::expected<void, std::string>> close_for_timeout(std::string tube_id) {
    // Taking tube_id by value keeps the id inside the coroutine frame for the whole close,
    // whatever the caller's string does meanwhile.
    auto closing = close_tube(std::move(tube_id), CloseConnectionReason::Timeout);
    co_return co_await std::move(closing);
}

// Sums over the visited records, before the means are taken.
struct AggregateSums {
    // Only nonzero average RTTs enter the mean: RTTs of 0, 20 and 40 ms give 30 ms, not 20.
    double rtt = 0.0;
    uint32_t rtt_count = 0;
    double p95 = 0.0;
    double p99 = 0.0;
    uint32_t latency_count = 0;
    double loss = 0.0;
    double throughput = 0.0;
    double bandwidth = 0.0;
    // Indexed by the quality's numeric value; aggregate_once reads slots 0 to 3 as excellent,
    // good, fair and poor, and at() throws on any value above 3.
    std::array<uint32_t, 4> by_quality{};
    // Distinct tube ids among the records, so several conversations on one tube count it once.
    std::unordered_set<std::string> tubes;

    void add(const ConnectionMetrics& m, platform::async::WallTime now) {
        tubes.insert(m.tube_id);
        const double rtt_ms = whole_millis(m.avg_rtt);
        if (rtt_ms != 0.0) {
            rtt += rtt_ms;
            ++rtt_count;
        }
        const double p95_ms = whole_millis(m.p95_latency);
        const double p99_ms = whole_millis(m.p99_latency);
        // A connection counts toward the percentile means when either percentile is nonzero, and
        // then both are added.
        if (p95_ms != 0.0 || p99_ms != 0.0) {
            p95 += p95_ms;
            p99 += p99_ms;
            ++latency_count;
        }
        loss += m.webrtc_metrics.rtc_stats.packet_loss_rate;
        // Throughput and bandwidth are computed at the aggregation time and summed, not averaged.
        throughput += m.message_throughput(now);
        bandwidth += m.bandwidth_utilization(now);
        ++by_quality.at(static_cast<size_t>(m.connection_quality));
    }
};

void write_heartbeat(std::atomic<bool>& idle_logged, const AggregatedMetrics& a) {
    // Heartbeat lines appear only with verbose logging; idle_logged is otherwise left unchanged.
    if (!is_verbose_logging()) {
        return;
    }
    if (a.active_connections != 0 || a.active_tubes != 0) {
        // Activity clears the flag, so the next idle period is announced again.
        idle_logged.store(false);
        VQ_DEBUG(kCollectorTarget,
                 "Metrics Heartbeat - Connections: {}, Tubes: {}, Avg RTT: {:.1f}ms, Packet Loss: "
                 "{:.2f}%, P95 Latency: {:.1f}ms, Throughput: {:.1f}KB/s, Quality: {}/{}/{}/{}, "
                 "Alerts: {}",
                 a.active_connections, a.active_tubes, whole_millis(a.avg_system_rtt),
                 a.avg_packet_loss * 100.0, whole_millis(a.avg_p95_latency),
                 a.total_bandwidth / 1024.0, a.excellent_connections, a.good_connections,
                 a.fair_connections, a.poor_connections, a.total_alerts);
        VQ_DEBUG(kCollectorTarget, "Aggregated metrics updated");
        return;
    }
    // exchange returns the previous value, so only the first idle pass after activity logs; later
    // idle passes stay silent.
    if (!idle_logged.exchange(true)) {
        VQ_DEBUG(kCollectorTarget,
                 "Metrics Heartbeat - System now IDLE (Connections: 0, Tubes: 0) - heartbeat "
                 "logging paused until activity resumes");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting and following the runtime

// The tasks of one start; a start after a shutdown replaces the set, and the tasks of an older
// set end at their next tick.
struct BackgroundTasks::Running {
    // Slots 0 to 3: aggregation, stats collection, cleanup, sweeper, as run_task maps them.
    static constexpr size_t kTasks = 4;

    BackgroundTaskSettings settings;
    std::array<platform::async::TaskHandle<void>, kTasks> handles;
    // Set once a rebuild hook exists for this collector and carried into later sets, so restarts
    // do not register another.
    bool follows_rebuilds = false;
};

void MetricsCollector::start_background_tasks() {
    start_background_tasks(BackgroundTaskSettings{});
}

void MetricsCollector::start_background_tasks(const BackgroundTaskSettings& settings) {
    // A cheap early exit; the claim below under background_mu_ decides.
    if (tasks_running()) {
        return;
    }
    // Asked before the collector's own lock: a runtime rebuild holds the runtime's lock while it
    // takes the collector's.
    auto runtime = settings.runtime;
    if (!runtime) {
        try {
            runtime = get_runtime();
        } catch (const std::exception& e) {
            VQ_DEBUG(kCollectorTarget,
                     "No async runtime available, skipping background metrics tasks ({})",
                     e.what());
            // Returning before the claim leaves tasks_running_ untouched, so a later start can
            // still succeed.
            return;
        }
    }
    auto self = shared_from_this();
    bool follow = false;
    {
        std::lock_guard lock(background_mu_);
        bool claimed = false;
        // Only the caller that finds the flag false claims it. If tasks_running_ is poisoned the
        // callback does not run, claimed stays false, and no tasks start.
        tasks_running_.write([&](bool& running) {
            claimed = !running;
            running = true;
        });
        if (!claimed) {
            return;
        }
        auto running = std::make_shared<BackgroundTasks::Running>();
        running->settings = settings;
        // Example: a first start without settings.runtime finds no earlier set, so follow is true
        // and this set is marked. A later restart copies true from the previous set and registers
        // nothing. A start given an explicit runtime never follows and only carries the earlier
        // mark.
        running->follows_rebuilds = background_ && background_->follows_rebuilds;
        follow = !settings.runtime && !running->follows_rebuilds;
        running->follows_rebuilds = running->follows_rebuilds || follow;
        // Replacing background_ makes still_wanted false for the older set's tasks, which exit at
        // their next tick.
        background_ = running;
        BackgroundTasks::spawn_missing(self, running, runtime);
    }
    // Registered after background_mu_ is released, so the collector's lock is not held while
    // calling on_runtime_rebuilt.
    if (follow) {
        // A weak pointer, so the hook does not keep the collector alive; after it is gone the hook
        // returns at once.
        BackgroundTasks::follow_runtime_rebuilds(weak_from_this());
    }
    VQ_DEBUG(kCollectorTarget,
             "Background metrics tasks started (aggregation, cleanup, stats collection, stale tube "
             "sweeper)");
}

void BackgroundTasks::follow_runtime_rebuilds(std::weak_ptr<MetricsCollector> weak) {
    // Runs under the runtime's lock: no logging here, since the logger may need the runtime.
    on_runtime_rebuilt([weak = std::move(weak)](const RuntimeHandle& runtime) {
        auto collector = weak.lock();
        if (!collector || !collector->tasks_running()) {
            return;
        }
        std::lock_guard lock(collector->background_mu_);
        auto running = collector->background_;
        // Sets pinned to an explicit runtime are left on it; others get their missing slots
        // spawned on the rebuilt runtime.
        if (running && !running->settings.runtime) {
            spawn_missing(collector, running, runtime);
        }
    });
}

void BackgroundTasks::spawn_missing(const std::shared_ptr<MetricsCollector>& collector,
                                    const std::shared_ptr<Running>& running,
                                    const std::shared_ptr<platform::async::Runtime>& runtime) {
    for (size_t i = 0; i < Running::kTasks; ++i) {
        auto& handle = running->handles.at(i);
        // Live handles are kept, so calling this again only fills empty or finished slots.
        if (handle.valid() && !handle.is_finished()) {
            continue;
        }
        // Each task holds shared pointers to the collector and its set, keeping both alive until
        // it returns.
        handle = runtime->spawn(run_task(i, collector, running));
    }
}

bool BackgroundTasks::still_wanted(MetricsCollector& collector, const Running* running) {
    if (!collector.tasks_running()) {
        return false;
    }
    std::lock_guard lock(collector.background_mu_);
    // Pointer identity tells whether this task's set is still the current one.
    return collector.background_.get() == running;
}

Task<void> BackgroundTasks::run_task(size_t index, std::shared_ptr<MetricsCollector> collector,
                                     std::shared_ptr<Running> running) {
    // The tasks are spawned under the collector's lock. Spawned from one of the runtime's own
    // threads (the first tube made by the registry actor creates the collector), a task may
    // start at once on that thread, and its first pass asks for that same lock: it lets the
    // spawner finish first.
    auto executor = co_await asio::this_coro::executor;
    // The post queues this coroutine's resumption behind work already on the executor instead of
    // continuing inline.
    co_await asio::post(executor, asio::use_awaitable);
    const auto& s = running->settings;
    std::optional<Task<void>> task;
    switch (index) {
        case 0:
            task.emplace(periodic(collector, running, s.aggregation_period, aggregation_pass,
                                  "Metrics aggregation task exiting"));
            break;
        case 1:
            task.emplace(periodic(collector, running, s.stats_period, stats_pass,
                                  "WebRTC stats collection task exiting"));
            break;
        case 2:
            task.emplace(periodic(collector, running, s.cleanup_period, cleanup_once,
                                  "Metrics cleanup task exiting"));
            break;
        // Any index past 2 runs the sweeper; spawn_missing only passes 0 to 3.
        default:
            task.emplace(sweeper(collector, running));
            break;
    }
    co_await std::move(*task);
}

Task<void> BackgroundTasks::periodic(std::shared_ptr<MetricsCollector> collector,
                                     std::shared_ptr<Running> running, Duration period, Pass pass,
                                     const char* exit_line) {
    platform::async::ClockInterval ticker(collector->clock(), period);
    for (;;) {
        // The stop check follows each tick, so a stopped or replaced loop ends at its next tick,
        // not at once.
        co_await ticker.tick();
        if (!still_wanted(*collector, running.get())) {
            VQ_DEBUG(kCollectorTarget, "{}", exit_line);
            co_return;
        }
        auto step = pass(collector);
        // Each pass is awaited before the next tick, so passes of one loop never overlap.
        co_await std::move(step);
    }
}

Task<void> BackgroundTasks::sweeper(std::shared_ptr<MetricsCollector> collector,
                                    std::shared_ptr<Running> running) {
    for (;;) {
        // A sleep rather than an interval: the wait is recomputed every round, so a changed sweep
        // interval applies from the next round, counted from the end of the last sweep.
        auto wait = collector->clock()->sleep(sweep_wait(running->settings));
        co_await std::move(wait);
        if (!still_wanted(*collector, running.get())) {
            VQ_DEBUG(kCollectorTarget, "Stale tube sweeper task exiting");
            co_return;
        }
        auto sweep = sweep_once(collector);
        co_await std::move(sweep);
    }
}

Duration BackgroundTasks::sweep_wait(const BackgroundTaskSettings& settings) {
    const Duration wait =
        settings.sweep_interval ? settings.sweep_interval() : stale_tube_sweep_interval();
    // A zero interval becomes 1 s so the loop cannot spin.
    return wait.is_zero() ? Duration::from_secs(1) : wait;
}

Task<void> BackgroundTasks::aggregation_pass(std::shared_ptr<MetricsCollector> collector) {
    // Aggregation is synchronous; the coroutine only fits it into the periodic loop.
    aggregate_once(*collector);
    co_return;
}

Task<void> BackgroundTasks::stats_pass(std::shared_ptr<MetricsCollector> collector) {
    auto pass = collect_stats_once(std::move(collector));
    co_await std::move(pass);
}

// ---------------------------------------------------------------------------------------------
// Aggregation

void BackgroundTasks::aggregate_once(MetricsCollector& c) {
    const auto now = c.clock()->wall_now();
    // The aggregate is rebuilt from zero each pass, so connections that left no longer count.
    AggregatedMetrics next = AggregatedMetrics::empty_at(now);
    AggregateSums sums;
    c.for_each_metrics([&](const ConnectionMetrics& m) {
        ++next.active_connections;
        sums.add(m, now);
    });
    if (sums.rtt_count > 0) {
        // Means are taken in milliseconds and turned back into Durations: summed RTTs of 60 ms
        // over 2 give 30 ms.
        next.avg_system_rtt = millis_duration(sums.rtt / sums.rtt_count);
    }
    if (sums.latency_count > 0) {
        next.avg_p95_latency = millis_duration(sums.p95 / sums.latency_count);
        next.avg_p99_latency = millis_duration(sums.p99 / sums.latency_count);
    }
    if (next.active_connections > 0) {
        // Loss averages over every connection, including ones with no loss, unlike the RTT and
        // percentile means.
        next.avg_packet_loss = sums.loss / next.active_connections;
    }
    next.total_message_throughput = sums.throughput;
    next.total_bandwidth = sums.bandwidth;
    next.active_tubes = static_cast<uint32_t>(sums.tubes.size());
    next.excellent_connections = sums.by_quality[0];
    next.good_connections = sums.by_quality[1];
    next.fair_connections = sums.by_quality[2];
    next.poor_connections = sums.by_quality[3];
    // Alert counts come from the alert store, not from the records visited.
    const AlertCounts alerts = c.alerts().alert_counts();
    next.total_alerts = alerts.total;
    next.critical_alerts = alerts.critical;
    next.warning_alerts = alerts.warning;

    c.store_aggregated(next);
    write_heartbeat(c.heartbeat_idle(), next);
}

// ---------------------------------------------------------------------------------------------
// Statistics

Task<size_t> BackgroundTasks::collect_stats_once(std::shared_ptr<MetricsCollector> c) {
    // Each record is removed only as it was seen here: the tube may register it again while the
    // sweep looks at the tube (a record made before the registry knew the tube, then made afresh).
    const auto seen = c->registrations();
    // Counts tubes whose stats report was fetched, whether or not it was applied.
    size_t collected = 0;
    for (const auto& record : seen) {
        const std::string& conversation_id = record.conversation_id;
        const std::string& tube_id = record.tube_id;
        // The record may have been unregistered since the copy was taken; such records are
        // skipped, not removed.
        if (!c->is_registered(conversation_id)) {
            if (verbose_enabled()) {
                VQ_DEBUG(kCollectorTarget,
                         "Skipping stats collection for unregistered connection (conversation_id: "
                         "{}, tube_id: {})",
                         conversation_id, tube_id);
            }
            continue;
        }
        // A tube missing from the registry has its record dropped without any close.
        TubeRef tube = find_tube(tube_id);
        if (!tube) {
            VQ_DEBUG(
                kCollectorTarget,
                "Tube not found in registry, auto-unregistering from metrics (conversation_id: "
                "{}, tube_id: {})",
                conversation_id, tube_id);
            c->unregister_connection_if(conversation_id, record.registration);
            continue;
        }
        // The three readings are taken before any decision; has_channels and the state also appear
        // in the warning below.
        const bool has_channels = co_await tube->has_active_channels();
        const auto state = tube->peer_connection_state();
        const bool stale = tube->is_stale(kStatsStaleAfter);
        if (!has_channels) {
            // Asked only for tubes without active channels; an empty, inactive tube loses its
            // record but is not closed here.
            const bool empty_and_inactive = co_await tube->is_empty_and_inactive();
            if (empty_and_inactive) {
                VQ_DEBUG(kCollectorTarget,
                         "Tube has no active channels and is stale, auto-unregistering from "
                         "metrics (conversation_id: {}, tube_id: {})",
                         conversation_id, tube_id);
                c->unregister_connection_if(conversation_id, record.registration);
                continue;
            }
        }
        // Down with 60 s of inactivity: the tube is closed with the timeout reason and its record
        // dropped whether the close succeeded or not.
        if (is_down(state) && stale) {
            VQ_WARN(kCollectorTarget,
                    "STALE TUBE DETECTED: Connection in failed/disconnected state with 60s "
                    "inactivity - force closing (conversation_id: {}, tube_id: {}, state: {}, "
                    "has_channels: {})",
                    conversation_id, tube_id, optional_state_text(state), has_channels);
            auto closing = close_for_timeout(tube_id);
            auto closed = co_await std::move(closing);
            if (closed) {
                VQ_DEBUG(kCollectorTarget, "Successfully force-closed stale tube (tube_id: {})",
                         tube_id);
            } else {
                VQ_ERROR(kCollectorTarget, "Failed to force-close stale tube: {} (tube_id: {})",
                         closed.error(), tube_id);
            }
            c->unregister_connection_if(conversation_id, record.registration);
            continue;
        }
        auto report = co_await tube->peer_connection_stats();
        // Without a stats report the record is kept and tried again next pass.
        if (!report) {
            if (verbose_enabled()) {
                VQ_DEBUG(kCollectorTarget,
                         "Failed to collect WebRTC stats (conversation_id: {}, tube_id: {}, "
                         "error: {})",
                         conversation_id, tube_id, "No peer connection available for stats");
            }
            continue;
        }
        // Stats go to the tube's own metrics conversation id, which may differ from the record's;
        // without one nothing is applied, though the tube still counts as collected.
        if (auto handle_conversation = tube->metrics_conversation_id()) {
            c->update_webrtc_stats(*handle_conversation, *report);
        }
        ++collected;
        if (verbose_enabled()) {
            VQ_DEBUG(kCollectorTarget, "Collected WebRTC stats (conversation_id: {}, tube_id: {})",
                     conversation_id, tube_id);
        }
    }
    if (collected > 0 && verbose_enabled()) {
        VQ_DEBUG(kCollectorTarget, "WebRTC stats collection completed (stats_collected: {})",
                 collected);
    }
    co_return collected;
}

// ---------------------------------------------------------------------------------------------
// Clean-up and sweeping

Task<void> BackgroundTasks::cleanup_once(std::shared_ptr<MetricsCollector> c) {
    // Alert pruning runs every cleanup pass, even with no registry installed.
    c->alerts().cleanup_old_alerts();

    // A snapshot of the registry: its map is never held while a tube is asked or closed, so the
    // registry can add and remove tubes meanwhile.
    std::vector<std::string> marked;
    const auto entries = registry_entries();
    for (const auto& entry : entries) {
        const std::string& tube_id = entry.first;
        const TubeRef& tube = entry.second;
        const std::string conversation(conversation_or_dash(tube->conversation_id()));
        const bool empty_and_inactive = co_await tube->is_empty_and_inactive();
        // An empty, inactive tube is marked without any staleness test; otherwise it needs no
        // active channels and 300 s of inactivity.
        if (empty_and_inactive) {
            VQ_DEBUG(kTubeRegistryTarget,
                     "Detected empty+inactive tube (tube_id: {}, conversation_id: {})", tube_id,
                     conversation);
            marked.push_back(tube_id);
            continue;
        }
        const bool has_channels = co_await tube->has_active_channels();
        if (!has_channels && tube->is_stale(kTubeStaleAfter)) {
            VQ_DEBUG(kTubeRegistryTarget, "Detected stale tube (tube_id: {}, conversation_id: {})",
                     tube_id, conversation);
            marked.push_back(tube_id);
        }
    }

    // Closing starts only after every tube in the copy was inspected.
    size_t closed = 0;
    for (const auto& tube_id : marked) {
        // Looked up again only to name the conversation; a tube gone by now is still closed by id,
        // and conversation_or_dash gets nullopt.
        TubeRef tube = find_tube(tube_id);
        const std::string conversation(
            conversation_or_dash(tube ? tube->conversation_id() : std::nullopt));
        // The reference is dropped before the close is awaited, so this pass holds none while the
        // tube closes.
        tube.reset();
        VQ_DEBUG(kTubeRegistryTarget, "Auto-closing stale tube (tube_id: {}, conversation_id: {})",
                 tube_id, conversation);
        auto closing = close_for_timeout(tube_id);
        auto result = co_await std::move(closing);
        if (result) {
            VQ_INFO(kTubeRegistryTarget,
                    "Successfully auto-closed stale tube (tube_id: {}, conversation_id: {})",
                    tube_id, conversation);
            // Only successful closes are counted for the summary line.
            ++closed;
        } else {
            VQ_WARN(kTubeRegistryTarget,
                    "Failed to auto-close stale tube: {} (tube_id: {}, conversation_id: {})",
                    result.error(), tube_id, conversation);
        }
    }
    if (closed > 0) {
        VQ_DEBUG(kCollectorTarget, "Cleaned up {} stale tubes during periodic maintenance", closed);
    }
    VQ_DEBUG(kCollectorTarget, "Metrics cleanup completed");
}

// Unlike the stats pass, a tube needs both a Disconnected or Failed state and 300 s of inactivity;
// it is closed but no metrics record is touched.
Task<size_t> BackgroundTasks::sweep_once(std::shared_ptr<MetricsCollector> /*collector*/) {
    VQ_DEBUG(kCollectorTarget, "Stale tube sweeper: Starting periodic sweep");
    size_t found = 0;
    const auto tube_ids = registry_tube_ids();
    for (const auto& tube_id : tube_ids) {
        TubeRef tube = find_tube(tube_id);
        if (!tube) {
            continue;
        }
        const auto state = tube->peer_connection_state();
        const bool stale = is_down(state) && tube->is_stale(kTubeStaleAfter);
        // Released before the close is awaited, as in the cleanup pass.
        tube.reset();
        if (!stale) {
            continue;
        }
        // found counts every stale tube seen, including those whose close failed, and is what the
        // summary and return report.
        ++found;
        VQ_WARN(kCollectorTarget,
                "Stale tube sweeper: Found stale tube (tube_id: {}, state: {}, inactive: 5min+)",
                tube_id, optional_state_text(state));
        auto closing = close_for_timeout(tube_id);
        auto result = co_await std::move(closing);
        if (result) {
            VQ_DEBUG(kCollectorTarget, "Stale tube sweeper: Closed stale tube (tube_id: {})",
                     tube_id);
        } else {
            VQ_ERROR(kCollectorTarget, "Stale tube sweeper: Failed to close tube: {} (tube_id: {})",
                     result.error(), tube_id);
        }
    }
    if (found == 0) {
        VQ_DEBUG(kCollectorTarget, "Stale tube sweeper: No stale tubes found");
    } else {
        VQ_DEBUG(kCollectorTarget, "Stale tube sweeper: Cleaned {} stale tubes", found);
    }
    co_return found;
}

}  // namespace velmora_qor_webrtc::metrics
