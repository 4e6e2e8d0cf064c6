/*
 * Filters announced local candidates by address family and an optional predicate, maps a
 * configuration onto the ICE layer's settings, and stores the setting engine's ICE timeouts.
 */
#include "platform/rtc/configuration.hpp"

namespace platform::rtc {

bool CandidateAddressPolicy::allows(std::string_view address) const {
    // A colon anywhere marks the text as IPv6; any text without one, a hostname included, falls
    // under the ipv4 flag.
    bool v6 = address.find(':') != std::string_view::npos;
    if (v6 ? !ipv6 : !ipv4) {
        return false;
    }
    // With no accept function set, the family flags alone decide.
    return !accept || accept(address);
}

ice::IceConfig ice_config(const RtcConfiguration& c) {
    return ice::IceConfig{c.ice_servers, c.ice_transport_policy, c.ice_candidate_pool_size};
}

void SettingEngine::set_ice_timeouts(std::chrono::milliseconds disconnected,
                                     std::chrono::milliseconds failed,
                                     std::chrono::milliseconds keepalive) {
    ice_.disconnected_timeout = disconnected;
    ice_.failed_timeout = failed;
    ice_.keepalive_interval = keepalive;
}

}  // namespace platform::rtc
