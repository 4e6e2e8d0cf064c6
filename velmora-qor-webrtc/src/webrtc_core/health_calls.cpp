#include "velmora-qor-webrtc/src/webrtc_core/health_calls.hpp"

#include <algorithm>
#include <limits>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

namespace {

std::string_view monitor_conversation(const NetworkMonitor& monitor) {
    return conversation_or_dash(monitor.conversation_id());
}

}  // namespace

bool admit_ice_restart(const CircuitBreaker& breaker) {
    return breaker.admit();
}

void record_ice_restart_success(const CircuitBreaker& breaker) {
    breaker.record_success();
}

void record_ice_restart_failure(const CircuitBreaker& breaker, const std::string& error,
                                bool timed_out) {
    if (timed_out) {
        breaker.record_timeout();
    }
    breaker.record_failure(error, "Unknown");
}

uint32_t breaker_failure_count(const CircuitBreaker& breaker) {
    return static_cast<uint32_t>(breaker.stats().failed_requests.load());
}

platform::async::Duration restart_operation_limit(const CircuitBreaker& breaker) {
    return breaker.config().operation_timeout;
}

void register_tube_restart(const NetworkIntegration& integration, const std::string& tube_id,
                           std::function<void()> callback) {
    auto& [monitor, table] = integration;
    {
        std::lock_guard lock(table->mu);
        table->by_tube[tube_id] = std::move(callback);
    }
    VQ_DEBUG(kNetworkMonitorTarget,
             "Registered tube {} for network change notifications (conversation_id: {})", tube_id,
             monitor_conversation(*monitor));
}

void unregister_tube_restart(const NetworkIntegration& integration, const std::string& tube_id) {
    auto& [monitor, table] = integration;
    IceRestartCallback removed;
    {
        std::lock_guard lock(table->mu);
        auto it = table->by_tube.find(tube_id);
        if (it != table->by_tube.end()) {
            removed = std::move(it->second);
            table->by_tube.erase(it);
        }
    }
    // Dropped outside the lock: it holds a clone of the peer connection.
    if (removed) {
        removed = nullptr;
        VQ_INFO(kNetworkMonitorTarget,
                "Unregistered tube {} from network change notifications (conversation_id: {})",
                tube_id, monitor_conversation(*monitor));
    }
}

void trigger_tube_restart(const NetworkIntegration& integration, const std::string& tube_id,
                          std::string_view reason) {
    auto& [monitor, table] = integration;
    std::lock_guard lock(table->mu);
    auto it = table->by_tube.find(tube_id);
    if (it == table->by_tube.end()) {
        VQ_DEBUG(kNetworkMonitorTarget,
                 "No ICE restart callback registered for tube {} (conversation_id: {})", tube_id,
                 monitor_conversation(*monitor));
        return;
    }
    VQ_INFO(kNetworkMonitorTarget,
            "Triggering ICE restart for tube {} due to: {} (conversation_id: {})", tube_id, reason,
            monitor_conversation(*monitor));
    // The callback only reads a flag and starts a task, so holding the table is short.
    it->second();
}

void start_network_monitoring(const std::shared_ptr<NetworkMonitor>& monitor) {
    if (monitor->started().exchange(true)) {
        return;
    }
    monitor->running().store(true);
    VQ_DEBUG(kNetworkMonitorTarget,
             "Starting network monitoring background task (initial scan deferred until WebRTC "
             "Connected, conversation_id: {})",
             monitor_conversation(*monitor));
}

void stop_network_monitoring(const std::shared_ptr<NetworkMonitor>& monitor) {
    monitor->running().store(false);
    VQ_DEBUG(kNetworkMonitorTarget, "Network monitoring stopped (conversation_id: {})",
             monitor_conversation(*monitor));
}

void trigger_initial_network_scan(const std::shared_ptr<NetworkMonitor>& monitor) {
    VQ_DEBUG(kNetworkMonitorTarget,
             "Triggering initial network scan (WebRTC connection established, conversation_id: "
             "{})",
             monitor_conversation(*monitor));
}

}  // namespace velmora_qor_webrtc
