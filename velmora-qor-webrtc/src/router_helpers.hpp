#pragma once
// The one road to the router service: breaker check, base URL, device challenge, one signed
// HTTPS request on the shared client, JSON answer. It never retries by itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/router_helpers/breaker.hpp"
#include "velmora-qor-webrtc/src/router_helpers/challenge.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

using Json = nlohmann::json;
using QueryMap = std::map<std::string, std::string>;

// Where the router client takes its time, instance id and limits from; the defaults read the
// process clock, the process instance id and the environment at every use.
struct RouterClientOptions {
    std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system();
    std::function<std::optional<std::string>()> instance_id = &velmora_qor_webrtc::instance_id;
    std::function<Duration()> http_timeout = &router_http_timeout;
    std::function<Duration()> breaker_cooldown = &router_circuit_breaker_cooldown;
    std::function<uint64_t()> breaker_threshold = &router_circuit_breaker_threshold;
};

// Breaker and challenge cache of one router client; the process has one, `shared()`.
class RouterClient {
  public:
    explicit RouterClient(RouterClientOptions options = {});
    static RouterClient& shared();

    // `method` is "GET", "PUT", "POST" or "DELETE"; `path` has no leading slash. The answer is
    // the parsed body of a 2xx response, or {} when the body is empty.
    platform::async::Task<tl::expected<Json, RouterError>> request(
        std::string vlt_config, std::string method, std::string path, std::optional<Json> body,
        std::optional<QueryMap> query, std::string client_version);

    const RouterCircuitBreaker& breaker() const { return breaker_; }

  private:
    RouterClientOptions options_;
    RouterCircuitBreaker breaker_;
    ChallengeCache challenges_;
};

// `request` on the process's router client.
platform::async::Task<tl::expected<Json, RouterError>> router_request(
    std::string vlt_config, std::string method, std::string path, std::optional<Json> body,
    std::optional<QueryMap> query, std::string client_version);

}  // namespace velmora_qor_webrtc
