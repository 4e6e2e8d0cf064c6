/*
 * Obtains the signed challenge that router requests carry, reusing one per device for a short
 * window. `acquire_challenge` asks the ChallengeCache for a fresh pair by wall-clock seconds;
 * otherwise it requests the challenge endpoint under the device's base URL with a 30 s timeout,
 * signs the body with the configuration's key, and stores the pair under the same `now` read
 * before the fetch. The cache is a mutex-guarded map keyed by base URL and client id, and storing
 * also prunes entries too old to reuse. Two concurrent misses for one device both fetch, and the
 * later store replaces the earlier.
 */
#include "velmora-qor-webrtc/src/router_helpers/challenge.hpp"

#include <chrono>
#include <cmath>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

namespace {

constexpr auto kChallengeTimeout = platform::async::Duration::from_secs(30);

// Each cause goes on its own line for the log; the error returned to the caller carries only the
// main message.
std::string detailed(const platform::http::Error& e) {
    std::string out = "Main error: " + e.message;
    for (const auto& cause : e.causes) {
        out += "\nCaused by: " + cause;
    }
    return out;
}

}  // namespace

std::optional<SignedChallenge> ChallengeCache::fresh(const DeviceKey& device, double now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(device);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    const double age = now - it->second.fetched_at;
    const SignedChallenge& pair = it->second.pair;
    // A pair with an empty challenge or signature is never reused, however young.
    if (age >= kFreshSeconds || pair.challenge.empty() || pair.signature.empty()) {
        return std::nullopt;
    }
    VQ_DEBUG(kChallengeTarget, "Using Velmora API challenge already received. (age_seconds: {})",
             age > 0 ? static_cast<uint64_t>(age) : 0);
    return pair;
}

void ChallengeCache::store(const DeviceKey& device, SignedChallenge pair, double fetched_at) {
    std::lock_guard lock(mu_);
    // Age is measured against the new pair's time: with fetched_at 100.0, an entry from 90.0 (age
    // 10) is dropped and one from 91.0 is kept.
    std::erase_if(entries_,
                  [&](const auto& e) { return fetched_at - e.second.fetched_at >= kFreshSeconds; });
    entries_.insert_or_assign(device, Entry{std::move(pair), fetched_at});
}

double wall_seconds(const platform::async::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) {
        VQ_WARN(kChallengeTarget, "System time error (clock went backwards?): {} - using 0",
                fmt::format("the wall clock reads {} before the Unix epoch",
                            platform::async::Duration(-since)));
        return 0.0;
    }
    // Fractional seconds are kept, so 1.5 s after the epoch reads 1.5.
    return std::chrono::duration<double>(since).count();
}

platform::async::Task<tl::expected<SignedChallenge, RouterError>> acquire_challenge(
    ChallengeCache& cache, std::shared_ptr<platform::http::Client> http,
    std::shared_ptr<platform::async::Clock> clock, DeviceKey device, std::string vlt_config) {
    // Read before the fetch, so the stored time is when the request started and the reuse window
    // never runs longer than 10 s from then.
    const double now = wall_seconds(*clock);
    if (auto pair = cache.fresh(device, now)) {
        co_return std::move(*pair);
    }
    platform::http::Request request{.url = device.base_url + "/api/device/get_challenge",
                                    .timeout = kChallengeTimeout};
    auto sending = http->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        VQ_ERROR(kChallengeTarget,
                 "HTTP error received fetching challenge string from Velmora (error_message: {}, "
                 "detailed_error: {})",
                 sent.error().message, detailed(sent.error()));
        co_return tl::make_unexpected(RouterError::other(sent.error().message));
    }
    if (!sent->is_success()) {
        VQ_ERROR(kChallengeTarget,
                 "HTTP error response code received fetching challenge string from Velmora "
                 "(status_code: {})",
                 sent->status);
        co_return tl::make_unexpected(
            RouterError(VRouterError{fmt::format("HTTP error response code ({})", sent->status)}));
    }
    // A body that broke off mid-transfer is neither signed nor cached.
    if (sent->body_error) {
        co_return tl::make_unexpected(RouterError::other(sent->body_error->message));
    }
    // The body is signed exactly as received, with no trimming.
    auto signature = sign_challenge(vlt_config, sent->body);
    if (!signature) {
        co_return tl::make_unexpected(std::move(signature.error()));
    }
    if (is_verbose_logging()) {
        VQ_DEBUG(kChallengeTarget, "Fetched new Velmora API challenge and generated response.");
    }
    SignedChallenge pair{std::move(sent->body), std::move(*signature)};
    // Only signed pairs are stored; every failure above leaves the cache as it was.
    cache.store(device, pair, now);
    co_return pair;
}

}  // namespace velmora_qor_webrtc
