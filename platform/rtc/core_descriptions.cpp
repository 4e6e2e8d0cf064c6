// Offers, answers and the descriptions applied on either side.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {
namespace {

// Mid of the data section when no earlier local description gives one.
constexpr const char* kDefaultMid = "0";

// A provisional answer counts too, so it also settles the DTLS role and the video stream.
bool is_answer(sdp::SdpType t) {
    return t == sdp::SdpType::Answer || t == sdp::SdpType::Pranswer;
}

// Rollback is refused before parsing; a parse failure becomes InvalidParameter.
Result<sdp::SessionDescription> parse(const SessionDescriptionInit& init) {
    if (init.type == sdp::SdpType::Rollback) {
        return fail(RtcError::invalid_state("rollback is not supported"));
    }
    auto parsed = sdp::SessionDescription::parse(init.type, init.sdp);
    if (!parsed) {
        return fail(RtcError::invalid_parameter(parsed.error().text));
    }
    return std::move(*parsed);
}

}  // namespace

// Our ICE credentials, certificate fingerprint and the given setup, as written into generated
// descriptions.
LocalTransport PeerConnectionCore::local_transport(sdp::Setup setup) const {
    return LocalTransport{agent_->local_credentials(), local_fingerprint_, setup};
}

// Once the DTLS role is settled later offers keep it, so a renegotiation (an ICE restart) cannot
// swap the ends of the running association.
sdp::Setup PeerConnectionCore::offer_setup() const {
    // Before any answer settles the role, offers leave the choice to the answerer; afterwards
    // Client maps to active and Server to passive.
    if (!dtls_role_) {
        return sdp::Setup::Actpass;
    }
    return *dtls_role_ == dtls::DtlsRole::Client ? sdp::Setup::Active : sdp::Setup::Passive;
}

Result<SessionDescriptionInit> PeerConnectionCore::create_offer(const OfferOptions& options) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    // The restart runs before the offer is built, so the offer is made from the agent's
    // credentials as they are after it.
    if (options.ice_restart) {
        if (auto restarted = agent_->restart(); !restarted) {
            return fail(RtcError::operation(restarted.error()));
        }
    }
    const sdp::SessionDescription* previous = effective(DescriptionSide::Local);
    const sdp::MediaSection* section = previous ? transport_section(*previous) : nullptr;
    // The mid of the last local transport section is kept so a re-offer does not rename the data
    // section.
    std::string mid = section && section->mid ? *section->mid : kDefaultMid;
    // Every generated offer or answer raises the origin version by one, whether or not it is ever
    // applied.
    ++identity_.version;
    auto offer = build_offer(local_transport(offer_setup()), identity_, mid);
    add_video_to_offer(offer);
    // Cleared here so that a later change can emit negotiation_needed again.
    negotiation_needed_ = false;
    return SessionDescriptionInit{sdp::SdpType::Offer, offer.to_string()};
}

Result<SessionDescriptionInit> PeerConnectionCore::create_answer() {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    if (signaling_ != SignalingState::HaveRemoteOffer &&
        signaling_ != SignalingState::HaveLocalPranswer) {
        return fail(RtcError::invalid_state(
            fmt::format("cannot create an answer in signaling state {}", to_string(signaling_))));
    }
    // In both states the peer's offer is still pending: store clears pending descriptions only on
    // a final answer.
    const sdp::SessionDescription& offer = *pending_remote_;
    // A settled role is kept; otherwise we answer active, except against an offer that says active
    // itself, where we take passive.
    sdp::Setup setup = sdp::Setup::Active;
    if (dtls_role_) {
        setup = offer_setup();
    } else if (const auto* m = transport_section(offer); m && m->setup == sdp::Setup::Active) {
        setup = sdp::Setup::Passive;
    }
    ++identity_.version;
    auto answer = build_answer(local_transport(setup), identity_, offer);
    add_video_to_answer(answer, offer, setup);
    return SessionDescriptionInit{sdp::SdpType::Answer, answer.to_string()};
}

