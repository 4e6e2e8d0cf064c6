#pragma once
// One breaker for every router path: after `threshold` counted failures in a row, requests fail
// fast for a cool-down since the last failure; the first request after it goes through, and its
// outcome closes the breaker or opens it again at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

namespace velmora_qor_webrtc {

class RouterCircuitBreaker {
  public:
    using Instant = platform::async::Instant;
    using Duration = platform::async::Duration;

    // None when the request may go on; the fail-fast error while the cool-down runs.
    std::optional<RouterError> admit(std::string_view path, Instant now, Duration cooldown);
    void record_success(std::string_view path, Instant now);
    void record_failure(std::string_view path, std::string_view error, Instant now,
                        uint64_t threshold);

    uint64_t consecutive_failures() const { return consecutive_failures_.load(); }
    bool is_open() const { return is_open_.load(); }

  private:
    std::atomic<uint64_t> consecutive_failures_{0};
    std::atomic<bool> is_open_{false};
    std::mutex failure_mu_;
    std::optional<Instant> last_failure_;
    std::mutex success_mu_;
    std::optional<Instant> last_success_;
};

}  // namespace velmora_qor_webrtc
