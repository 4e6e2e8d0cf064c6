/*
 * Names the signaling and connection states, and derives the connection state from the ICE, DTLS
 * and optional SCTP states. The checks run in a fixed priority: the close flag, any failure, a
 * DTLS or SCTP closure, ICE disconnection, all new, all up, and otherwise connecting.
 */
#include "platform/rtc/states.hpp"

namespace platform::rtc {

std::string_view to_string(SignalingState state) {
    switch (state) {
        case SignalingState::Stable:
            return "stable";
        case SignalingState::HaveLocalOffer:
            return "have-local-offer";
        case SignalingState::HaveRemoteOffer:
            return "have-remote-offer";
        case SignalingState::HaveLocalPranswer:
            return "have-local-pranswer";
        case SignalingState::HaveRemotePranswer:
            return "have-remote-pranswer";
        case SignalingState::Closed:
            return "closed";
    }
    // Reached only for a value outside the enumerators, which is reported as closed.
    return "closed";
}

std::string_view to_string(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New:
            return "new";
        case PeerConnectionState::Connecting:
            return "connecting";
        case PeerConnectionState::Connected:
            return "connected";
        case PeerConnectionState::Disconnected:
            return "disconnected";
        case PeerConnectionState::Failed:
            return "failed";
        case PeerConnectionState::Closed:
            return "closed";
    }
    return "closed";
}

PeerConnectionState derive_connection_state(const TransportStates& s) {
    using Ice = ice::ConnectionState;
    using Dtls = dtls::DtlsState;
    using Sctp = sctp::AssociationState;
    if (s.closed) {
        return PeerConnectionState::Closed;
    }
    // Failure outranks disconnection: ICE disconnected together with DTLS failed reads as failed.
    if (s.ice == Ice::Failed || s.dtls == Dtls::Failed || s.sctp == Sctp::Failed) {
        return PeerConnectionState::Failed;
    }
    if (s.dtls == Dtls::Closed || s.sctp == Sctp::Closed) {
        return PeerConnectionState::Closed;
    }
    if (s.ice == Ice::Disconnected) {
        return PeerConnectionState::Disconnected;
    }
    // An absent association counts as new here and as up below, so before negotiation only ICE and
    // DTLS decide the state.
    if (s.ice == Ice::New && s.dtls == Dtls::New && (!s.sctp || *s.sctp == Sctp::New)) {
        return PeerConnectionState::New;
    }
    bool ice_up = s.ice == Ice::Connected || s.ice == Ice::Completed;
    bool sctp_up = !s.sctp || *s.sctp == Sctp::Connected;
    // For example, with ICE connected, DTLS connected and the association new, sctp_up is false,
    // so the result is connecting.
    if (ice_up && s.dtls == Dtls::Connected && sctp_up) {
        return PeerConnectionState::Connected;
    }
    return PeerConnectionState::Connecting;
}

}  // namespace platform::rtc
