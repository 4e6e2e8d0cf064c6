#pragma once
// The least of the tube's network monitor that the peer connection needs while no fuller version
// of it exists in the tree: the monitor record with its table of per-tube restart callbacks
// (created idle).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kNetworkMonitorTarget = "velmora_qor_webrtc::webrtc_network_monitor";

struct NetworkMonitorSettings {
    std::vector<std::string> connectivity_endpoints;
    platform::async::Duration first = platform::async::Duration::from_secs(5);
    platform::async::Duration second = platform::async::Duration::from_secs(3);
    platform::async::Duration third = platform::async::Duration::from_millis(500);
    bool first_flag = true;
    bool second_flag = true;
    bool third_flag = true;
    uint32_t count = 60;
};

using IceRestartCallback = std::function<void()>;
using RestartCallbackMap = std::map<std::string, IceRestartCallback, std::less<>>;

struct RestartCallbacks {
    std::mutex mu;
    RestartCallbackMap by_tube;
};

// Idle until started: it holds its settings, its conversation and the network-change callbacks.
class NetworkMonitor {
  public:
    NetworkMonitor(NetworkMonitorSettings settings, std::optional<std::string> conversation_id)
        : settings_(std::move(settings)), conversation_id_(std::move(conversation_id)) {}

    const NetworkMonitorSettings& settings() const { return settings_; }
    const std::optional<std::string>& conversation_id() const { return conversation_id_; }
    std::atomic<bool>& started() { return started_; }
    std::atomic<bool>& running() { return running_; }
    size_t callback_count() const;

  private:
    friend std::pair<std::shared_ptr<NetworkMonitor>, std::shared_ptr<RestartCallbacks>>
    register_network_change_callback(const std::shared_ptr<NetworkMonitor>& monitor);

    NetworkMonitorSettings settings_;
    std::optional<std::string> conversation_id_;
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex callbacks_mu_;
    std::vector<std::function<void(const std::string& change)>> callbacks_;
};

using NetworkIntegration =
    std::pair<std::shared_ptr<NetworkMonitor>, std::shared_ptr<RestartCallbacks>>;

// A fresh table of per-tube restart callbacks, consulted by a callback the monitor now holds.
NetworkIntegration register_network_change_callback(const std::shared_ptr<NetworkMonitor>& monitor);

}  // namespace velmora_qor_webrtc
