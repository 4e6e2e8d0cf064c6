#include "velmora-qor-webrtc/src/webrtc_core/tube_health.hpp"

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

CircuitBreakerConfig CircuitBreakerConfig::defaults() {
    CircuitBreakerConfig c;
    c.error_types = {{"IceConnectionFailed", {8, 1.5}},
                     {"TurnServerConnectionFailed", {5, 1.0}},
                     {"AuthenticationFailed", {2, 3.0}},
                     {"DataChannelFailed", {4, 1.2}},
                     {"SignalingFailed", {3, 2.0}}};
    return c;
}

CircuitBreaker::CircuitBreaker(std::string tube_id, CircuitBreakerConfig config)
    : tube_id_(std::move(tube_id)),
      config_(std::move(config)),
      shared_(std::make_shared<Shared>()),
      stats_(std::make_shared<CircuitStats>()) {
    VQ_DEBUG(kCircuitBreakerTarget, "Created circuit breaker for tube {}", tube_id_);
}

CircuitState CircuitBreaker::state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
}

void CircuitBreaker::record_success() const {
    stats_->successful_requests.fetch_add(1);
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->state;
    switch (s.phase) {
        case CircuitPhase::Closed:
            s.consecutive_failures = 0;
            s.failures_by_type.clear();
            s.last_error_type.reset();
            break;
        case CircuitPhase::HalfOpen:
            if (++s.successes >= config_.success_threshold) {
                VQ_INFO(kCircuitBreakerTarget,
                        "Circuit breaker closed for tube {} after {} successful tests", tube_id_,
                        s.successes);
                s = CircuitState{};
                stats_->circuit_closes.fetch_add(1);
            }
            break;
        case CircuitPhase::Open:
            VQ_WARN(kCircuitBreakerTarget, "Unexpected success in open circuit state for tube {}",
                    tube_id_);
            break;
    }
}

size_t NetworkMonitor::callback_count() const {
    std::lock_guard lock(callbacks_mu_);
    return callbacks_.size();
}

NetworkIntegration register_network_change_callback(
    const std::shared_ptr<NetworkMonitor>& monitor) {
    auto table = std::make_shared<RestartCallbacks>();
    auto conversation = monitor->conversation_id();
    {
        std::lock_guard lock(monitor->callbacks_mu_);
        // The callback keeps the table, not the monitor: the monitor owns it.
        monitor->callbacks_.push_back([table, conversation](const std::string&) {
            std::lock_guard lock(table->mu);
            for (auto& [tube, restart] : table->by_tube) {
                restart();
            }
        });
    }
    VQ_DEBUG(kNetworkMonitorTarget, "Registered network change callback (conversation_id: {})",
             conversation ? *conversation : std::string("-"));
    return {monitor, std::move(table)};
}

}  // namespace velmora_qor_webrtc
