// Local candidates as events and in the local description; remote candidates from the peer.
#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {

// Parses a candidate line from the agent and applies the setting engine's address policy; it
// returns nothing when parsing fails (logged) or the policy refuses the address, and the candidate
// then stays unannounced.
std::optional<sdp::Candidate> PeerConnectionCore::announceable(const std::string& text) const {
    auto parsed = sdp::Candidate::parse(text);
    if (!parsed) {
        VQ_DEBUG(kLog, "local candidate not announced: {}", parsed.error().text);
        return std::nullopt;
    }
    if (!settings_.address_policy().allows(parsed->address)) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Rebuilt from the agent's full list on every call, in the agent's order, so a policy change shows
// in the next read of the local description.
std::vector<sdp::Candidate> PeerConnectionCore::announced_candidates() const {
    std::vector<sdp::Candidate> out;
    for (const auto& text : agent_->local_candidates()) {
        if (auto c = announceable(text)) {
            out.push_back(std::move(*c));
        }
    }
    return out;
}

// The mid and index come from the transport section of the pending local description, or else the
// current one; with neither, they keep their defaults.
void PeerConnectionCore::on_local_candidate(const std::string& text) {
    auto fields = announceable(text);
    if (!fields) {
        return;
    }
    IceCandidate c;
    c.candidate = fields->to_string();
    c.username_fragment = agent_->local_credentials().ufrag;
    if (const sdp::SessionDescription* d = effective(DescriptionSide::Local)) {
        if (const sdp::MediaSection* m = transport_section(*d)) {
            c.sdp_mid = m->mid.value_or("");
            // The index is the section's position in the media vector, found by pointer
            // difference; the second section, for example, gives 1.
            c.sdp_mline_index = static_cast<uint16_t>(m - d->media.data());
        }
    }
    c.fields = std::move(*fields);
    events_.ice_candidate.emit(std::move(c));
}

Result<void> PeerConnectionCore::add_ice_candidate(const IceCandidateInit& init) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    // Pending is preferred over current, so candidates go into the description that is still being
    // negotiated.
    sdp::SessionDescription* remote = pending_remote_   ? &*pending_remote_
                                      : current_remote_ ? &*current_remote_
                                                        : nullptr;
    if (remote == nullptr) {
        return fail(RtcError::invalid_state("a candidate needs the remote description first"));
    }
    // The section named by mid or index is only checked for existence; the candidate is recorded
    // in this transport section, which may be null.
    sdp::MediaSection* section = transport_section(*remote);
    if (init.sdp_mid) {
        auto it = std::find_if(remote->media.begin(), remote->media.end(),
                               [&](const auto& m) { return m.mid == init.sdp_mid; });
        if (it == remote->media.end()) {
            return fail(RtcError::operation(
                fmt::format("no media section with mid \"{}\"", *init.sdp_mid)));
        }
    } else if (init.sdp_mline_index && *init.sdp_mline_index >= remote->media.size()) {
        return fail(RtcError::operation(
            fmt::format("no media section at index {}", *init.sdp_mline_index)));
    }
    // With no ufrag given, or no transport section, no generation check happens.
    if (init.username_fragment && section &&
        *init.username_fragment != remote->ice_credentials(*section).ufrag) {
        return fail(RtcError::operation("the candidate belongs to another ICE generation"));
    }
    // An empty candidate string means the peer has no more candidates.
    if (init.candidate.empty()) {
        agent_->add_remote_end_of_candidates();
        if (section) {
            section->end_of_candidates = true;
        }
        return {};
    }
    // Parsed before the agent sees it so a malformed line is refused outright; the parsed form is
    // what the description stores.
    auto parsed = sdp::Candidate::parse(init.candidate);
    if (!parsed) {
        return fail(RtcError::operation(parsed.error().text));
    }
    if (auto added = agent_->add_remote_candidate(init.candidate); !added) {
        return fail(RtcError::operation(added.error()));
    }
    // Stored only after the agent accepted it.
    if (section) {
        section->candidates.push_back(std::move(*parsed));
    }
    return {};
}

}  // namespace platform::rtc
