#pragma once
// The states a peer connection reports, and how its connection state follows from the states of
// the transports underneath (ICE, DTLS and, once negotiated, SCTP).
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/rtc/dtls/dtls_state.hpp"
#include "platform/rtc/ice/types.hpp"
#include "platform/rtc/sctp/types.hpp"

namespace platform::rtc {

enum class SignalingState : uint8_t {
    Stable,
    HaveLocalOffer,
    HaveRemoteOffer,
    HaveLocalPranswer,
    HaveRemotePranswer,
    Closed,
};

enum class PeerConnectionState : uint8_t {
    New,
    Connecting,
    Connected,
    Disconnected,
    Failed,
    Closed
};

using IceConnectionState = ice::ConnectionState;
using IceGatheringState = ice::GatheringState;

// The W3C spellings: "stable", "have-local-offer", ...; "new", "connecting", ...
std::string_view to_string(SignalingState state);
std::string_view to_string(PeerConnectionState state);

struct TransportStates {
    bool closed = false;  // close() was called
    ice::ConnectionState ice = ice::ConnectionState::New;
    dtls::DtlsState dtls = dtls::DtlsState::New;
    // Only once a data section is negotiated: the connection is not up before its association.
    std::optional<sctp::AssociationState> sctp;
};

// As the W3C API derives it, with two additions: the association counts like a transport, and a
// session the peer ended (DTLS close_notify, SCTP shutdown or abort) reads closed, since nothing
// will carry data on it again.
PeerConnectionState derive_connection_state(const TransportStates& states);

}  // namespace platform::rtc
