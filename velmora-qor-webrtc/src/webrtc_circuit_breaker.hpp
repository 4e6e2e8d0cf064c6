#pragma once
// The tube's circuit breaker, which guards its ICE restarts: after repeated failures it stops
// admitting restarts for a while, then lets a few trial restarts through and closes again once
// enough of them succeed. Failures are counted per error type, each type with its own threshold
// and its own open time. Copies of a breaker share its state and its counters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"
#include "platform/async/time.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kCircuitBreakerTarget = "velmora_qor_webrtc::webrtc_circuit_breaker";

using CountsByErrorType = std::map<std::string, uint32_t, std::less<>>;

struct ErrorTypeConfig {
    double timeout_multiplier = 1.0;
    uint32_t threshold = 5;
};

using ErrorTypeConfigs = std::map<std::string, ErrorTypeConfig, std::less<>>;

// The five error types that have a threshold and open time of their own.
ErrorTypeConfigs default_error_type_configs();

// Default-constructed, it is the configuration every tube's breaker starts with.
struct CircuitBreakerConfig {
    // How long a circuit opened by a type without its own multiplier stays open.
    platform::async::Duration timeout = platform::async::Duration::from_secs(30);
    // Time limit of one guarded operation.
    platform::async::Duration operation_timeout = platform::async::Duration::from_secs(10);
    ErrorTypeConfigs error_type_configs = default_error_type_configs();
    // Failures while closed that open the circuit, and the threshold of types without an entry.
    uint32_t failure_threshold = 5;
    // Successful trials while half-open that close the circuit.
    uint32_t success_threshold = 3;
    // Trials admitted while half-open after the first one.
    uint32_t half_open_max_tests = 3;

    static CircuitBreakerConfig defaults() { return {}; }
};

namespace circuit_state {
struct Closed {
    // Failures since the last success or since closing, in all and by type.
    uint32_t failure_count = 0;
    CountsByErrorType error_type_failures;
};
struct Open {
    std::string triggered_by;
    platform::async::Instant opened_at;
    platform::async::Duration open_timeout;
};
struct HalfOpen {
    std::string triggered_by;
    platform::async::Instant testing_since;
    // Admissions after the first trial.
    uint32_t tests = 0;
    uint32_t successes = 0;
};
}  // namespace circuit_state

using CircuitState =
    std::variant<circuit_state::Closed, circuit_state::Open, circuit_state::HalfOpen>;

// A map of counts many threads add to; each step takes a short lock.
class ErrorTypeCounts {
  public:
    void add_one(std::string_view error_type);
    CountsByErrorType snapshot() const;

  private:
    mutable std::mutex mu_;
    CountsByErrorType counts_;
};

// Kept outside the state lock: a count may already include a call whose state change the state
// does not show yet.
struct CircuitBreakerMetrics {
    std::atomic<uint64_t> total_requests{0};
    std::atomic<uint64_t> successful_requests{0};
    std::atomic<uint64_t> failed_requests{0};
    std::atomic<uint64_t> circuit_opens{0};
    std::atomic<uint64_t> circuit_closes{0};
    std::atomic<uint64_t> timeouts{0};
    // Every failure ever recorded, and every opening by the type that triggered it.
    ErrorTypeCounts error_type_counts;
    ErrorTypeCounts error_type_triggered_opens;
};

// What Python reads of a breaker.
struct CircuitBreakerStats {
    std::string tube_id;
    std::string state;
    uint64_t total_requests = 0;
    uint64_t successful_requests = 0;
    uint64_t failed_requests = 0;
    uint64_t circuit_opens = 0;
    uint64_t circuit_closes = 0;
    uint64_t timeouts = 0;
    CountsByErrorType error_type_counts;
    CountsByErrorType error_type_triggered_opens;
    // The per-type failures counting towards opening; empty unless closed.
    CountsByErrorType current_error_type_failures;
};

enum class CircuitBreakerErrorKind : uint8_t {
    // Refused without running the operation.
    CircuitOpen,
    // The operation ran past the operation time limit.
    Timeout,
    // The operation's own error, in `error`.
    OperationFailed,
};

template <class E>
struct CircuitBreakerError {
    CircuitBreakerErrorKind kind = CircuitBreakerErrorKind::CircuitOpen;
    std::optional<E> error;
};

