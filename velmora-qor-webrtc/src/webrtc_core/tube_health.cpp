/*
 * Per-tube circuit breaker, plus the wiring that turns one network-change callback into ICE
 * restarts. The breaker keeps its phase and counters in a mutex-guarded shared block and its
 * request counts in a separate stats block, both behind shared_ptr, so copies of a breaker act on
 * one state. admit gates each request, and record_failure and record_success move the phase from
 * Closed to Open, Open to HalfOpen on timeout, and HalfOpen to Closed or back to Open.
 * register_network_change_callback adds a monitor callback that calls every restart in the table
 * it returns.
 */
#include "velmora-qor-webrtc/src/webrtc_core/tube_health.hpp"

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

CircuitBreakerConfig CircuitBreakerConfig::defaults() {
    CircuitBreakerConfig c;
    // The first number is the type's own threshold; types not listed use failure_threshold, and
    // the second number is not read in this file.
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
            // After success_threshold successes in HalfOpen, the state is reset to a
            // default-constructed one, which is logged as closed.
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

bool CircuitBreaker::admit() const {
    stats_->total_requests.fetch_add(1);
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->state;
    switch (s.phase) {
        case CircuitPhase::Closed:
            return true;
        case CircuitPhase::HalfOpen:
            // At most half_open_max_requests tests are admitted. The count never goes down, so
            // later requests are refused until a success resets the state or a failure reopens it.
            if (s.tests < config_.half_open_max_requests) {
                ++s.tests;
                return true;
            }
            return false;
        case CircuitPhase::Open:
            // Requests are refused until the timeout has passed since opening. The first request
            // after that switches to HalfOpen and is admitted without counting as a test, so with
            // a limit of 3, four requests get through.
            if (std::chrono::steady_clock::now() - s.since < config_.timeout.to_chrono()) {
                return false;
            }
            VQ_INFO(kCircuitBreakerTarget,
                    "Circuit breaker transitioning to half-open for tube {} (triggered by: {})",
                    tube_id_, s.triggered_by.value_or(""));
            s.phase = CircuitPhase::HalfOpen;
            s.since = std::chrono::steady_clock::now();
            s.tests = 0;
            s.successes = 0;
            return true;
    }
    return false;
}

void CircuitBreaker::record_failure(const std::string& error, const std::string& error_type) const {
    stats_->failed_requests.fetch_add(1);
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->state;
    // While Open, failures only add to the stats.
    if (s.phase == CircuitPhase::Open) {
        return;
    }
    std::string trigger = error_type;
    if (s.phase == CircuitPhase::Closed) {
        ++s.consecutive_failures;
        uint32_t of_type = ++s.failures_by_type[error_type];
        auto rule = config_.error_types.find(error_type);
        uint32_t threshold =
            rule == config_.error_types.end() ? config_.failure_threshold : rule->second.threshold;
        // The circuit opens when either count reaches its threshold. With the defaults, a second
        // AuthenticationFailed opens it even if failure_threshold is higher, and mixed types open
        // it once consecutive_failures reaches failure_threshold.
        if (of_type < threshold && s.consecutive_failures < config_.failure_threshold) {
            return;
        }
    } else {
        // In HalfOpen a single failure reopens the circuit, naming the error that first opened it.
        trigger = s.triggered_by.value_or(error_type);
    }
    VQ_ERROR(kCircuitBreakerTarget,
             "Circuit breaker OPENED for tube {} (error_type: {}, error: {})", tube_id_, trigger,
             error);
    // The reset clears the consecutive count and the per-type counts before Open is set.
    s = CircuitState{};
    s.phase = CircuitPhase::Open;
    s.triggered_by = trigger;
    s.since = std::chrono::steady_clock::now();
    stats_->circuit_opens.fetch_add(1);
}

size_t NetworkMonitor::callback_count() const {
    std::lock_guard lock(callbacks_mu_);
    return callbacks_.size();
}

NetworkIntegration register_network_change_callback(
    const std::shared_ptr<NetworkMonitor>& monitor) {
    // The table is shared by the callback and the returned integration. The callback runs each
    // tube's restart while holding the table's mutex.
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
