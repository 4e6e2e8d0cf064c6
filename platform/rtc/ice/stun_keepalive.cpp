/*
 * Builds a STUN Binding indication in a 64-byte stack buffer, using libnice's stun agent set to
 * RFC 5389 with fingerprints; an empty vector comes back when the indication cannot be started.
 */
#include "platform/rtc/ice/stun_keepalive.hpp"

#include <stun/stunagent.h>

namespace platform::rtc::ice {

std::vector<uint8_t> binding_indication() {
    static const uint16_t kKnownAttributes[] = {0};
    StunAgent agent;
    stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                    STUN_AGENT_USAGE_USE_FINGERPRINT);
    StunMessage msg;
    uint8_t buf[64];
    if (!stun_agent_init_indication(&agent, &msg, buf, sizeof buf, STUN_BINDING)) {
        return {};
    }
    size_t len = stun_agent_finish_message(&agent, &msg, nullptr, 0);
    return std::vector<uint8_t>(buf, buf + len);
}

}  // namespace platform::rtc::ice
