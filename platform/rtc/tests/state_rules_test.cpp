// The rules the peer connection's states follow, checked row by row.
#include <gtest/gtest.h>

#include "platform/rtc/signaling.hpp"
#include "platform/rtc/states.hpp"

namespace {

using namespace platform::rtc;
using Ice = ice::ConnectionState;
using Dtls = dtls::DtlsState;
using Sctp = sctp::AssociationState;
using sdp::SdpType;

// Each row gives the transport states and the single connection state derived from them, so
// together the rows fix the order of precedence: a local close wins over everything, then any
// failure, then the peer's close, then a lost path, and Connected only once every transport that
// exists is up.
TEST(ConnectionStateRule, FollowsTheTransports) {
    struct Row {
        // The fields are, in order: whether the connection was closed locally, then the ICE, DTLS
        // and SCTP states; the SCTP state is absent when there is no association.
        TransportStates in;
        PeerConnectionState out;
    };
    // For example, ICE Connected with DTLS Connected and no association derives Connected, but the
    // same pair with the association still Connecting stays Connecting.
    const Row rows[] = {
        {{false, Ice::New, Dtls::New, std::nullopt}, PeerConnectionState::New},
        {{false, Ice::Checking, Dtls::New, std::nullopt}, PeerConnectionState::Connecting},
        // A working path is not a connection before DTLS and the association are up.
        {{false, Ice::Connected, Dtls::Connecting, Sctp::New}, PeerConnectionState::Connecting},
        {{false, Ice::Connected, Dtls::Connected, Sctp::Connecting},
         PeerConnectionState::Connecting},
        {{false, Ice::Completed, Dtls::Connected, Sctp::Connected}, PeerConnectionState::Connected},
        {{false, Ice::Connected, Dtls::Connected, std::nullopt}, PeerConnectionState::Connected},
        {{false, Ice::Disconnected, Dtls::Connected, Sctp::Connected},
         PeerConnectionState::Disconnected},
        {{false, Ice::Failed, Dtls::Connected, Sctp::Connected}, PeerConnectionState::Failed},
        {{false, Ice::Connected, Dtls::Failed, Sctp::New}, PeerConnectionState::Failed},
        {{false, Ice::Connected, Dtls::Connected, Sctp::Failed}, PeerConnectionState::Failed},
        // The peer ended the session.
        {{false, Ice::Connected, Dtls::Closed, Sctp::Connected}, PeerConnectionState::Closed},
        {{false, Ice::Connected, Dtls::Connected, Sctp::Closed}, PeerConnectionState::Closed},
        // A failure outranks the peer's goodbye; a local close outranks everything.
        {{false, Ice::Failed, Dtls::Closed, Sctp::Closed}, PeerConnectionState::Failed},
        {{true, Ice::Failed, Dtls::Failed, Sctp::Failed}, PeerConnectionState::Closed},
    };
    // EXPECT rather than ASSERT, so every row is checked even after one fails; the message names
    // only the ICE and DTLS states, so rows that differ only in SCTP or the local flag print
    // alike.
    for (const auto& row : rows) {
        EXPECT_EQ(derive_connection_state(row.in), row.out)
            << ice::name(row.in.ice) << " " << dtls::to_string(row.in.dtls);
    }
}

TEST(SignalingRule, AdmitsTheOfferAnswerExchangeOnly) {
    using S = SignalingState;
    using D = DescriptionSide;
    // One step of the offer/answer exchange: from a state, a description of a given side and type
    // either leads to a new state or is refused.
    struct Row {
        S from;
        D side;
        SdpType type;
        std::optional<S> to;  // none: refused
    };
    // A repeated offer from the side that already offered keeps the state, offers from both sides
    // at once are refused, and Closed refuses even a fresh local offer.
    const Row rows[] = {
        {S::Stable, D::Local, SdpType::Offer, S::HaveLocalOffer},
        {S::Stable, D::Remote, SdpType::Offer, S::HaveRemoteOffer},
        {S::HaveLocalOffer, D::Local, SdpType::Offer, S::HaveLocalOffer},
        {S::HaveLocalOffer, D::Remote, SdpType::Answer, S::Stable},
        {S::HaveLocalOffer, D::Remote, SdpType::Pranswer, S::HaveRemotePranswer},
        {S::HaveRemotePranswer, D::Remote, SdpType::Answer, S::Stable},
        {S::HaveRemoteOffer, D::Local, SdpType::Answer, S::Stable},
        {S::HaveRemoteOffer, D::Remote, SdpType::Offer, S::HaveRemoteOffer},
        {S::Stable, D::Remote, SdpType::Answer, std::nullopt},
        {S::Stable, D::Local, SdpType::Answer, std::nullopt},
        {S::HaveLocalOffer, D::Remote, SdpType::Offer, std::nullopt},
        {S::HaveRemoteOffer, D::Local, SdpType::Offer, std::nullopt},
        {S::HaveLocalOffer, D::Local, SdpType::Rollback, std::nullopt},
        {S::Closed, D::Local, SdpType::Offer, std::nullopt},
    };
    for (const auto& row : rows) {
        // The result holds either the next state or an error that explains the refusal.
        auto next = next_signaling_state(row.from, row.side, row.type);
        std::string what =
            std::string(to_string(row.from)) + " " + std::string(sdp::to_string(row.type));
        if (row.to) {
            // ASSERT here keeps `*next` from being read when it is empty, but it also ends the
            // test and skips the rows that follow.
            ASSERT_TRUE(next.has_value()) << what << ": " << next.error();
            EXPECT_EQ(*next, *row.to) << what;
        } else {
            EXPECT_FALSE(next.has_value()) << what;
        }
    }
}

}  // namespace