Result<void> PeerConnectionCore::set_local_description(const SessionDescriptionInit& init) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    auto d = parse(init);
    if (!d) {
        return fail(d.error());
    }
    // Computed before any state changes, so an illegal transition fails without side effects.
    auto next = next_signaling_state(signaling_, DescriptionSide::Local, init.type);
    if (!next) {
        return fail(RtcError::invalid_state(next.error()));
    }
    const sdp::MediaSection* m = transport_section(*d);
    auto creds = m ? d->ice_credentials(*m) : sdp::IceCredentials{};
    auto ours = agent_->local_credentials();
    // The description must be one this connection produced: its credentials must equal the agent's
    // current ones exactly.
    if (creds.ufrag != ours.ufrag || creds.pwd != ours.pwd) {
        return fail(RtcError::invalid_modification(
            "the local description's ICE credentials are not the ones this connection made"));
    }
    const auto& fingerprints = d->fingerprints_of(*m);
    // Exactly one fingerprint is accepted, and it must be this connection's own.
    if (fingerprints.size() != 1 || !(fingerprints.front() == local_fingerprint_)) {
        return fail(RtcError::invalid_modification(
            "the local description's fingerprint is not this connection's certificate"));
    }
    // The first offer applied on either side fixes the ICE role for good: our offer makes us
    // controlling.
    if (!ice_role_fixed_ && init.type == sdp::SdpType::Offer) {
        agent_->set_role(ice::Role::Controlling);
        ice_role_fixed_ = true;
    }
    // Adopted before gathering, so a bad setup value fails the call with no effect on the agent.
    if (is_answer(init.type)) {
        if (auto role = adopt_dtls_role(DescriptionSide::Local, *d); !role) {
            return role;
        }
    }
    // A gathering failure leaves the description unstored and the signaling state unchanged.
    if (auto gathered = agent_->gather(); !gathered) {
        return fail(RtcError::operation(gathered.error()));
    }
    if (is_answer(init.type)) {
        negotiate_video(*d, true);
    }
    // Storing, the state change and starting the transports happen only after every check passed.
    store(DescriptionSide::Local, std::move(*d));
    set_signaling(*next);
    start_transports();
    return {};
}

Result<void> PeerConnectionCore::set_remote_description(const SessionDescriptionInit& init) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    auto d = parse(init);
    if (!d) {
        return fail(d.error());
    }
    auto next = next_signaling_state(signaling_, DescriptionSide::Remote, init.type);
    if (!next) {
        return fail(RtcError::invalid_state(next.error()));
    }
    // The peer's offer, if it comes first, makes us controlled; a later offer from either side
    // changes nothing.
    if (!ice_role_fixed_ && init.type == sdp::SdpType::Offer) {
        agent_->set_role(ice::Role::Controlled);
        ice_role_fixed_ = true;
    }
    if (is_answer(init.type)) {
        if (auto role = adopt_dtls_role(DescriptionSide::Remote, *d); !role) {
            return role;
        }
    }
    // A failure here leaves the stored descriptions and the signaling state as they were.
    if (auto applied = apply_remote_transport(*d); !applied) {
        return applied;
    }
    if (is_answer(init.type)) {
        negotiate_video(*d, false);
    }
    store(DescriptionSide::Remote, std::move(*d));
    set_signaling(*next);
    start_transports();
    return {};
}

// Credentials (new ones mean the peer restarted ICE), candidates, fingerprint, SCTP parameters.
Result<void> PeerConnectionCore::apply_remote_transport(const sdp::SessionDescription& d) {
    // The section read is the one chosen by remote_transport_section, which can be the video
    // section when the peer bundles onto it.
    auto remote = read_remote(d, remote_transport_section(d));
    if (!remote) {
        return fail(RtcError::invalid_parameter(remote.error()));
    }
    auto fingerprint =
        dtls_->set_remote_fingerprint(remote->fingerprint.algorithm, remote->fingerprint.hex());
    if (!fingerprint) {
        return fail(RtcError::operation(fingerprint.error()));
    }
    // Set as soon as DTLS takes the fingerprint, even if a later step fails.
    remote_fingerprint_set_ = true;
    auto restarted = agent_->set_remote_credentials(remote->ice);
    if (!restarted) {
        return fail(RtcError::operation(restarted.error()));
    }
    if (*restarted) {
        VQ_DEBUG(kLog, "the peer restarted ICE");
    }
    // A candidate the agent rejects is logged and skipped; it does not fail the description.
    for (const auto& c : remote->candidates) {
        if (auto added = agent_->add_remote_candidate(c.to_string()); !added) {
            VQ_DEBUG(kLog, "remote candidate not used: {}", added.error());
        }
    }
    if (remote->end_of_candidates) {
        agent_->add_remote_end_of_candidates();
    }
    // The first SCTP parameters seen are kept; later descriptions do not replace them.
    if (remote->sctp && !remote_sctp_) {
        remote_sctp_ = remote->sctp;
    }
    return {};
}

