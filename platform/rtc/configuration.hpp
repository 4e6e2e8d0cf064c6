#pragma once
// What a peer connection is created with (shaped after RTCConfiguration) and the settings an Api
// applies to every connection it makes (its setting engine).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtc/ice/types.hpp"

namespace platform::rtc {

// {urls, username, credential}. URLs: "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "turns:host[:port][?transport=tcp]".
using IceServer = ice::IceServer;
using IceTransportPolicy = ice::TransportPolicy;

// Every section is carried on one transport whatever the policy says; the value is kept so that
// set_configuration can refuse a change of it, as the W3C API does.
enum class BundlePolicy : uint8_t { Balanced, MaxCompat, MaxBundle };
// RTCP always shares the transport; see BundlePolicy.
enum class RtcpMuxPolicy : uint8_t { Require };

struct RtcConfiguration {
    std::vector<IceServer> ice_servers{};
    IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
    BundlePolicy bundle_policy = BundlePolicy::Balanced;
    RtcpMuxPolicy rtcp_mux_policy = RtcpMuxPolicy::Require;
    uint8_t ice_candidate_pool_size = 0;
};

// Which gathered local candidates are announced to the peer (in candidate events and in the
// local description). The ICE layer still binds every usable local address: this governs what
// the peer is told, not which sockets exist.
struct CandidateAddressPolicy {
    bool ipv4 = true;
    bool ipv6 = true;
    // When set, a candidate is announced only if this accepts its address text.
    std::function<bool(std::string_view address)> accept{};

    bool allows(std::string_view address) const;
};

// What the ICE layer takes of a configuration.
ice::IceConfig ice_config(const RtcConfiguration& configuration);

class SettingEngine {
  public:
    // Without an answer from the peer for `disconnected` the connection is disconnected, for
    // `failed` it has failed. `keepalive` also paces the consent checks: one goes out on the
    // selected pair whenever nothing was sent on it for that long (it keeps the bindings on the
    // way open), and a peer that has been quiet for that long (a third of `disconnected` if that
    // is shorter) is asked whether it is still there.
    void set_ice_timeouts(std::chrono::milliseconds disconnected, std::chrono::milliseconds failed,
                          std::chrono::milliseconds keepalive);
    // PEM file of the CAs that TURN/TLS servers are verified against; empty: the system store.
    void set_turn_tls_ca_file(std::string path) { ice_.turn_tls_ca_file = std::move(path); }
    void set_candidate_address_policy(CandidateAddressPolicy policy) {
        address_policy_ = std::move(policy);
    }
    // The SCTP packet size, DTLS and UDP overhead excluded. 1200 fits every path; a larger one
    // needs a path that carries (or fragments) larger datagrams.
    void set_sctp_mtu(uint32_t mtu) { sctp_mtu_ = mtu; }

    const ice::IceSettings& ice() const { return ice_; }
    const CandidateAddressPolicy& address_policy() const { return address_policy_; }
    uint32_t sctp_mtu() const { return sctp_mtu_; }

  private:
    ice::IceSettings ice_{};
    CandidateAddressPolicy address_policy_{};
    uint32_t sctp_mtu_ = 1200;
};

}  // namespace platform::rtc
