#pragma once
// Timeouts and limits come from the host process's environment, each read afresh at the point of
// use: a change of a variable takes effect at the next call. No accessor fails, logs or panics;
// every problem with a value yields the default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;

// The variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> read_env(const char* name);

// The number rule: one optional leading "+", then ASCII digits only, fitting in u64.
std::optional<uint64_t> parse_env_u64(std::string_view value);

// The runtime's worker-thread count follows the same accepted form; 0 comes back as 0 and the
// caller treats it as "use the default".
inline std::optional<uint64_t> parse_worker_threads(std::string_view value) {
    return parse_env_u64(value);
}

Duration activity_timeout();
Duration ice_gather_timeout();
uint64_t max_flush_failures();
bool include_webrtc_logs();
Duration router_http_timeout();
Duration backend_flush_timeout();
Duration ice_disconnected_wait();
Duration tube_creation_timeout();
uint64_t max_concurrent_creates();
Duration disconnect_to_eof_delay();
Duration stale_tube_sweep_interval();
Duration data_channel_close_timeout();
Duration ice_restart_answer_timeout();
Duration channel_shutdown_grace();
Duration peer_connection_close_timeout();
Duration channel_task_completion_timeout();
Duration router_circuit_breaker_cooldown();
Duration spawned_task_completion_timeout();
uint64_t router_circuit_breaker_threshold();

// The host:port texts the network monitor of each new peer connection probes; empty when the
// check is disabled.
std::vector<std::string> connectivity_check_endpoints();

}  // namespace velmora_qor_webrtc