// The answer settles the roles: "active" sends the ClientHello.
Result<void> PeerConnectionCore::adopt_dtls_role(DescriptionSide side,
                                                 const sdp::SessionDescription& d) {
    // Adopted once: a final answer after a provisional one leaves the role as the provisional one
    // set it.
    if (dtls_role_) {
        return {};
    }
    const sdp::MediaSection* m = transport_section(d);
    // A section without a setup attribute counts as active.
    auto setup = m && m->setup ? *m->setup : sdp::Setup::Active;
    if (setup != sdp::Setup::Active && setup != sdp::Setup::Passive) {
        return fail(RtcError::invalid_parameter(
            fmt::format("an answer's setup must be active or passive, not {}", to_string(setup))));
    }
    bool answerer_is_client = setup == sdp::Setup::Active;
    bool we_answer = side == DescriptionSide::Local;
    // Equal flags mean Client: we answer active gives true and true, so we are Client; the peer
    // answers active gives true and false, so we are Server.
    dtls_role_ = answerer_is_client == we_answer ? dtls::DtlsRole::Client : dtls::DtlsRole::Server;
    return {};
}

// Offers and provisional answers wait as pending; an answer makes both sides current.
void PeerConnectionCore::store(DescriptionSide side, sdp::SessionDescription d) {
    bool local = side == DescriptionSide::Local;
    auto& own_pending = local ? pending_local_ : pending_remote_;
    auto& own_current = local ? current_local_ : current_remote_;
    auto& other_pending = local ? pending_remote_ : pending_local_;
    auto& other_current = local ? current_remote_ : current_local_;
    // A Pranswer is not Answer here, so it stays pending while the other side's offer also stays
    // pending.
    if (d.type != sdp::SdpType::Answer) {
        own_pending = std::move(d);
        return;
    }
    own_current = std::move(d);
    // If the other side had nothing pending, its current description is emptied by this move.
    other_current = std::move(other_pending);
    own_pending.reset();
    other_pending.reset();
}

void PeerConnectionCore::set_signaling(SignalingState next) {
    // A repeated state neither updates the shared copy nor emits an event.
    if (next == signaling_) {
        return;
    }
    signaling_ = next;
    shared_->signaling.store(next);
    events_.signaling_state.emit(next);
}

const sdp::SessionDescription* PeerConnectionCore::effective(DescriptionSide side) const {
    const auto& pending = side == DescriptionSide::Local ? pending_local_ : pending_remote_;
    const auto& current = side == DescriptionSide::Local ? current_local_ : current_remote_;
    // A pending description is preferred over a current one.
    return pending ? &*pending : current ? &*current : nullptr;
}

std::optional<SessionDescriptionInit> PeerConnectionCore::description(DescriptionSide side,
                                                                      DescriptionSlot slot) const {
    bool local = side == DescriptionSide::Local;
    const sdp::SessionDescription* d = nullptr;
    switch (slot) {
        case DescriptionSlot::Effective:
            d = effective(side);
            break;
        case DescriptionSlot::Current:
            d = local ? (current_local_ ? &*current_local_ : nullptr)
                      : (current_remote_ ? &*current_remote_ : nullptr);
            break;
        case DescriptionSlot::Pending:
            d = local ? (pending_local_ ? &*pending_local_ : nullptr)
                      : (pending_remote_ ? &*pending_remote_ : nullptr);
            break;
    }
    if (d == nullptr) {
        return std::nullopt;
    }
    // Remote descriptions, and every description after close, are returned as stored; local ones
    // get the live candidate list.
    if (!local || closed_) {
        return SessionDescriptionInit{d->type, d->to_string()};
    }
    // Candidates belong to the agent's newest credentials: a description made before a restart
    // gets none of the new ones.
    sdp::SessionDescription copy = *d;
    const sdp::MediaSection* m = transport_section(copy);
    if (m != nullptr && copy.ice_credentials(*m).ufrag == agent_->local_credentials().ufrag) {
        // End-of-candidates is marked only once the agent's gathering is complete.
        attach_candidates(copy, announced_candidates(),
                          agent_->gathering_state() == ice::GatheringState::Complete);
    }
    return SessionDescriptionInit{copy.type, copy.to_string()};
}

}  // namespace platform::rtc
