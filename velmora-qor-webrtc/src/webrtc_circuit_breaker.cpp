/*
 * Implements the circuit breaker's state machine and its counters. admit decides whether a restart
 * may run, and moves an open circuit to half-open once its open time has passed. record_success,
 * record_failure and record_timeout move the state between Closed, Open and HalfOpen under the
 * shared mutex, while the plain counters are updated before that lock is taken. Because state and
 * metrics sit behind shared pointers, the copy that run_guarded holds changes the same breaker.
 * Thresholds and open times come per error type from the config, with failure_threshold and
 * timeout as the fallback.
 */
#include "velmora-qor-webrtc/src/webrtc_circuit_breaker.hpp"

#include <chrono>
#include <cmath>

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;

// With the default 30 s timeout, AuthenticationFailed opens after 2 failures of its kind and stays
// open 90 s. SignalingFailed opens after 3 for 60 s, and IceConnectionFailed after 8 for 45 s.
ErrorTypeConfigs default_error_type_configs() {
    return {
        {"IceConnectionFailed", {1.5, 8}},  {"TurnServerConnectionFailed", {1.0, 5}},
        {"AuthenticationFailed", {3.0, 2}}, {"DataChannelFailed", {1.2, 4}},
        {"SignalingFailed", {2.0, 3}},
    };
}

// The transparent comparator lets find take the string_view without building a string. A new type
// starts at 1, and a count stops at UINT32_MAX instead of wrapping to 0.
void ErrorTypeCounts::add_one(std::string_view error_type) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(error_type);
    if (it == counts_.end()) {
        counts_.emplace(std::string(error_type), 1);
    } else if (it->second != UINT32_MAX) {
        it->second += 1;
    }
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep adding.
CountsByErrorType ErrorTypeCounts::snapshot() const {
    std::lock_guard lock(mu_);
    return counts_;
}

CircuitBreaker::CircuitBreaker(std::string tube_id, CircuitBreakerConfig config,
                               std::shared_ptr<platform::async::Clock> clock)
    : tube_id_(std::move(tube_id)),
      config_(std::move(config)),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()),
      metrics_(std::make_shared<CircuitBreakerMetrics>()) {
    VQ_DEBUG(kCircuitBreakerTarget,
             "Creating circuit breaker for tube {} with config: failure_threshold={}, timeout={}s",
             tube_id_, config_.failure_threshold, config_.timeout.secs());
}

// Types without an entry, such as the "Unknown" used for time-outs and operation errors, use the
// overall failure_threshold as their per-type threshold.
uint32_t CircuitBreaker::threshold_of(std::string_view error_type) const {
    auto it = config_.error_type_configs.find(error_type);
    return it == config_.error_type_configs.end() ? config_.failure_threshold
                                                  : it->second.threshold;
}

Duration CircuitBreaker::open_time_of(std::string_view error_type) const {
    auto it = config_.error_type_configs.find(error_type);
    const double multiplier =
        it == config_.error_type_configs.end() ? 1.0 : it->second.timeout_multiplier;
    const double secs = config_.timeout.as_secs_f64() * multiplier;
    // The negated comparison also catches NaN. A zero, negative or NaN result opens for zero time,
    // so the next admit already finds the open time elapsed.
    if (!(secs > 0)) {
        return Duration::zero();
    }
    // Beyond what a timer can count the circuit simply stays open.
    if (secs >= 9.0e9) {
        return Duration::max();
    }
    return Duration(std::chrono::duration<double>(secs));
}

bool CircuitBreaker::admit() const {
    // Every call is counted, refused ones included, before the lock is taken.
    metrics_->total_requests.fetch_add(1);
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    if (std::holds_alternative<circuit_state::Closed>(state)) {
        return true;
    }
    if (auto* open = std::get_if<circuit_state::Open>(&state)) {
        // A refusal leaves the state untouched; the open period ends only when a later admit sees
        // the time has passed.
        if (clock_->elapsed_since(open->opened_at) < open->open_timeout) {
            return false;
        }
        VQ_INFO(kCircuitBreakerTarget,
                "Circuit breaker transitioning to half-open for tube {} (triggered by: {})",
                tube_id_, open->triggered_by);
        // The call that finds the open time elapsed becomes the first trial, and tests starts at 0
        // without counting it. With half_open_max_tests at 3, up to four trials are admitted
        // before enough results come back.
        state = circuit_state::HalfOpen{std::move(open->triggered_by), clock_->now(), 0, 0};
        return true;
    }
    auto& half_open = std::get<circuit_state::HalfOpen>(state);
    if (half_open.tests < config_.half_open_max_tests) {
        half_open.tests += 1;
        return true;
    }
    return false;
}

void CircuitBreaker::record_success() const {
    metrics_->successful_requests.fetch_add(1);
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    // A success while closed wipes both the total and the per-type failure counts, so only
    // failures since the last success can open the circuit.
    if (auto* closed = std::get_if<circuit_state::Closed>(&state)) {
        *closed = circuit_state::Closed{};
        return;
    }
    // A success from an operation admitted before the circuit opened is logged and otherwise
    // ignored.
    if (std::holds_alternative<circuit_state::Open>(state)) {
        VQ_WARN(kCircuitBreakerTarget, "Unexpected success in open circuit state for tube {}",
                tube_id_);
        return;
    }
    auto& half_open = std::get<circuit_state::HalfOpen>(state);
    half_open.successes += 1;
    // With the default success_threshold of 3, the third successful trial closes the circuit;
    // trial results that arrive afterwards count against the fresh Closed state.
    if (half_open.successes >= config_.success_threshold) {
        VQ_INFO(kCircuitBreakerTarget,
                "Circuit breaker closed for tube {} after {} successful tests", tube_id_,
                half_open.successes);
        state = circuit_state::Closed{};
        metrics_->circuit_closes.fetch_add(1);
    }
}

