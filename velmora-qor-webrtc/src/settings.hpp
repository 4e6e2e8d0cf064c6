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

#include <fmt/format.h>

namespace velmora_qor_webrtc {

// A duration as a variable gives it. Seconds are a full u64, so no accepted value can wrap.
struct EnvDuration {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    static constexpr EnvDuration from_secs(uint64_t s) { return {s, 0}; }
    static constexpr EnvDuration from_millis(uint64_t ms) {
        return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
    }

    // The short form: "2s", "100ms", "1.5s".
    std::string to_string() const;
    // Clamped to the largest nanosecond count for values beyond about 292 years.
    std::chrono::nanoseconds to_chrono_saturated() const;

    friend constexpr bool operator==(const EnvDuration&, const EnvDuration&) = default;
    friend constexpr auto operator<=>(const EnvDuration&, const EnvDuration&) = default;
};

// The variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> read_env(const char* name);

// The number rule: one optional leading "+", then ASCII digits only, fitting in u64.
std::optional<uint64_t> parse_env_u64(std::string_view value);

// The runtime's worker-thread count follows the same accepted form; 0 comes back as 0 and the
// caller treats it as "use the default".
inline std::optional<uint64_t> parse_worker_threads(std::string_view value) {
    return parse_env_u64(value);
}

EnvDuration activity_timeout();
EnvDuration ice_gather_timeout();
uint64_t max_flush_failures();
bool include_webrtc_logs();
EnvDuration router_http_timeout();
EnvDuration backend_flush_timeout();
EnvDuration ice_disconnected_wait();
EnvDuration tube_creation_timeout();
uint64_t max_concurrent_creates();
EnvDuration disconnect_to_eof_delay();
EnvDuration stale_tube_sweep_interval();
EnvDuration data_channel_close_timeout();
EnvDuration ice_restart_answer_timeout();
EnvDuration channel_shutdown_grace();
EnvDuration peer_connection_close_timeout();
EnvDuration channel_task_completion_timeout();
EnvDuration router_circuit_breaker_cooldown();
EnvDuration spawned_task_completion_timeout();
uint64_t router_circuit_breaker_threshold();

// The host:port texts the network monitor of each new peer connection probes; empty when the
// check is disabled.
std::vector<std::string> connectivity_check_endpoints();

}  // namespace velmora_qor_webrtc

template <>
struct fmt::formatter<velmora_qor_webrtc::EnvDuration> : fmt::formatter<std::string_view> {
    auto format(const velmora_qor_webrtc::EnvDuration& d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
    }
};
