#pragma once
// The least of the tube's health services that the peer connection needs while no fuller
// version of them exists in the tree: the per-tube circuit breaker that guards ICE restarts
// (created with its default configuration; a restart answer records a success) and the network
// monitor record with its table of per-tube restart callbacks (created idle).
#include <atomic>
#include <chrono>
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

inline constexpr const char* kCircuitBreakerTarget = "velmora_qor_webrtc::webrtc_circuit_breaker";
inline constexpr const char* kNetworkMonitorTarget = "velmora_qor_webrtc::webrtc_network_monitor";

struct ErrorTypeRule {
    uint32_t threshold = 0;
    double timeout_multiplier = 1.0;
};

struct CircuitBreakerConfig {
    platform::async::Duration timeout = platform::async::Duration::from_secs(30);
    platform::async::Duration operation_timeout = platform::async::Duration::from_secs(10);
    uint32_t failure_threshold = 5;
    uint32_t success_threshold = 3;
    uint32_t half_open_max_requests = 3;
    std::map<std::string, ErrorTypeRule, std::less<>> error_types;

    static CircuitBreakerConfig defaults();
};

enum class CircuitPhase : uint8_t { Closed, Open, HalfOpen };

struct CircuitState {
    CircuitPhase phase = CircuitPhase::Closed;
    uint32_t consecutive_failures = 0;
    std::map<std::string, uint32_t, std::less<>> failures_by_type;
    std::optional<std::string> last_error_type;
    std::optional<std::string> triggered_by;
    std::chrono::steady_clock::time_point since{};
    uint32_t tests = 0;
    uint32_t successes = 0;
};

struct CircuitStats {
    std::atomic<uint64_t> total_requests{0};
    std::atomic<uint64_t> successful_requests{0};
    std::atomic<uint64_t> failed_requests{0};
    std::atomic<uint64_t> circuit_opens{0};
    std::atomic<uint64_t> circuit_closes{0};
    std::atomic<uint64_t> timeouts{0};
};

// Copies share state and statistics.
class CircuitBreaker {
  public:
    CircuitBreaker(std::string tube_id, CircuitBreakerConfig config);

    void record_success() const;
    // Counts the request and decides; an open breaker turns half-open once its time is up.
    bool admit() const;
    void record_failure(const std::string& error, const std::string& error_type) const;
    void record_timeout() const { stats_->timeouts.fetch_add(1); }

    const std::string& tube_id() const { return tube_id_; }
    const CircuitBreakerConfig& config() const { return config_; }
    CircuitState state() const;
    const CircuitStats& stats() const { return *stats_; }

  private:
    struct Shared {
        std::mutex mu;
        CircuitState state;
    };
    std::string tube_id_;
    CircuitBreakerConfig config_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<CircuitStats> stats_;
};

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
