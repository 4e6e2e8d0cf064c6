/*
 * Builds STUN Binding requests for consent checks with libnice's STUN library. The username is the
 * remote and local ufrags, and the message is signed with the remote password under short-term
 * credentials and carries a fingerprint. random_tie_breaker joins two random draws into one 64-bit
 * value.
 */
#include "platform/rtc/ice/consent_request.hpp"

#include <random>
#include <string>

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

namespace platform::rtc::ice {

std::vector<uint8_t> consent_request(const Credentials& local, const Credentials& remote,
                                     bool controlling, uint32_t priority, uint64_t tie_breaker) {
    // The remote ufrag comes first, because the peer checks the username against its own ufrag
    // followed by ours.
    const std::string username = remote.ufrag + ":" + local.ufrag;
    StunAgent agent;
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    StunMessage msg;
    std::vector<uint8_t> out(256);
    // The false argument leaves out USE-CANDIDATE; a zero length, returned when building fails,
    // leaves `out` empty after the resize.
    size_t len = stun_usage_ice_conncheck_create(
        &agent, &msg, out.data(), out.size(), reinterpret_cast<const uint8_t*>(username.data()),
        username.size(), reinterpret_cast<const uint8_t*>(remote.pwd.data()), remote.pwd.size(),
        false, controlling, priority, tie_breaker, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    out.resize(len);
    return out;
}

uint64_t random_tie_breaker() {
    std::random_device random;
    // The first draw fills the high 32 bits and the second fills the low ones.
    return (uint64_t{random()} << 32) | random();
}

}  // namespace platform::rtc::ice
