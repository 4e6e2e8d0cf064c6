/*
 * Watches the host's network for one conversation and hands each change to registered callbacks.
 * Two sources feed changes: an interface scan, whose first run only records a baseline and whose
 * later runs report differences from the last scan, and a background task that probes reachability
 * at each tick of `check_interval`. Every change goes through `dispatch`, which waits the settle
 * delay and then spawns each callback as its own task. The background tasks hold the monitor only
 * weakly, and `running_` and `generation_` decide when they end; the monitor must live in a
 * `shared_ptr`.
 */
#include "velmora-qor-webrtc/src/webrtc_network_monitor.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/time.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

constexpr uint8_t kConnectivityUnknown = 0;
constexpr uint8_t kUnreachable = 1;
constexpr uint8_t kReachable = 2;

// Only a move between reachable and unreachable is a change, so the first probe result, coming
// after unknown, reports nothing; from unknown to unreachable and then to reachable, only the
// second step yields `ConnectivityRestored`.
std::optional<NetworkChangeEvent> connectivity_change(uint8_t before, uint8_t now) {
    if (before == kReachable && now == kUnreachable) {
        return network_change::ConnectivityLost{};
    }
    if (before == kUnreachable && now == kReachable) {
        return network_change::ConnectivityRestored{};
    }
    return std::nullopt;
}

}  // namespace

NetworkMonitor::NetworkMonitor(NetworkMonitorConfig config,
                               std::optional<std::string> conversation_id, NetworkMonitorDeps deps)
    : config_(std::move(config)),
      conversation_id_(std::move(conversation_id)),
      deps_(std::move(deps)) {}

std::shared_ptr<NetworkMonitor> NetworkMonitor::create(NetworkMonitorConfig config,
                                                       std::optional<std::string> conversation_id,
                                                       NetworkMonitorDeps deps) {
    // A `shared_ptr` is required because `register_network_change_callback`,
    // `trigger_initial_scan` and `start_monitoring` call `shared_from_this` or `weak_from_this` on
    // it.
    return std::shared_ptr<NetworkMonitor>(
        new NetworkMonitor(std::move(config), std::move(conversation_id), std::move(deps)));
}

std::string_view NetworkMonitor::conversation() const {
    return conversation_id_ ? std::string_view(*conversation_id_) : std::string_view("-");
}

RuntimeHandle NetworkMonitor::runtime() const {
    return deps_.runtime ? deps_.runtime : get_runtime();
}

InterfaceTable NetworkMonitor::interfaces() const {
    std::lock_guard lock(interfaces_mu_);
    // Returns a copy, so the caller never reads the table while a scan replaces it.
    return interfaces_;
}

size_t NetworkMonitor::callback_count() const {
    std::lock_guard lock(callbacks_mu_);
    return callbacks_.size();
}

size_t NetworkMonitor::task_count() const {
    std::lock_guard lock(tasks_mu_);
    return task_handles_.size();
}

void NetworkMonitor::add_network_change_callback(NetworkChangeCallback callback) {
    std::lock_guard lock(callbacks_mu_);
    callbacks_.push_back(std::move(callback));
}

std::shared_ptr<NetworkChangeHandler> NetworkMonitor::register_network_change_callback() {
    TubeRestartCallbacks table;
    // The callback holds the table, not the monitor, which holds the callback.
    add_network_change_callback([table, conversation_id = conversation_id_](NetworkChangeEvent e) {
        return handle_network_change(conversation_id, std::move(e), table);
    });
    VQ_DEBUG(kNetworkMonitorTarget, "Registered network change callback (conversation_id: {})",
             conversation());
    // The handler and the registered callback share `table`, so restart callbacks added through
    // the handler are the ones the callback sees.
    return std::make_shared<NetworkChangeHandler>(shared_from_this(), std::move(table));
}

Task<void> NetworkMonitor::dispatch(NetworkChangeEvent event) {
    // Each change waits the full delay before any callback runs, and callers await `dispatch`, so
    // a scan that found three changes spends three settle delays handing them on.
    co_await deps_.clock->sleep(config_.change_settle_delay);
    auto rt = runtime();
    // Callbacks are spawned under the lock, so a callback added meanwhile waits; `dispatch` does
    // not wait for the spawned tasks to finish.
    std::lock_guard lock(callbacks_mu_);
    for (const auto& callback : callbacks_) {
        rt->spawn(callback(event));
    }
}

// ---- Interface scan --------------------------------------------------------------------------

Task<void> NetworkMonitor::trigger_initial_scan() {
    return run_scan(shared_from_this());
}

std::vector<NetworkChangeEvent> NetworkMonitor::record_scan(InterfaceTable table) {
    std::lock_guard lock(interfaces_mu_);
    std::vector<NetworkChangeEvent> events;
    // The first recorded scan returns no events, whatever it found; only later scans are compared.
    if (baseline_recorded_) {
        events = diff_interfaces(interfaces_, table, config_);
    } else {
        baseline_recorded_ = true;
        VQ_DEBUG(kNetworkMonitorTarget,
                 "Recorded {} network interfaces as the baseline for later changes "
                 "(conversation_id: {})",
                 table.size(), conversation());
    }
    // Kept before the changes are handed on, so that a scan running meanwhile compares with
    // this one and reports no change twice.
    interfaces_ = std::move(table);
    return events;
}

