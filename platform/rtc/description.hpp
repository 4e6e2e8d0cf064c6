#pragma once
// The descriptions this end writes (offers and answers carrying one data-channel section) and
// what it reads from the peer's. Pure functions: the peer connection supplies the transport's
// credentials, fingerprint and role.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rtc/ice/types.hpp"
#include "platform/rtc/sctp/types.hpp"
#include "platform/rtc/sdp/sdp.hpp"

namespace platform::rtc {

// Shaped after RTCSessionDescriptionInit.
struct SessionDescriptionInit {
    sdp::SdpType type = sdp::SdpType::Offer;
    std::string sdp;
};

struct LocalTransport {
    ice::Credentials ice;
    sdp::Fingerprint fingerprint;
    sdp::Setup setup = sdp::Setup::Actpass;
};

// The o= line's id stays for the connection's life; the version grows with every description.
struct SessionIdentity {
    uint64_t id = 0;
    uint64_t version = 0;
};

sdp::SessionDescription build_offer(const LocalTransport& local, SessionIdentity identity,
                                    const std::string& mid);

// Accepts the offer's first data-channel section, in the form the offer used (the legacy
// "DTLS/SCTP <port>" form is answered in kind) and rejects every other section (port 0).
sdp::SessionDescription build_answer(const LocalTransport& local, SessionIdentity identity,
                                     const sdp::SessionDescription& offer);

// The section whose transport the session uses: the data-channel section, else the first one.
const sdp::MediaSection* transport_section(const sdp::SessionDescription& description);
sdp::MediaSection* transport_section(sdp::SessionDescription& description);

struct RemoteTransport {
    ice::Credentials ice;
    sdp::Fingerprint fingerprint;
    std::optional<sdp::Setup> setup;
    // Present when the peer accepted or offered a data-channel section.
    std::optional<sctp::RemoteConfig> sctp;
    std::vector<sdp::Candidate> candidates;
    bool end_of_candidates = false;
};

tl::expected<RemoteTransport, std::string> read_remote(const sdp::SessionDescription& description);
// The same with the transport read from `transport` (a section of `description` that leads its
// bundle group); the SCTP parameters still come from the data-channel section.
tl::expected<RemoteTransport, std::string> read_remote(const sdp::SessionDescription& description,
                                                       const sdp::MediaSection* transport);

// The transport section gets `candidates`, and the end-of-candidates mark when `complete`.
void attach_candidates(sdp::SessionDescription& description, std::vector<sdp::Candidate> candidates,
                       bool complete);

}  // namespace platform::rtc
