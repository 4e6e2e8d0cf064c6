/*
 * Builds the two renderings of every error kind. One overload of forms per kind returns its
 * display text and its debug record together, and std::visit over the variant picks the overload
 * for display() and debug(). Most kinds share with_text, whose only field after the tube id is one
 * quoted text. The rest build their record directly, with numbers and durations unquoted.
 * from_text makes an Unknown kind whose tube id is the literal "unknown".
 */
#include "velmora-qor-webrtc/src/webrtc_core/error.hpp"

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::Duration;
using platform::text::RecordForm;
namespace text = platform::text;

// Both renderings of one error are built together; display() and debug() each build the pair and
// keep one half.
struct ErrorForms {
    std::string display;
    std::string debug;
};

// The same duration text goes into both renderings, unquoted in the debug record.
std::string span_form(const Duration& d) {
    return platform::text::duration_form(d.secs(), d.subsec_nanos());
}

// The common shape: one text field after the tube id.
ErrorForms with_text(std::string_view name, const std::string& tube_id, std::string_view field,
                     const std::string& value, std::string display) {
    // For IceConnectionFailed{"t1", "ice down"} the display is "ICE connection failed: ice down
    // (tube_id: t1)". The record named IceConnectionFailed carries tube_id and reason, both
    // quoted.
    return {std::move(display), RecordForm(name)
                                    .field("tube_id", text::quoted(tube_id))
                                    .field(field, text::quoted(value))
                                    .str()};
}

