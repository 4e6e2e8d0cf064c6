#pragma once
// The error of the peer-connection operations that classify a failure: a closed set of kinds,
// each naming the tube it concerns. Two renderings reach the outside and are part of the
// interface: the display text (messages of ICE restarts) and the debug form (what Python reads
// when a remote description cannot be applied, and log lines).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "platform/async/duration.hpp"

namespace velmora_qor_webrtc {

namespace webrtc_error {
using platform::async::Duration;
struct IceConnectionFailed {
    std::string tube_id, reason;
};
struct PeerConnectionCreationFailed {
    std::string tube_id, reason;
};
struct ConnectionClosed {
    std::string tube_id, reason;
};
struct ConnectionTimeout {
    std::string tube_id;
    Duration timeout;
};
struct TurnServerFailure {
    std::string tube_id, server, reason;
};
struct StunServerFailure {
    std::string tube_id, server, reason;
};
struct TurnAuthenticationFailed {
    std::string tube_id, server;
};
struct NoViableServers {
    std::string tube_id;
};
struct SdpOfferCreationFailed {
    std::string tube_id, reason;
};
struct SdpAnswerCreationFailed {
    std::string tube_id, reason;
};
struct LocalDescriptionFailed {
    std::string tube_id, reason;
};
struct RemoteDescriptionFailed {
    std::string tube_id, reason;
};
struct InvalidSdpFormat {
    std::string tube_id, reason;
};
struct IceCandidateAdditionFailed {
    std::string tube_id, reason;
};
struct IceGatheringFailed {
    std::string tube_id, reason;
};
struct IceGatheringTimeout {
    std::string tube_id;
    Duration timeout;
};
struct IceRestartFailed {
    std::string tube_id, reason;
    uint32_t attempts = 0;
};
struct InvalidIceCandidate {
    std::string tube_id, candidate;
};
struct InvalidStateTransition {
    std::string tube_id, from, to;
};
struct InvalidOperationForState {
    std::string tube_id, current_state;
};
struct ConnectionClosing {
    std::string tube_id;
};
struct NetworkChangeDetected {
    std::string tube_id, change_type;
};
struct NetworkInterfaceUnavailable {
    std::string tube_id, interface;
};
struct InsufficientBandwidth {
    std::string tube_id;
    uint64_t required_bps = 0, available_bps = 0;
};
struct QualityDegraded {
    std::string tube_id;
    uint64_t rtt_ms = 0;
    float packet_loss = 0;
};
struct DataChannelError {
    std::string tube_id, reason;
};
struct CircuitBreakerOpen {
    std::string tube_id, breaker_type;
    uint32_t failure_count = 0;
};
struct IsolationFailure {
    std::string tube_id, reason;
};
struct ResourceExhausted {
    std::string tube_id, resource;
};
struct TooManyConnections {
    std::string tube_id;
    uint32_t current = 0, max = 0;
};
struct Unknown {
    std::string tube_id, reason;
};
}  // namespace webrtc_error

// In declaration order: the index of a kind is its ordinal.
using WebRtcErrorKind =
    std::variant<webrtc_error::IceConnectionFailed, webrtc_error::PeerConnectionCreationFailed,
                 webrtc_error::ConnectionClosed, webrtc_error::ConnectionTimeout,
                 webrtc_error::TurnServerFailure, webrtc_error::StunServerFailure,
                 webrtc_error::TurnAuthenticationFailed, webrtc_error::NoViableServers,
                 webrtc_error::SdpOfferCreationFailed, webrtc_error::SdpAnswerCreationFailed,
                 webrtc_error::LocalDescriptionFailed, webrtc_error::RemoteDescriptionFailed,
                 webrtc_error::InvalidSdpFormat, webrtc_error::IceCandidateAdditionFailed,
                 webrtc_error::IceGatheringFailed, webrtc_error::IceGatheringTimeout,
                 webrtc_error::IceRestartFailed, webrtc_error::InvalidIceCandidate,
                 webrtc_error::InvalidStateTransition, webrtc_error::InvalidOperationForState,
                 webrtc_error::ConnectionClosing, webrtc_error::NetworkChangeDetected,
                 webrtc_error::NetworkInterfaceUnavailable, webrtc_error::InsufficientBandwidth,
                 webrtc_error::QualityDegraded, webrtc_error::DataChannelError,
                 webrtc_error::CircuitBreakerOpen, webrtc_error::IsolationFailure,
                 webrtc_error::ResourceExhausted, webrtc_error::TooManyConnections,
                 webrtc_error::Unknown>;

class WebRtcError {
  public:
    template <class K>
    requires std::is_constructible_v<WebRtcErrorKind, K&&> WebRtcError(K&& kind)
        : kind_(std::forward<K>(kind)) {}  // NOLINT: implicit on purpose

    // A plain text error raised where a classified one is expected: its tube is not known here,
    // so it is "unknown" rather than the real tube id.
    static WebRtcError from_text(std::string text);

    const WebRtcErrorKind& kind() const { return kind_; }
    size_t ordinal() const { return kind_.index(); }
    const std::string& tube_id() const;
    template <class K>
    const K* as() const {
        return std::get_if<K>(&kind_);
    }

    std::string display() const;
    // "Name { field: value, ... }" with texts quoted.
    std::string debug() const;

  private:
    WebRtcErrorKind kind_;
};

}  // namespace velmora_qor_webrtc

template <>
struct fmt::formatter<velmora_qor_webrtc::WebRtcError> : fmt::formatter<std::string_view> {
    auto format(const velmora_qor_webrtc::WebRtcError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
