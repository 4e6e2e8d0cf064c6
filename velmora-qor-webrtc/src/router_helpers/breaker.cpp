/*
 * Tracks consecutive router failures and decides whether a request may go out. The open flag and
 * the failure count are atomics read without locks; the last failure and last success times each
 * sit behind their own mutex. `admit` fails fast while the time since the last failure is under
 * the cool-down and, once it has passed, clears the open flag itself; `record_success` zeroes the
 * count and closes, `record_failure` bumps it and opens at the threshold.
 */
#include "velmora-qor-webrtc/src/router_helpers/breaker.hpp"

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

std::optional<RouterError> RouterCircuitBreaker::admit(std::string_view path, Instant now,
                                                       Duration cooldown) {
    if (!is_open_.load()) {
        return std::nullopt;
    }
    std::optional<Instant> last;
    {
        std::lock_guard lock(failure_mu_);
        last = last_failure_;
    }
    // With no failure time recorded there is nothing to time the cool-down from, so the request
    // goes through.
    if (!last) {
        return std::nullopt;
    }
    const Duration elapsed = platform::async::elapsed_between(*last, now);
    if (elapsed < cooldown) {
        // With a 30 s cool-down and 12 s elapsed, 18 s remain.
        const Duration remaining = cooldown.saturating_sub(elapsed);
        VQ_WARN(kRouterTarget,
                "Router circuit breaker OPEN - failing fast (cooldown remaining: {}, path: {})",
                remaining, path);
        return RouterError(VRouterError{fmt::format(
            "Router circuit breaker open - failing fast (cooldown: {} remaining)", remaining)});
    }
    VQ_INFO(kRouterTarget,
            "Router circuit breaker closing - cooldown expired ({}), retrying (path: {})", cooldown,
            path);
    // The failure count is not reset here, so it is still at or above the threshold and one more
    // failure reopens the breaker at once.
    is_open_.store(false);
    return std::nullopt;
}

void RouterCircuitBreaker::record_success(std::string_view path, Instant now) {
    // The previous count is kept only for the log line.
    const uint64_t before = consecutive_failures_.exchange(0);
    if (before > 0) {
        VQ_INFO(kRouterTarget,
                "Router request succeeded after {} failures - circuit breaker reset (path: {})",
                before, path);
    }
    {
        std::lock_guard lock(success_mu_);
        last_success_ = now;
    }
    is_open_.store(false);
}

void RouterCircuitBreaker::record_failure(std::string_view path, std::string_view error,
                                          Instant now, uint64_t threshold) {
    // fetch_add returns the prior value, so the sum is this failure's number: with threshold 3,
    // the third failure in a row opens the breaker.
    const uint64_t count = consecutive_failures_.fetch_add(1) + 1;
    {
        std::lock_guard lock(failure_mu_);
        last_failure_ = now;
    }
    if (count >= threshold) {
        is_open_.store(true);
        VQ_ERROR(kRouterTarget,
                 "Router circuit breaker OPENED after {} consecutive failures (threshold: {}, "
                 "path: {}, error: {})",
                 count, threshold, path, error);
    } else {
        VQ_WARN(kRouterTarget,
                "Router request failed ({}/{} failures before circuit breaker, path: {}, error: "
                "{})",
                count, threshold, path, error);
    }
}

}  // namespace velmora_qor_webrtc