ErrorForms forms(const webrtc_error::IceConnectionFailed& e) {
    return with_text("IceConnectionFailed", e.tube_id, "reason", e.reason,
                     fmt::format("ICE connection failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::PeerConnectionCreationFailed& e) {
    return with_text(
        "PeerConnectionCreationFailed", e.tube_id, "reason", e.reason,
        fmt::format("Peer connection creation failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::ConnectionClosed& e) {
    return with_text(
        "ConnectionClosed", e.tube_id, "reason", e.reason,
        fmt::format("Connection closed unexpectedly: {} (tube_id: {})", e.reason, e.tube_id));
}
// The timeout is a field of its own and is not quoted, unlike the text fields of with_text.
ErrorForms forms(const webrtc_error::ConnectionTimeout& e) {
    return {
        fmt::format("Connection timeout after {} (tube_id: {})", span_form(e.timeout), e.tube_id),
        RecordForm("ConnectionTimeout")
            .field("tube_id", text::quoted(e.tube_id))
            .field("timeout", span_form(e.timeout))
            .str()};
}
// Shared by the TURN and STUN kinds, which differ only in the record name and the leading word;
// e.g. "TURN server failure: s1 - refused (tube_id: t1)".
ErrorForms server_forms(std::string_view name, std::string_view what, const std::string& tube_id,
                        const std::string& server, const std::string& reason) {
    return {fmt::format("{} server failure: {} - {} (tube_id: {})", what, server, reason, tube_id),
            RecordForm(name)
                .field("tube_id", text::quoted(tube_id))
                .field("server", text::quoted(server))
                .field("reason", text::quoted(reason))
                .str()};
}
ErrorForms forms(const webrtc_error::TurnServerFailure& e) {
    return server_forms("TurnServerFailure", "TURN", e.tube_id, e.server, e.reason);
}
ErrorForms forms(const webrtc_error::StunServerFailure& e) {
    return server_forms("StunServerFailure", "STUN", e.tube_id, e.server, e.reason);
}
// Carries the server in place of a reason, so with_text's single field is named server.
ErrorForms forms(const webrtc_error::TurnAuthenticationFailed& e) {
    return with_text(
        "TurnAuthenticationFailed", e.tube_id, "server", e.server,
        fmt::format("TURN authentication failed: {} (tube_id: {})", e.server, e.tube_id));
}
// The record holds the tube id alone.
ErrorForms forms(const webrtc_error::NoViableServers& e) {
    return {fmt::format("No viable TURN/STUN servers available (tube_id: {})", e.tube_id),
            RecordForm("NoViableServers").field("tube_id", text::quoted(e.tube_id)).str()};
}
ErrorForms forms(const webrtc_error::SdpOfferCreationFailed& e) {
    return with_text(
        "SdpOfferCreationFailed", e.tube_id, "reason", e.reason,
        fmt::format("SDP offer creation failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::SdpAnswerCreationFailed& e) {
    return with_text(
        "SdpAnswerCreationFailed", e.tube_id, "reason", e.reason,
        fmt::format("SDP answer creation failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::LocalDescriptionFailed& e) {
    return with_text(
        "LocalDescriptionFailed", e.tube_id, "reason", e.reason,
        fmt::format("Local description setting failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::RemoteDescriptionFailed& e) {
    return with_text(
        "RemoteDescriptionFailed", e.tube_id, "reason", e.reason,
        fmt::format("Remote description setting failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::InvalidSdpFormat& e) {
    return with_text("InvalidSdpFormat", e.tube_id, "reason", e.reason,
                     fmt::format("Invalid SDP format: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::IceCandidateAdditionFailed& e) {
    return with_text(
        "IceCandidateAdditionFailed", e.tube_id, "reason", e.reason,
        fmt::format("ICE candidate addition failed: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::IceGatheringFailed& e) {
    return with_text("IceGatheringFailed", e.tube_id, "reason", e.reason,
                     fmt::format("ICE gathering failed: {} (tube_id: {})", e.reason, e.tube_id));
}
// Same shape as ConnectionTimeout, under its own name and display wording.
ErrorForms forms(const webrtc_error::IceGatheringTimeout& e) {
    return {fmt::format("ICE gathering timeout after {} (tube_id: {})", span_form(e.timeout),
                        e.tube_id),
            RecordForm("IceGatheringTimeout")
                .field("tube_id", text::quoted(e.tube_id))
                .field("timeout", span_form(e.timeout))
                .str()};
}
// Attempts is rendered as a plain number, and the display puts it after the tube id, e.g. "ICE
// restart failed: r (tube_id: t1, attempts: 3)".
ErrorForms forms(const webrtc_error::IceRestartFailed& e) {
    return {fmt::format("ICE restart failed: {} (tube_id: {}, attempts: {})", e.reason, e.tube_id,
                        e.attempts),
            RecordForm("IceRestartFailed")
                .field("tube_id", text::quoted(e.tube_id))
                .field("reason", text::quoted(e.reason))
                .field("attempts", std::to_string(e.attempts))
                .str()};
}
// The field after the tube id is the rejected candidate text itself, quoted in the record and bare
// in the display.
ErrorForms forms(const webrtc_error::InvalidIceCandidate& e) {
    return with_text(
        "InvalidIceCandidate", e.tube_id, "candidate", e.candidate,
        fmt::format("ICE candidate invalid: {} (tube_id: {})", e.candidate, e.tube_id));
}
// Here the states are quoted in the display text as well, not only in the record.
ErrorForms forms(const webrtc_error::InvalidStateTransition& e) {
    return {fmt::format("Invalid signaling state transition from {} to {} (tube_id: {})",
                        text::quoted(e.from), text::quoted(e.to), e.tube_id),
            RecordForm("InvalidStateTransition")
                .field("tube_id", text::quoted(e.tube_id))
                .field("from", text::quoted(e.from))
                .field("to", text::quoted(e.to))
                .str()};
}
// The current state is quoted in the display text as well as in the record.
ErrorForms forms(const webrtc_error::InvalidOperationForState& e) {
    return with_text("InvalidOperationForState", e.tube_id, "current_state", e.current_state,
                     fmt::format("Operation not allowed in current state {} (tube_id: {})",
                                 text::quoted(e.current_state), e.tube_id));
}
// Like NoViableServers, a record with the tube id only; the display carries no reason.
ErrorForms forms(const webrtc_error::ConnectionClosing& e) {
    return {fmt::format("Connection is closing or closed (tube_id: {})", e.tube_id),
            RecordForm("ConnectionClosing").field("tube_id", text::quoted(e.tube_id)).str()};
}
// The display puts the change type after the tube id, the reverse of the order used in most kinds'
// texts.
ErrorForms forms(const webrtc_error::NetworkChangeDetected& e) {
    return with_text("NetworkChangeDetected", e.tube_id, "change_type", e.change_type,
                     fmt::format("Network change detected, connection unstable (tube_id: {}, "
                                 "change_type: {})",
                                 e.tube_id, e.change_type));
}
ErrorForms forms(const webrtc_error::NetworkInterfaceUnavailable& e) {
    return with_text(
        "NetworkInterfaceUnavailable", e.tube_id, "interface", e.interface,
        fmt::format("Network interface unavailable: {} (tube_id: {})", e.interface, e.tube_id));
}
// Rates are printed raw with a bps suffix: required 5000 and available 1200 read "required
// 5000bps, available 1200bps".
ErrorForms forms(const webrtc_error::InsufficientBandwidth& e) {
    return {fmt::format("Bandwidth insufficient: required {}bps, available {}bps (tube_id: {})",
                        e.required_bps, e.available_bps, e.tube_id),
            RecordForm("InsufficientBandwidth")
                .field("tube_id", text::quoted(e.tube_id))
                .field("required_bps", std::to_string(e.required_bps))
                .field("available_bps", std::to_string(e.available_bps))
                .str()};
}
ErrorForms forms(const webrtc_error::QualityDegraded& e) {
    // The loss is a single-precision value: its shortest form is taken at that precision, so
    // 0.1 reads "0.1" and not the digits of its double widening.
    std::string loss = fmt::format("{}", e.packet_loss);
    // The double parsed back from that shortest form feeds both renderings, so the display and the
    // record show the same digits.
    std::string loss_debug = platform::text::float_debug(std::stod(loss));
    return {fmt::format("Connection quality degraded: RTT {}ms, packet_loss {}% (tube_id: {})",
                        e.rtt_ms, platform::text::float_display(std::stod(loss)), e.tube_id),
            RecordForm("QualityDegraded")
                .field("tube_id", text::quoted(e.tube_id))
                .field("rtt_ms", std::to_string(e.rtt_ms))
                .field("packet_loss", loss_debug)
                .str()};
}
ErrorForms forms(const webrtc_error::DataChannelError& e) {
    return with_text("DataChannelError", e.tube_id, "reason", e.reason,
                     fmt::format("Data channel error: {} (tube_id: {})", e.reason, e.tube_id));
}
// The breaker type is quoted only in the record; the display shows it bare before the tube id.
ErrorForms forms(const webrtc_error::CircuitBreakerOpen& e) {
    return {fmt::format("Circuit breaker open: {} (tube_id: {}, failure_count: {})", e.breaker_type,
                        e.tube_id, e.failure_count),
            RecordForm("CircuitBreakerOpen")
                .field("tube_id", text::quoted(e.tube_id))
                .field("breaker_type", text::quoted(e.breaker_type))
                .field("failure_count", std::to_string(e.failure_count))
                .str()};
}
ErrorForms forms(const webrtc_error::IsolationFailure& e) {
    return with_text(
        "IsolationFailure", e.tube_id, "reason", e.reason,
        fmt::format("Operation failed due to isolation: {} (tube_id: {})", e.reason, e.tube_id));
}
ErrorForms forms(const webrtc_error::ResourceExhausted& e) {
    return with_text(
        "ResourceExhausted", e.tube_id, "resource", e.resource,
        fmt::format("WebRTC resource exhausted: {} (tube_id: {})", e.resource, e.tube_id));
}
// Current and max print as a ratio in the display, e.g. 12/10, and as two unquoted numbers in the
// record.
ErrorForms forms(const webrtc_error::TooManyConnections& e) {
    return {fmt::format("Too many concurrent connections: {}/{} (tube_id: {})", e.current, e.max,
                        e.tube_id),
            RecordForm("TooManyConnections")
                .field("tube_id", text::quoted(e.tube_id))
                .field("current", std::to_string(e.current))
                .field("max", std::to_string(e.max))
                .str()};
}
// The kind that from_text produces; its reason is the raw text given there.
ErrorForms forms(const webrtc_error::Unknown& e) {
    return with_text("Unknown", e.tube_id, "reason", e.reason,
                     fmt::format("Unknown WebRTC error: {} (tube_id: {})", e.reason, e.tube_id));
}

}  // namespace

// The text becomes the reason, so from_text("lost") displays "Unknown WebRTC error: lost (tube_id:
// unknown)".
WebRtcError WebRtcError::from_text(std::string text) {
    return webrtc_error::Unknown{"unknown", std::move(text)};
}

// Every kind has a tube_id member, which lets one generic lambda serve them all; the reference
// points into this error and lives as long as it does.
const std::string& WebRtcError::tube_id() const {
    return std::visit([](const auto& e) -> const std::string& { return e.tube_id; }, kind_);
}

std::string WebRtcError::display() const {
    return std::visit([](const auto& e) { return forms(e).display; }, kind_);
}

// Builds the display text too and discards it, so a caller wanting both renderings pays for the
// pair twice.
std::string WebRtcError::debug() const {
    return std::visit([](const auto& e) { return forms(e).debug; }, kind_);
}

}  // namespace velmora_qor_webrtc