Task<void> NetworkMonitor::run_scan(std::shared_ptr<NetworkMonitor> self) {
    const auto conversation = self->conversation();
    VQ_DEBUG(kNetworkMonitorTarget,
             "Triggering initial network scan (WebRTC connection established, conversation_id: "
             "{})",
             conversation);
    if (verbose_enabled()) {
        VQ_DEBUG(kNetworkMonitorTarget, "Scanning network interfaces... (conversation_id: {})",
                 conversation);
    }
    const auto scan_time = self->deps_.clock->now();
    auto listed = self->deps_.enumerator();
    // A failed enumeration is only logged: the scan goes on with an empty table, which is recorded
    // and compared like any other.
    if (!listed) {
        VQ_WARN(kNetworkMonitorTarget,
                "Failed to enumerate network interfaces: {} (conversation_id: {})", listed.error(),
                conversation);
    }
    auto table =
        build_interface_table(listed ? *listed : std::vector<InterfaceAddress>{}, scan_time);
    if (verbose_enabled()) {
        VQ_DEBUG(kNetworkMonitorTarget, "Detected {} network interfaces (conversation_id: {})",
                 table.size(), conversation);
    }
    // `self` is held for the whole scan, so the monitor outlives every dispatch of it.
    for (auto& event : self->record_scan(std::move(table))) {
        VQ_DEBUG(kNetworkMonitorTarget, "Network change detected: {} (conversation_id: {})",
                 debug_form(event), conversation);
        co_await self->dispatch(std::move(event));
    }
}

// ---- Background tasks ------------------------------------------------------------------------

void NetworkMonitor::start_monitoring() {
    // A second start while running does nothing; only a start after `stop_monitoring` cleared the
    // flag spawns new tasks.
    if (running_.exchange(true)) {
        return;
    }
    VQ_DEBUG(kNetworkMonitorTarget,
             "Starting network monitoring background task (initial scan deferred until WebRTC "
             "Connected, conversation_id: {})",
             conversation());
    // Each start gets its own number: the first start gives 1, a restart gives 2, and a task of
    // the first start then sees 2 and ends at its next tick.
    const uint64_t generation = generation_.fetch_add(1) + 1;
    // The sending end goes to the connectivity task and the receiving end to the status task, so
    // the status task ends once the connectivity task drops its sender.
    auto [status_tx, status_rx] = platform::async::unbounded_channel<std::string>();
    auto rt = runtime();
    auto probe = rt->spawn(connectivity_task(weak_from_this(), generation, std::move(status_tx)));
    auto status = rt->spawn(status_task(std::move(status_rx), std::string(conversation())));
    {
        std::lock_guard lock(tasks_mu_);
        task_handles_.push_back(std::move(probe));
        task_handles_.push_back(std::move(status));
    }
    VQ_DEBUG(kNetworkMonitorTarget,
             "Network monitoring started (2 tasks tracked, conversation_id: {})", conversation());
}

void NetworkMonitor::stop_monitoring() {
    running_.store(false);
    // Only tries the lock: if another thread holds it, no task is aborted here and the handles
    // stay listed, and the tasks end on their own when they next see `running_` false.
    std::unique_lock lock(tasks_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
        // The handles are taken out and the lock released before aborting, so no abort runs under
        // the lock.
        auto handles = std::exchange(task_handles_, {});
        lock.unlock();
        for (const auto& handle : handles) {
            handle.abort();
        }
        if (!handles.empty()) {
            VQ_DEBUG(kNetworkMonitorTarget,
                     "Network monitoring: Aborted {} tasks immediately (conversation_id: {})",
                     handles.size(), conversation());
        }
    } else {
        VQ_DEBUG(kNetworkMonitorTarget,
                 "Network monitoring: Lock held, tasks will exit via flag (max 5s delay, "
                 "conversation_id: {})",
                 conversation());
    }
    VQ_DEBUG(kNetworkMonitorTarget, "Network monitoring stopped (conversation_id: {})",
             conversation());
}

// Holds the monitor only while it probes or hands on a change: a monitor dropped without being
// stopped ends its task at the next tick instead of probing for the rest of the process.
Task<void> NetworkMonitor::connectivity_task(std::weak_ptr<NetworkMonitor> weak,
                                             uint64_t generation,
                                             platform::async::UnboundedSender<std::string> status) {
    (void)status;  // Nothing reports on it yet; dropping it ends the status task with this one.
    // Made once, on the first pass, with the interval of the config read then; later config reads
    // do not change the tick rate.
    std::optional<platform::async::ClockInterval> ticks;
    while (true) {
        NetworkMonitorConfig config;
        {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            config = self->config_;
            if (!ticks) {
                ticks.emplace(self->deps_.clock, config.check_interval);
            }
        }
        co_await ticks->tick();
        auto self = weak.lock();
        // A stop, a restart, or a dropped monitor ends the task here, after the tick and before
        // another probe.
        if (!self || !self->running_.load() || self->generation_.load() != generation) {
            co_return;
        }
        // Released during the probe, which may take up to the connectivity timeout, so the probe
        // alone does not keep the monitor alive.
        self.reset();
        const bool reachable = co_await probe_connectivity(config.connectivity_check_endpoints,
                                                           config.connectivity_timeout);
        self = weak.lock();
        if (!self) {
            co_return;
        }
        const uint8_t now = reachable ? kReachable : kUnreachable;
        // `exchange` stores the new result and hands back the one before it, so each transition is
        // dispatched once even if later probes repeat it.
        if (auto change = connectivity_change(self->connectivity_state_.exchange(now), now)) {
            co_await self->dispatch(std::move(*change));
        }
    }
}

Task<void> NetworkMonitor::status_task(platform::async::Receiver<std::string> status,
                                       std::string conversation) {
    for (;;) {
        // An empty result means every sender is gone, which ends the task.
        auto text = co_await status.recv();
        if (!text) {
            co_return;
        }
        VQ_ERROR(kNetworkMonitorTarget, "Network monitoring: {} (conversation_id: {})", *text,
                 conversation);
    }
}

}  // namespace velmora_qor_webrtc