namespace circuit_breaker_detail {
// The text an operation's error is recorded under.
template <class E>
std::string display_text(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(e));
    } else {
        return fmt::format("{}", e);
    }
}
}  // namespace circuit_breaker_detail

class CircuitBreaker {
  public:
    CircuitBreaker(
        std::string tube_id, CircuitBreakerConfig config,
        std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system());

    // Runs `operation` if the circuit admits it, within the operation time limit, and records its
    // outcome. An admitted operation always records one: one that is cancelled or throws counts
    // as a failure, so a trial admitted while half-open is never lost.
    template <class T, class E>
    platform::async::Task<tl::expected<T, CircuitBreakerError<E>>> execute(
        platform::async::Task<tl::expected<T, E>> operation) const {
        return run_guarded<T, E>(*this, std::move(operation));
    }

    void record_success() const;
    void record_failure(std::string_view error, std::string_view error_type) const;
    // An operation that ran past its time limit: counted as a time-out and as a failure.
    void record_timeout(std::string_view error = "timeout") const;

    CircuitBreakerStats get_stats() const;
    // True exactly while the circuit is closed.
    bool is_healthy() const;

    // Counts the request and decides whether it may run; a half-open circuit counts the trial.
    bool admit() const;

    const std::string& tube_id() const { return tube_id_; }
    const CircuitBreakerConfig& config() const { return config_; }
    CircuitState state() const;
    const CircuitBreakerMetrics& metrics() const { return *metrics_; }

  private:
    // Records a failure when the guarded operation ends without an outcome of its own: cancelled
    // at a suspension point, thrown out of, or dropped with its runtime.
    class PendingOutcome {
      public:
        explicit PendingOutcome(const CircuitBreaker& breaker) : breaker_(breaker) {}
        PendingOutcome(const PendingOutcome&) = delete;
        PendingOutcome& operator=(const PendingOutcome&) = delete;
        ~PendingOutcome() {
            if (settled_) {
                return;
            }
            try {
                breaker_.record_failure(reason_, "Unknown");
            } catch (...) {
                // A destructor may run while an exception is on its way out: it never throws.
            }
        }
        void settle() { settled_ = true; }
        void set_reason(std::string reason) { reason_ = std::move(reason); }

      private:
        const CircuitBreaker& breaker_;
        bool settled_ = false;
        std::string reason_ = "cancelled";
    };

    template <class T, class E>
    static platform::async::Task<tl::expected<T, CircuitBreakerError<E>>> run_guarded(
        CircuitBreaker self, platform::async::Task<tl::expected<T, E>> operation);

    static std::string exception_reason(const std::exception_ptr& e);

    struct Shared {
        std::mutex mu;
        CircuitState state;
    };

    uint32_t threshold_of(std::string_view error_type) const;
    platform::async::Duration open_time_of(std::string_view error_type) const;

    std::string tube_id_;
    CircuitBreakerConfig config_;
    std::shared_ptr<platform::async::Clock> clock_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<CircuitBreakerMetrics> metrics_;
};

template <class T, class E>
platform::async::Task<tl::expected<T, CircuitBreakerError<E>>> CircuitBreaker::run_guarded(
    CircuitBreaker self, platform::async::Task<tl::expected<T, E>> operation) {
    using Error = CircuitBreakerError<E>;
    if (!self.admit()) {
        co_return tl::make_unexpected(Error{CircuitBreakerErrorKind::CircuitOpen, std::nullopt});
    }
    PendingOutcome pending(self);
    std::optional<tl::expected<T, E>> finished;
    try {
        finished =
            co_await platform::async::timeout(self.config_.operation_timeout, std::move(operation));
    } catch (...) {
        pending.set_reason(exception_reason(std::current_exception()));
        throw;
    }
    pending.settle();
    if (!finished) {
        self.record_timeout();
        co_return tl::make_unexpected(Error{CircuitBreakerErrorKind::Timeout, std::nullopt});
    }
    if (!*finished) {
        self.record_failure(circuit_breaker_detail::display_text(finished->error()), "Unknown");
        co_return tl::make_unexpected(
            Error{CircuitBreakerErrorKind::OperationFailed, std::move(finished->error())});
    }
    self.record_success();
    if constexpr (std::is_void_v<T>) {
        co_return tl::expected<T, Error>{};
    } else {
        co_return tl::expected<T, Error>(std::move(**finished));
    }
}

}  // namespace velmora_qor_webrtc
