// Applying the peer's offer or answer: the signalling states that refuse it, the stack's
// application, then the buffered remote candidates and a pending ICE restart.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/sdp/session_description.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

// Only two cases are refused: an offer while a remote offer is pending, and an answer while
// stable. Every other state is left to the stack, which may still refuse it.
tl::expected<void, std::string> check_signaling_transition(platform::rtc::SignalingState state,
                                                           bool is_answer) {
    using S = platform::rtc::SignalingState;
    if ((state == S::HaveRemoteOffer && !is_answer) || (state == S::Stable && is_answer)) {
        return tl::make_unexpected(
            fmt::format("Invalid signaling state transition from {} applying {}",
                        signaling_state_name(state), is_answer ? "remote answer" : "remote offer"));
    }
    return {};
}

// The steps run in order: the closing check, the parse, the state check, the stack's application,
// the activity stamp, the flush and the restart completion. The flush follows the application so
// that buffered candidates reach a stack that now holds the remote description.
platform::async::Task<tl::expected<void, WebRtcError>> set_remote_description(
    const WebRtcPeerConnection& pc, std::string sdp, bool is_answer) {
    if (pc.is_closing->load()) {
        co_return tl::make_unexpected(WebRtcError(webrtc_error::ConnectionClosing{pc.tube_id}));
    }
    auto conversation = conversation_or_dash(pc.conversation_id);
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "set_remote_description called with {} (length: {} bytes) (tube_id: {}, "
                 "conversation_id: {})",
                 is_answer ? "answer" : "offer", sdp.size(), pc.tube_id, conversation);
        if (!is_answer && sdp.find("a=max-message-size:") != std::string::npos) {
            VQ_DEBUG(kWebrtcCoreTarget,
                     "Incoming offer contains max-message-size attribute (tube_id: {}, "
                     "conversation_id: {})",
                     pc.tube_id, conversation);
        }
    }
    using platform::rtc::sdp::SdpType;
    SdpType type = is_answer ? SdpType::Answer : SdpType::Offer;
    // The parse only validates the text; the text that is handed to the stack is the original sdp.
    auto parsed = platform::rtc::sdp::SessionDescription::parse(type, sdp);
    if (!parsed) {
        co_return tl::make_unexpected(WebRtcError::from_text(
            fmt::format("Failed to create session description: {}", parsed.error().text)));
    }
    auto allowed = check_signaling_transition(pc.peer_connection->signaling_state(), is_answer);
    if (!allowed) {
        co_return tl::make_unexpected(WebRtcError::from_text(std::move(allowed.error())));
    }
    // The state is read before this call and not held across it, so the check and the application
    // are two separate steps.
    auto applying = pc.peer_connection->set_remote_description({type, std::move(sdp)});
    auto applied = co_await std::move(applying);
    if (!applied) {
        co_return tl::make_unexpected(WebRtcError(webrtc_error::RemoteDescriptionFailed{
            pc.tube_id,
            fmt::format("Failed to set remote description: {}", applied.error().message)}));
    }
    pc.update_activity();
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Remote description set, flushing buffered incoming ICE candidates (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
    }
    auto flushing = flush_buffered_incoming_ice_candidates(pc);
    co_await std::move(flushing);
    // Only an answer completes a restart, and only one awaited by the flag or the book; an offer
    // leaves a pending restart untouched.
    if (is_answer && pc.ice_restart_awaiting_answer()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Received ICE restart answer, marking restart complete (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
        pc.complete_ice_restart();
    }
    co_return tl::expected<void, WebRtcError>{};
}

tl::expected<std::string, std::string> decode_remote_sdp(std::string_view base64) {
    // The text is decoded from base64 first, then checked as UTF-8, and either failure names its
    // own step.
    auto [bytes, error] = platform::text::base64_decode(base64);
    if (error) {
        return tl::make_unexpected(fmt::format("Failed to decode SDP from base64: {}",
                                               platform::text::base64_error_text(*error)));
    }
    if (auto bad = platform::text::validate_utf8(bytes)) {
        return tl::make_unexpected(fmt::format("Failed to convert decoded SDP to String: {}",
                                               platform::text::utf8_error_text(*bad)));
    }
    // The decoded bytes are returned unchanged as the SDP text.
    return std::move(bytes);
}

std::string encode_local_sdp(std::string sdp) {
    // The version line is appended before encoding, so the peer's decoded text ends with it.
    append_version_attribute(sdp);
    return platform::text::base64_encode(sdp);
}

}  // namespace velmora_qor_webrtc
