#pragma once
// Candidates as they pass between the application and the peer connection (shaped after
// RTCIceCandidate and RTCIceCandidateInit), and the options of an offer.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/rtc/sdp/candidate.hpp"

namespace platform::rtc {

// A local candidate the connection gathered.
struct IceCandidate {
    std::string candidate;  // "candidate:..." without "a=" and line end
    std::string sdp_mid;
    uint16_t sdp_mline_index = 0;
    std::string username_fragment;
    sdp::Candidate fields;  // the same candidate, read
};

// A remote candidate to add. An empty `candidate` is the end of the peer's candidates.
struct IceCandidateInit {
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<uint16_t> sdp_mline_index{};
    std::optional<std::string> username_fragment{};
};

struct OfferOptions {
    // New ICE credentials and a fresh gathering under the configuration as it is now; DTLS and
    // SCTP carry on over the new path.
    bool ice_restart = false;
};

}  // namespace platform::rtc
