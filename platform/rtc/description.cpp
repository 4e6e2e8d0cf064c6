/*
 * Writes this end's offers and answers and reads the peer's transport parameters. build_offer
 * emits one bundled data-channel section. build_answer walks the offer: it accepts the section
 * that data_channel_section picks, rejects the rest with port 0, and gives accepted sections the
 * local transport through set_transport. read_remote takes the ICE credentials, the longest
 * fingerprint, the setup role, the candidates and the SCTP settings from the section
 * transport_section picks. attach_candidates copies gathered candidates onto that section and onto
 * live bundled video sections that share its credentials.
 */
#include "platform/rtc/description.hpp"

#include <algorithm>

namespace platform::rtc {
namespace {

// Only the type and the o= line's id and version are set; everything else starts empty.
sdp::SessionDescription session(sdp::SdpType type, SessionIdentity identity) {
    sdp::SessionDescription d;
    d.type = type;
    d.origin.session_id = identity.id;
    d.origin.session_version = identity.version;
    return d;
}

// Each section set up here advertises trickle ICE and exactly one fingerprint, this end's.
void set_transport(sdp::MediaSection& m, const LocalTransport& local) {
    m.ice = sdp::IceCredentials{local.ice.ufrag, local.ice.pwd};
    m.ice_options = {"trickle"};
    m.fingerprints = {local.fingerprint};
    m.setup = local.setup;
}

// Port 0 marks the section rejected. Kind, protocol, formats and mid are echoed, so the answer
// lines up with the offer section by section.
sdp::MediaSection rejected(const sdp::MediaSection& offered) {
    sdp::MediaSection m;
    m.kind = offered.kind;
    m.port = 0;
    m.protocol = offered.protocol;
    m.formats = offered.formats;
    m.mid = offered.mid;
    return m;
}

sdp::MediaSection accepted_data(const sdp::MediaSection& offered, const LocalTransport& local) {
    sdp::MediaSection m = sdp::MediaSection::data_channel(offered.mid.value_or(""));
    // The offer's mid is copied as is, so an absent mid stays absent and is not replaced by the
    // empty string used to build the section.
    m.mid = offered.mid;
    // The legacy form carries the port in the format list and an sctpmap line, so the sctp-port
    // attribute is dropped.
    if (offered.protocol == "DTLS/SCTP") {
        uint16_t port = sctp::kDefaultPort;
        m.protocol = offered.protocol;
        m.formats = {std::to_string(port)};
        m.sctp_port.reset();
        m.sctpmap = sdp::SctpMap{port, "webrtc-datachannel", 1024};
    }
    set_transport(m, local);
    return m;
}

}  // namespace

sdp::SessionDescription build_offer(const LocalTransport& local, SessionIdentity identity,
                                    const std::string& mid) {
    auto d = session(sdp::SdpType::Offer, identity);
    d.bundle_mids = {mid};
    sdp::MediaSection m = sdp::MediaSection::data_channel(mid);
    set_transport(m, local);
    d.media.push_back(std::move(m));
    return d;
}

sdp::SessionDescription build_answer(const LocalTransport& local, SessionIdentity identity,
                                     const sdp::SessionDescription& offer) {
    auto d = session(sdp::SdpType::Answer, identity);
    d.msid_semantic = offer.msid_semantic;
    // When the offer has no data-channel section this is null, no address matches, and every
    // section is rejected.
    const sdp::MediaSection* data = offer.data_channel_section();
    for (const auto& offered : offer.media) {
        if (&offered != data) {
            d.media.push_back(rejected(offered));
            continue;
        }
        d.media.push_back(accepted_data(offered, local));
        // The answer is bundled only if the offer bundled the accepted section, and then its group
        // holds just that mid.
        if (offered.mid && std::find(offer.bundle_mids.begin(), offer.bundle_mids.end(),
                                     *offered.mid) != offer.bundle_mids.end()) {
            d.bundle_mids = {*offered.mid};
        }
    }
    return d;
}

const sdp::MediaSection* transport_section(const sdp::SessionDescription& description) {
    if (const auto* data = description.data_channel_section()) {
        return data;
    }
    // The first section is the fallback; the result is null only when the description has no
    // sections.
    return description.media.empty() ? nullptr : &description.media.front();
}

sdp::MediaSection* transport_section(sdp::SessionDescription& description) {
    // The non-const overload reuses the const lookup. The cast is sound because the description
    // passed in is itself mutable.
    return const_cast<sdp::MediaSection*>(
        transport_section(static_cast<const sdp::SessionDescription&>(description)));
}

tl::expected<RemoteTransport, std::string> read_remote(const sdp::SessionDescription& d) {
    return read_remote(d, transport_section(d));
}

tl::expected<RemoteTransport, std::string> read_remote(const sdp::SessionDescription& d,
                                                       const sdp::MediaSection* m) {
    if (m == nullptr) {
        return tl::make_unexpected(std::string("the description has no media section"));
    }
    RemoteTransport r;
    auto creds = d.ice_credentials(*m);
    // An empty ufrag or an empty pwd refuses the whole description.
    if (creds.ufrag.empty() || creds.pwd.empty()) {
        return tl::make_unexpected(std::string("the description has no ICE ufrag and pwd"));
    }
    r.ice = ice::Credentials{creds.ufrag, creds.pwd};
    const auto& fingerprints = d.fingerprints_of(*m);
    if (fingerprints.empty()) {
        return tl::make_unexpected(
            std::string("the description has no fingerprint to authenticate the peer with"));
    }
    // The strongest hash the peer offers.
    r.fingerprint = *std::max_element(
        fingerprints.begin(), fingerprints.end(),
        [](const auto& a, const auto& b) { return a.digest.size() < b.digest.size(); });
    r.setup = m->setup;
    // When the transport comes from a video section, the SCTP settings are still read from the
    // data-channel section.
    const sdp::MediaSection* data = m->is_data_channel() ? m : d.data_channel_section();
    // A missing or rejected (port 0) data section leaves r.sctp empty.
    if (data && data->port != 0) {
        sctp::RemoteConfig sctp;
        sctp.port = data->effective_sctp_port().value_or(sctp::kDefaultPort);
        // The model says "no limit" with none; the association says it with 0.
        sctp.max_message_size = sdp::remote_max_message_size(*data).value_or(0);
        r.sctp = sctp;
    }
    // Candidates come only from the transport section.
    r.candidates = m->candidates;
    r.end_of_candidates = m->end_of_candidates;
    return r;
}

// Bundled media sections carry the same candidates: a peer may read them from whichever section
// leads its bundle group.
void attach_candidates(sdp::SessionDescription& description, std::vector<sdp::Candidate> candidates,
                       bool complete) {
    sdp::MediaSection* m = transport_section(description);
    if (m == nullptr) {
        return;
    }
    for (auto& other : description.media) {
        // Only live video sections with ICE credentials identical to the transport section's get a
        // copy; rejected sections keep port 0 and no candidates.
        if (&other != m && other.port != 0 && other.kind == "video" && other.ice == m->ice) {
            other.candidates = candidates;
            other.end_of_candidates = complete;
        }
    }
    // The vector is moved last, after the copies have been made from it.
    m->candidates = std::move(candidates);
    m->end_of_candidates = complete;
}

}  // namespace platform::rtc
