// The two renderings of every kind of WebRtcError, and the conversion from a plain text.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace {

using namespace velmora_qor_webrtc;
namespace E = velmora_qor_webrtc::webrtc_error;
using namespace std::chrono_literals;

// One row of the table: an error, its display text and its debug text.
struct ErrorCase {
    WebRtcError error;
    std::string display;
    std::string debug;
};

// Rows follow declaration order; ConnectionTimeout appears three times and QualityDegraded twice,
// so 34 rows cover 31 kinds. The durations show the rendering rule: 30s stays "30s", 1500ms
// becomes "1.5s" and 250ms stays "250ms". Packet loss 2.0f displays as "2%" but debugs as "2.0".
// Debug quotes every text field but no number or duration. Unknown's debug escapes the quotes and
// newline, while its display keeps them raw.
std::vector<ErrorCase> error_cases() {
    return {
        {E::IceConnectionFailed{"t1", "no pair"}, "ICE connection failed: no pair (tube_id: t1)",
         R"(IceConnectionFailed { tube_id: "t1", reason: "no pair" })"},
        {E::PeerConnectionCreationFailed{"t1", "r"},
         "Peer connection creation failed: r (tube_id: t1)",
         R"(PeerConnectionCreationFailed { tube_id: "t1", reason: "r" })"},
        {E::ConnectionClosed{"t1", "r"}, "Connection closed unexpectedly: r (tube_id: t1)",
         R"(ConnectionClosed { tube_id: "t1", reason: "r" })"},
        {E::ConnectionTimeout{"t1", 30s}, "Connection timeout after 30s (tube_id: t1)",
         R"(ConnectionTimeout { tube_id: "t1", timeout: 30s })"},
        {E::ConnectionTimeout{"t1", 1500ms}, "Connection timeout after 1.5s (tube_id: t1)",
         R"(ConnectionTimeout { tube_id: "t1", timeout: 1.5s })"},
        {E::ConnectionTimeout{"t1", 250ms}, "Connection timeout after 250ms (tube_id: t1)",
         R"(ConnectionTimeout { tube_id: "t1", timeout: 250ms })"},
        {E::TurnServerFailure{"t1", "turn:h", "r"}, "TURN server failure: turn:h - r (tube_id: t1)",
         R"(TurnServerFailure { tube_id: "t1", server: "turn:h", reason: "r" })"},
        {E::StunServerFailure{"t1", "stun:h", "r"}, "STUN server failure: stun:h - r (tube_id: t1)",
         R"(StunServerFailure { tube_id: "t1", server: "stun:h", reason: "r" })"},
        {E::TurnAuthenticationFailed{"t1", "turn:h"},
         "TURN authentication failed: turn:h (tube_id: t1)",
         R"(TurnAuthenticationFailed { tube_id: "t1", server: "turn:h" })"},
        {E::NoViableServers{"t1"}, "No viable TURN/STUN servers available (tube_id: t1)",
         R"(NoViableServers { tube_id: "t1" })"},
        {E::SdpOfferCreationFailed{"t1", "r"}, "SDP offer creation failed: r (tube_id: t1)",
         R"(SdpOfferCreationFailed { tube_id: "t1", reason: "r" })"},
        {E::SdpAnswerCreationFailed{"t1", "r"}, "SDP answer creation failed: r (tube_id: t1)",
         R"(SdpAnswerCreationFailed { tube_id: "t1", reason: "r" })"},
        {E::LocalDescriptionFailed{"t1", "r"}, "Local description setting failed: r (tube_id: t1)",
         R"(LocalDescriptionFailed { tube_id: "t1", reason: "r" })"},
        {E::RemoteDescriptionFailed{"t1", "r"},
         "Remote description setting failed: r (tube_id: t1)",
         R"(RemoteDescriptionFailed { tube_id: "t1", reason: "r" })"},
        {E::InvalidSdpFormat{"t1", "r"}, "Invalid SDP format: r (tube_id: t1)",
         R"(InvalidSdpFormat { tube_id: "t1", reason: "r" })"},
        {E::IceCandidateAdditionFailed{"t1", "r"}, "ICE candidate addition failed: r (tube_id: t1)",
         R"(IceCandidateAdditionFailed { tube_id: "t1", reason: "r" })"},
        {E::IceGatheringFailed{"t1", "r"}, "ICE gathering failed: r (tube_id: t1)",
         R"(IceGatheringFailed { tube_id: "t1", reason: "r" })"},
        {E::IceGatheringTimeout{"t1", 30s}, "ICE gathering timeout after 30s (tube_id: t1)",
         R"(IceGatheringTimeout { tube_id: "t1", timeout: 30s })"},
        {E::IceRestartFailed{"t1", "r", 3}, "ICE restart failed: r (tube_id: t1, attempts: 3)",
         R"(IceRestartFailed { tube_id: "t1", reason: "r", attempts: 3 })"},
        {E::InvalidIceCandidate{"t1", "c"}, "ICE candidate invalid: c (tube_id: t1)",
         R"(InvalidIceCandidate { tube_id: "t1", candidate: "c" })"},
        {E::InvalidStateTransition{"t1", "stable", "have-local-offer"},
         R"(Invalid signaling state transition from "stable" to "have-local-offer" (tube_id: t1))",
         R"(InvalidStateTransition { tube_id: "t1", from: "stable", to: "have-local-offer" })"},
        {E::InvalidOperationForState{"t1", "closed"},
         R"(Operation not allowed in current state "closed" (tube_id: t1))",
         R"(InvalidOperationForState { tube_id: "t1", current_state: "closed" })"},
        {E::ConnectionClosing{"t1"}, "Connection is closing or closed (tube_id: t1)",
         R"(ConnectionClosing { tube_id: "t1" })"},
        {E::NetworkChangeDetected{"t1", "wifi"},
         "Network change detected, connection unstable (tube_id: t1, change_type: wifi)",
         R"(NetworkChangeDetected { tube_id: "t1", change_type: "wifi" })"},
        {E::NetworkInterfaceUnavailable{"t1", "eth0"},
         "Network interface unavailable: eth0 (tube_id: t1)",
         R"(NetworkInterfaceUnavailable { tube_id: "t1", interface: "eth0" })"},
        {E::InsufficientBandwidth{"t1", 1000, 500},
         "Bandwidth insufficient: required 1000bps, available 500bps (tube_id: t1)",
         R"(InsufficientBandwidth { tube_id: "t1", required_bps: 1000, available_bps: 500 })"},
        {E::QualityDegraded{"t1", 120, 2.0f},
         "Connection quality degraded: RTT 120ms, packet_loss 2% (tube_id: t1)",
         R"(QualityDegraded { tube_id: "t1", rtt_ms: 120, packet_loss: 2.0 })"},
        {E::QualityDegraded{"t1", 5, 0.1f},
         "Connection quality degraded: RTT 5ms, packet_loss 0.1% (tube_id: t1)",
         R"(QualityDegraded { tube_id: "t1", rtt_ms: 5, packet_loss: 0.1 })"},
        {E::DataChannelError{"t1", "r"}, "Data channel error: r (tube_id: t1)",
         R"(DataChannelError { tube_id: "t1", reason: "r" })"},
        {E::CircuitBreakerOpen{"t1", "IceConnectionFailed", 8},
         "Circuit breaker open: IceConnectionFailed (tube_id: t1, failure_count: 8)",
         R"(CircuitBreakerOpen { tube_id: "t1", breaker_type: "IceConnectionFailed", failure_count: 8 })"},
        {E::IsolationFailure{"t1", "r"}, "Operation failed due to isolation: r (tube_id: t1)",
         R"(IsolationFailure { tube_id: "t1", reason: "r" })"},
        {E::ResourceExhausted{"t1", "ice_agents"},
         "WebRTC resource exhausted: ice_agents (tube_id: t1)",
         R"(ResourceExhausted { tube_id: "t1", resource: "ice_agents" })"},
        {E::TooManyConnections{"t1", 5, 4}, "Too many concurrent connections: 5/4 (tube_id: t1)",
         R"(TooManyConnections { tube_id: "t1", current: 5, max: 4 })"},
        {E::Unknown{"t1", "say \"hi\"\nbye"}, "Unknown WebRTC error: say \"hi\"\nbye (tube_id: t1)",
         R"(Unknown { tube_id: "t1", reason: "say \"hi\"\nbye" })"},
    };
}

