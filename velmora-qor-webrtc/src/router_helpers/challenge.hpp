#pragma once
// The device challenge that every router request carries: fetched from the router, signed with
// the device key, and reused for up to 10 seconds. Reuse is per device (router base URL and
// client id), so a challenge and its signature never go out with another device's credentials.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

namespace velmora_qor_webrtc {

struct SignedChallenge {
    std::string challenge;
    std::string signature;
};

struct DeviceKey {
    std::string base_url;
    std::string client_id;
    auto operator<=>(const DeviceKey&) const = default;
};

class ChallengeCache {
  public:
    static constexpr double kFreshSeconds = 10.0;

    // The device's pair when it was fetched less than 10 s before `now` (a clock set back counts
    // as fresh); logs the reuse.
    std::optional<SignedChallenge> fresh(const DeviceKey& device, double now);
    // Replaces the device's pair; pairs of other devices that can no longer be used are dropped.
    void store(const DeviceKey& device, SignedChallenge pair, double fetched_at);

  private:
    struct Entry {
        SignedChallenge pair;
        double fetched_at;
    };
    std::mutex mu_;
    std::map<DeviceKey, Entry> entries_;
};

// Wall-clock seconds since the Unix epoch; 0 (with a warning) for a clock before it.
double wall_seconds(const platform::async::Clock& clock);

// A fresh cached pair, or a new challenge from the router signed with the configuration's key.
// Nothing here counts against the router breaker.
platform::async::Task<tl::expected<SignedChallenge, RouterError>> acquire_challenge(
    ChallengeCache& cache, std::shared_ptr<platform::http::Client> http,
    std::shared_ptr<platform::async::Clock> clock, DeviceKey device, std::string vlt_config);

}  // namespace velmora_qor_webrtc