void CircuitBreaker::record_failure(std::string_view error, std::string_view error_type) const {
    metrics_->failed_requests.fetch_add(1);
    metrics_->error_type_counts.add_one(error_type);
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    // While open, a failure still reaches the counters above but never extends the open time.
    if (std::holds_alternative<circuit_state::Open>(state)) {
        return;
    }
    std::string trigger;
    Duration open_time;
    if (auto* closed = std::get_if<circuit_state::Closed>(&state)) {
        closed->failure_count += 1;
        auto it = closed->error_type_failures.try_emplace(std::string(error_type), 0).first;
        it->second += 1;
        const uint32_t type_count = it->second;
        const uint32_t threshold = threshold_of(error_type);
        VQ_DEBUG(kCircuitBreakerTarget,
                 "Error type '{}' count: {} (threshold: {}, total failures: {}) for tube {}",
                 error_type, type_count, threshold, closed->failure_count, tube_id_);
        // The circuit opens on whichever limit is reached first. Example with defaults:
        // IceConnectionFailed twice, then TurnServerConnectionFailed, DataChannelFailed and
        // SignalingFailed once each, make five failures. None reaches its own threshold, but the
        // total does, so the circuit opens for 60 s, triggered by SignalingFailed, the last type.
        if (type_count < threshold && closed->failure_count < config_.failure_threshold) {
            return;
        }
        trigger = std::string(error_type);
        open_time = open_time_of(trigger);
        VQ_ERROR(kCircuitBreakerTarget,
                 "Circuit breaker OPENED for tube {} after {} total failures, {} '{}' errors "
                 "(last_error: {}). Timeout adjusted to {}s",
                 tube_id_, closed->failure_count, type_count, trigger, error, open_time.secs());
    } else {
        // A failed trial opens the circuit again for what opened it in the first place.
        trigger = std::get<circuit_state::HalfOpen>(state).triggered_by;
        open_time = open_time_of(trigger);
        VQ_ERROR(kCircuitBreakerTarget,
                 "Circuit breaker RE-OPENED for tube {} after failed test (error_type: {}, error: "
                 "{}). Timeout: {}s",
                 tube_id_, trigger, error, open_time.secs());
    }
    // The closed and half-open paths both reach here, so each opening or reopening is counted
    // once, under its trigger type.
    metrics_->circuit_opens.fetch_add(1);
    metrics_->error_type_triggered_opens.add_one(trigger);
    // opened_at is taken now, so a reopening restarts the full open time.
    state = circuit_state::Open{std::move(trigger), clock_->now(), open_time};
}

void CircuitBreaker::record_timeout(std::string_view error) const {
    // A time-out is counted on its own, then handled as an ordinary failure under "Unknown", which
    // has no entry and so gets the default threshold and a 1x open time.
    metrics_->timeouts.fetch_add(1);
    record_failure(error, "Unknown");
}

CircuitBreakerStats CircuitBreaker::get_stats() const {
    CircuitBreakerStats stats;
    stats.tube_id = tube_id_;
    // Each counter is a separate atomic load, so the counters may not all reflect the same moment.
    stats.total_requests = metrics_->total_requests.load();
    stats.successful_requests = metrics_->successful_requests.load();
    stats.failed_requests = metrics_->failed_requests.load();
    stats.circuit_opens = metrics_->circuit_opens.load();
    stats.circuit_closes = metrics_->circuit_closes.load();
    stats.timeouts = metrics_->timeouts.load();
    stats.error_type_counts = metrics_->error_type_counts.snapshot();
    stats.error_type_triggered_opens = metrics_->error_type_triggered_opens.snapshot();

    std::lock_guard lock(shared_->mu);
    const auto& state = shared_->state;
    if (const auto* closed = std::get_if<circuit_state::Closed>(&state)) {
        stats.state = fmt::format("Closed (failures: {})", closed->failure_count);
        stats.current_error_type_failures = closed->error_type_failures;
    } else if (const auto* open = std::get_if<circuit_state::Open>(&state)) {
        stats.state =
            fmt::format("Open ({}s ago, triggered by: {})",
                        clock_->elapsed_since(open->opened_at).secs(), open->triggered_by);
    } else {
        const auto& half_open = std::get<circuit_state::HalfOpen>(state);
        stats.state =
            fmt::format("Half-Open (testing for: {}s, triggered by: {}, tests: {}, successes: {})",
                        clock_->elapsed_since(half_open.testing_since).secs(),
                        half_open.triggered_by, half_open.tests, half_open.successes);
    }
    return stats;
}

// Half-open counts as unhealthy even though it admits trials.
bool CircuitBreaker::is_healthy() const {
    std::lock_guard lock(shared_->mu);
    return std::holds_alternative<circuit_state::Closed>(shared_->state);
}

// Returns a copy of the variant, so later calls do not change what the caller holds.
CircuitState CircuitBreaker::state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
}

// Gives run_guarded the failure reason for an exception: a cancellation is recorded as
// "cancelled", anything else by the async library's description.
std::string CircuitBreaker::exception_reason(const std::exception_ptr& e) {
    if (platform::async::is_cancellation(e)) {
        return "cancelled";
    }
    return platform::async::describe(e);
}

}  // namespace velmora_qor_webrtc
