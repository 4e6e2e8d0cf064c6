/*
 * Reads process environment variables and turns them into the library's timeouts, counts and
 * flags, each with a built-in default. read_env treats an unset or non-UTF-8 variable as absent,
 * and parse_env_u64 accepts only an optional "+" followed by ASCII digits that fit in u64.
 * count_or chains the two so that any failure yields the fallback, and secs_or and millis_or wrap
 * that count as a Duration. Flags accept "1" or "true" in any ASCII case. The connectivity
 * endpoints come from a comma-separated list whose pieces are trimmed and whose empty pieces are
 * dropped.
 */
#include "velmora-qor-webrtc/src/settings.hpp"

#include <cstdlib>
#include <limits>

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc {

std::optional<std::string> read_env(const char* name) {
    const char* raw = std::getenv(name);
    // A value from validate_utf8 is taken as rejection, so text that is not valid UTF-8 reads the
    // same as an unset variable.
    if (raw == nullptr || platform::text::validate_utf8(raw).has_value()) {
        return std::nullopt;
    }
    return std::string(raw);
}

std::optional<uint64_t> parse_env_u64(std::string_view value) {
    // The "+" is stripped before the emptiness check, so "" and "+" both yield none, and "++5"
    // fails at its second "+" as a non-digit. Spaces and "-" are never accepted.
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks n * 10 + digit <= max without overflowing, using integer division. For
        // "18446744073709551616", the last step has n = 1844674407370955161 against (max - 6) / 10
        // = 1844674407370955160, so the result is none; with a final "5" the bound is
        // 1844674407370955161, and u64 max comes back.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n;
}

namespace {

uint64_t count_or(const char* name, uint64_t fallback) {
    const auto value = read_env(name);
    // An unset, non-UTF-8 or malformed value falls back, but "0" is valid and comes back as 0, not
    // as the fallback.
    const auto n = value ? parse_env_u64(*value) : std::nullopt;
    return n.value_or(fallback);
}

Duration secs_or(const char* name, uint64_t fallback) {
    return Duration::from_secs(count_or(name, fallback));
}

Duration millis_or(const char* name, uint64_t fallback) {
    return Duration::from_millis(count_or(name, fallback));
}

bool equals_ascii_ignore_case(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Only A-Z are folded, so `lower` must already be lower-case: "TrUe" matches "true", and
        // every other byte must match exactly.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_one_or_true(std::string_view s) {
    // "1" must match exactly; "yes", "on" and " true" are all false here.
    return s == "1" || equals_ascii_ignore_case(s, "true");
}

}  // namespace

Duration activity_timeout() {
    return secs_or("VELMORA_OSTREL_ACTIVITY_TIMEOUT_SECS", 120);
}
Duration ice_gather_timeout() {
    return secs_or("VELMORA_OSTREL_ICE_GATHER_TIMEOUT_SECS", 30);
}
uint64_t max_flush_failures() {
    return count_or("VELMORA_OSTREL_MAX_FLUSH_FAILURES", 5);
}

// Only "true" can be reached by lower-casing, and no non-ASCII character lower-cases into one of
// its letters, so an ASCII comparison is the whole rule.
bool include_webrtc_logs() {
    const auto value = read_env("VELMORA_OSTREL_INCLUDE_WEBRTC_LOGS");
    // Nothing is trimmed here, so " true" reads as false, unlike the disable switch of the
    // connectivity check.
    return value && is_one_or_true(*value);
}

Duration router_http_timeout() {
    return secs_or("VELMORA_OSTREL_ROUTER_HTTP_TIMEOUT_SECS", 5);
}
Duration backend_flush_timeout() {
    return millis_or("VELMORA_OSTREL_BACKEND_FLUSH_TIMEOUT_MS", 50);
}
Duration ice_disconnected_wait() {
    return secs_or("VELMORA_OSTREL_ICE_DISCONNECTED_WAIT_SECS", 2);
}
Duration tube_creation_timeout() {
    return secs_or("VELMORA_OSTREL_TUBE_CREATION_TIMEOUT_SECS", 15);
}
uint64_t max_concurrent_creates() {
    return count_or("VELMORA_OSTREL_MAX_CONCURRENT_CREATES", 100);
}
Duration disconnect_to_eof_delay() {
    return millis_or("VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS", 100);
}
Duration stale_tube_sweep_interval() {
    return secs_or("VELMORA_OSTREL_STALE_TUBE_SWEEP_INTERVAL_SECS", 300);
}
Duration data_channel_close_timeout() {
    return secs_or("VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", 3);
}
Duration ice_restart_answer_timeout() {
    return secs_or("VELMORA_OSTREL_ICE_RESTART_ANSWER_TIMEOUT_SECS", 60);
}
Duration channel_shutdown_grace() {
    return millis_or("VELMORA_OSTREL_CHANNEL_SHUTDOWN_GRACE_MS", 100);
}
Duration peer_connection_close_timeout() {
    return secs_or("VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", 5);
}
Duration channel_task_completion_timeout() {
    return secs_or("VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", 2);
}
Duration router_circuit_breaker_cooldown() {
    return secs_or("VELMORA_OSTREL_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS", 60);
}
Duration spawned_task_completion_timeout() {
    return secs_or("VELMORA_OSTREL_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS", 2);
}
uint64_t router_circuit_breaker_threshold() {
    return count_or("VELMORA_OSTREL_ROUTER_CIRCUIT_BREAKER_THRESHOLD", 3);
}

std::vector<std::string> connectivity_check_endpoints() {
    // The disable value is trimmed of Unicode white space first, so " TRUE " disables the check
    // and the result is an empty list.
    if (const auto disable = read_env("VELMORA_WEBRTC_DISABLE_CONNECTIVITY_CHECK");
        disable && is_one_or_true(platform::text::trim_unicode_space(*disable))) {
        return {};
    }
    const auto list = read_env("VELMORA_WEBRTC_CONNECTIVITY_ENDPOINTS");
    // The three defaults apply only when the list variable is unset or not valid UTF-8. A set but
    // blank value yields an empty list, the same result as disabling the check.
    if (!list) {
        return {"8.8.8.8:53", "1.1.1.1:53", "9.9.9.9:53"};
    }
    std::vector<std::string> endpoints;
    std::string_view rest = *list;
    while (true) {
        const size_t comma = rest.find(',');
        // With no comma left, substr(0, npos) takes the whole rest. For example, "a:1, ,b:2,"
        // yields ["a:1", "b:2"].
        const std::string_view piece = platform::text::trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) {
            endpoints.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
            return endpoints;
        }
        // Skips the comma itself; a trailing comma leaves an empty rest that is dropped on the
        // last pass.
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace velmora_qor_webrtc
