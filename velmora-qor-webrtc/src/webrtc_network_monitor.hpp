#pragma once
// The tube's network monitor. It learns of changes in the host's network, from a scan of the
// interfaces each time the WebRTC connection is established or restored and from a background
// task that probes TCP endpoints, and hands each change to the callbacks registered with it. The
// handler that the peer connection registers keeps a table of per-tube ICE-restart callbacks and
// restarts every registered tube when a change calls for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/concurrent_map.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor/interfaces.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor/probe.hpp"
#include "velmora-qor-webrtc/src/webrtc_network_monitor/types.hpp"

namespace velmora_qor_webrtc {

// Returns at once with the body to run for the change; the monitor runs it as a task of its own.
using NetworkChangeCallback = std::function<platform::async::Task<void>(NetworkChangeEvent)>;
// Returns at once: it only starts the tube's own restart.
using IceRestartCallback = std::function<void()>;
using TubeRestartCallbacks =
    platform::async::ConcurrentMap<std::string, std::shared_ptr<const IceRestartCallback>>;

// What a monitor works with besides its settings; tests put in their own.
struct NetworkMonitorDeps {
    InterfaceEnumerator enumerator = system_interface_enumerator();
    std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system();
    // Where the background tasks and the change bodies run; the process runtime when empty.
    RuntimeHandle runtime;
};

class NetworkChangeHandler;

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
  public:
    static std::shared_ptr<NetworkMonitor> create(NetworkMonitorConfig config,
                                                  std::optional<std::string> conversation_id,
                                                  NetworkMonitorDeps deps = {});

    // Starts the connectivity task and its status task; does nothing while running.
    void start_monitoring();
    // Scans the interfaces and hands each change since the previous scan to the callbacks. The
    // first scan only records what is there: a connection just established has nothing to
    // restart for.
    platform::async::Task<void> trigger_initial_scan();
    // Never waits: tasks it cannot take at once end at their next tick.
    void stop_monitoring();

    // A handler whose table of tube callbacks this monitor now calls for every change.
    std::shared_ptr<NetworkChangeHandler> register_network_change_callback();
    void add_network_change_callback(NetworkChangeCallback callback);

    const NetworkMonitorConfig& config() const { return config_; }
    const std::optional<std::string>& conversation_id() const { return conversation_id_; }
    bool is_running() const { return running_.load(); }
    // 0 before the first probe, 1 unreachable, 2 reachable.
    uint8_t connectivity_state() const { return connectivity_state_.load(); }
    InterfaceTable interfaces() const;
    size_t callback_count() const;
    size_t task_count() const;

  private:
    NetworkMonitor(NetworkMonitorConfig config, std::optional<std::string> conversation_id,
                   NetworkMonitorDeps deps);

    std::string_view conversation() const;
    RuntimeHandle runtime() const;
    // Waits for the settle delay, then hands the change to every callback in order.
    platform::async::Task<void> dispatch(NetworkChangeEvent event);
    // The changes a fresh table brings, and the table kept from now on.
    std::vector<NetworkChangeEvent> record_scan(InterfaceTable table);

    static platform::async::Task<void> run_scan(std::shared_ptr<NetworkMonitor> self);
    static platform::async::Task<void> connectivity_task(
        std::weak_ptr<NetworkMonitor> weak, uint64_t generation,
        platform::async::UnboundedSender<std::string> status);
    static platform::async::Task<void> status_task(platform::async::Receiver<std::string> status,
                                                   std::string conversation);

    NetworkMonitorConfig config_;
    std::optional<std::string> conversation_id_;
    NetworkMonitorDeps deps_;

    mutable std::mutex interfaces_mu_;
    InterfaceTable interfaces_;
    bool baseline_recorded_ = false;

    mutable std::mutex callbacks_mu_;
    std::vector<NetworkChangeCallback> callbacks_;

    std::atomic<bool> running_{false};
    // Tells a task left over from an earlier start that it is no longer wanted.
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint8_t> connectivity_state_{0};

    mutable std::mutex tasks_mu_;
    std::vector<platform::async::TaskHandle<void>> task_handles_;
};

// The per-tube table of ICE-restart callbacks behind one monitor. Copies share the table.
class NetworkChangeHandler {
  public:
    NetworkChangeHandler(std::shared_ptr<NetworkMonitor> monitor, TubeRestartCallbacks callbacks)
        : monitor_(std::move(monitor)), tube_callbacks_(std::move(callbacks)) {}

    // Replaces (and drops) a callback registered before under the same tube.
    void register_tube(std::string tube_id, IceRestartCallback callback) const;
    void unregister_tube(const std::string& tube_id) const;
    // Restarts one tube for a reason of the peer connection's own (failed, disconnected).
    void trigger_ice_restart(const std::string& tube_id, std::string_view reason) const;

    const std::shared_ptr<NetworkMonitor>& monitor() const { return monitor_; }
    const TubeRestartCallbacks& tube_callbacks() const { return tube_callbacks_; }

  private:
    std::string_view conversation() const;

    std::shared_ptr<NetworkMonitor> monitor_;
    TubeRestartCallbacks tube_callbacks_;
};

// The body the handler's callback runs for one change: restarts every registered tube when the
// change calls for it. Each callback is called outside the table's lock, so a callback may
// register or unregister tubes.
platform::async::Task<void> handle_network_change(std::optional<std::string> conversation_id,
                                                  NetworkChangeEvent event,
                                                  TubeRestartCallbacks tube_callbacks);

}  // namespace velmora_qor_webrtc
