#pragma once
// Where the restart, state and close code meets the tube's circuit breaker and network monitor:
// the few calls it makes of them, in one place.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

// ---- Breaker ----

// Counts the request and decides: a closed breaker admits, an open one admits (turning
// half-open) once its open time has passed, a half-open one admits its few trials.
bool admit_ice_restart(const CircuitBreaker& breaker);
void record_ice_restart_success(const CircuitBreaker& breaker);
// Every restart failure has the type "Unknown"; a time-out also counts as one.
void record_ice_restart_failure(const CircuitBreaker& breaker, const std::string& error,
                                bool timed_out);
// The breaker's failed requests, cut to 32 bits.
uint32_t breaker_failure_count(const CircuitBreaker& breaker);
// How long one guarded restart may take to put its offer out.
platform::async::Duration restart_operation_limit(const CircuitBreaker& breaker);

// ---- Network monitor ----

void register_tube_restart(const NetworkIntegration& integration, const std::string& tube_id,
                           std::function<void()> callback);
void unregister_tube_restart(const NetworkIntegration& integration, const std::string& tube_id);
// Runs the tube's callback, if it has one; the reason is only logged.
void trigger_tube_restart(const NetworkIntegration& integration, const std::string& tube_id,
                          std::string_view reason);
void start_network_monitoring(const std::shared_ptr<NetworkMonitor>& monitor);
void stop_network_monitoring(const std::shared_ptr<NetworkMonitor>& monitor);
void trigger_initial_network_scan(const std::shared_ptr<NetworkMonitor>& monitor);

}  // namespace velmora_qor_webrtc
