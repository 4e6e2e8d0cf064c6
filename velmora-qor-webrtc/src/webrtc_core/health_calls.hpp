#pragma once
// What an ICE restart asks of the tube's breaker. The restart keeps its own books rather than
// running under the breaker's guarded execution: its success is only known when the peer's
// answer is applied, long after the offer work the execution would time.
#include <cstdint>
#include <string>

#include "platform/async/duration.hpp"
#include "velmora-qor-webrtc/src/webrtc_circuit_breaker.hpp"

namespace velmora_qor_webrtc {

// Counts the request and decides: a closed breaker admits, an open one admits (turning
// half-open) once its open time has passed, a half-open one admits its few trials.
bool admit_ice_restart(const CircuitBreaker& breaker);
// Every restart failure has the type "Unknown"; a time-out also counts as one.
void record_ice_restart_failure(const CircuitBreaker& breaker, const std::string& error,
                                bool timed_out);
// The breaker's failed requests, cut to 32 bits.
uint32_t breaker_failure_count(const CircuitBreaker& breaker);
// How long one guarded restart may take to put its offer out.
platform::async::Duration restart_operation_limit(const CircuitBreaker& breaker);

}  // namespace velmora_qor_webrtc
