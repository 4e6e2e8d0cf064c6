/*
 * Forwards ICE-restart bookkeeping to a circuit breaker: admission, failures, the failed-request
 * count and the operation timeout from its configuration.
 */
#include "velmora-qor-webrtc/src/webrtc_core/health_calls.hpp"

namespace velmora_qor_webrtc {

bool admit_ice_restart(const CircuitBreaker& breaker) {
    return breaker.admit();
}

// A timeout is recorded as such; any other failure is recorded with the type Unknown.
void record_ice_restart_failure(const CircuitBreaker& breaker, const std::string& error,
                                bool timed_out) {
    if (timed_out) {
        breaker.record_timeout(error);
    } else {
        breaker.record_failure(error, "Unknown");
    }
}

uint32_t breaker_failure_count(const CircuitBreaker& breaker) {
    return static_cast<uint32_t>(breaker.metrics().failed_requests.load());
}

platform::async::Duration restart_operation_limit(const CircuitBreaker& breaker) {
    return breaker.config().operation_timeout;
}

}  // namespace velmora_qor_webrtc