// For every row: display, debug, fmt formatting and tube_id must all agree with the table.
TEST(WebRtcErrorTest, EveryKindRendersItsDisplayAndDebugForms) {
    for (const auto& c : error_cases()) {
        // The debug text labels any failure with the row it came from.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Formatting with "{}" must give the display form, not the debug form.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.tube_id(), "t1");
    }
}

// The set removes the repeated kinds, so a size of 31, matched against the variant's 31
// alternatives, means every kind has at least one row.
TEST(WebRtcErrorTest, TheTableCoversAllThirtyOneKindsInDeclarationOrder) {
    std::set<size_t> seen;
    for (const auto& c : error_cases()) {
        seen.insert(c.error.ordinal());
    }
    EXPECT_EQ(std::variant_size_v<WebRtcErrorKind>, 31u);
    EXPECT_EQ(seen.size(), 31u);
    // Default-built errors are enough here, because the ordinal depends only on the kind. Four
    // fixed points (0, 11, 20, 30) tie the order to the table's first, twelfth, twenty-first and
    // last kinds.
    EXPECT_EQ(WebRtcError(E::IceConnectionFailed{}).ordinal(), 0u);
    EXPECT_EQ(WebRtcError(E::RemoteDescriptionFailed{}).ordinal(), 11u);
    EXPECT_EQ(WebRtcError(E::ConnectionClosing{}).ordinal(), 20u);
    EXPECT_EQ(WebRtcError(E::Unknown{}).ordinal(), 30u);
}

// from_text wraps the text in Unknown and uses "unknown" as the tube id in both renderings.
TEST(WebRtcErrorTest, APlainTextBecomesUnknownOfAnUnknownTube) {
    auto e = WebRtcError::from_text("x");
    // as returns a pointer that is non-null only when the error holds that kind.
    ASSERT_NE(e.as<E::Unknown>(), nullptr);
    EXPECT_EQ(e.tube_id(), "unknown");
    EXPECT_EQ(e.display(), "Unknown WebRTC error: x (tube_id: unknown)");
    EXPECT_EQ(e.debug(), R"(Unknown { tube_id: "unknown", reason: "x" })");
}

}  // namespace
