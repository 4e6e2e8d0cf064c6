#pragma once
// What the tube and the bindings do with a peer connection: offers and answers, the peer's
// descriptions and candidates, this side's candidates, and the reliable data channel.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/error.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

// The local offer or answer for the peer, with the negotiated max-message-size; without trickle
// ICE only once gathering is complete. `slot` is the tube's peer connection, null when it has
// none. The caller appends the version attribute.
platform::async::Task<tl::expected<std::string, std::string>> create_session_description(
    std::shared_ptr<const WebRtcPeerConnection> slot, bool is_offer);

// Refuses a remote offer while one is unanswered and a remote answer while stable.
tl::expected<void, std::string> check_signaling_transition(platform::rtc::SignalingState state,
                                                           bool is_answer);

platform::async::Task<tl::expected<void, WebRtcError>> set_remote_description(
    const WebRtcPeerConnection& pc, std::string sdp, bool is_answer);

// SDP as Python carries it: standard padded base64 of UTF-8 text.
tl::expected<std::string, std::string> decode_remote_sdp(std::string_view base64);
// Appends the version attribute and encodes.
std::string encode_local_sdp(std::string sdp);

// An empty text is the end of the peer's candidates: logged, never given to the stack.
platform::async::Task<tl::expected<void, std::string>> add_ice_candidate(
    const WebRtcPeerConnection& pc, std::string candidate);
platform::async::Task<void> flush_buffered_incoming_ice_candidates(const WebRtcPeerConnection& pc);
// Takes the whole buffer and marks the remote description as applied, in one step.
std::vector<std::string> take_buffered_candidates(const WebRtcPeerConnection& pc);
// Adds the taken candidates in order, each awaited; returns how many were taken.
platform::async::Task<size_t> add_buffered_candidates(
    std::shared_ptr<platform::rtc::PeerConnection> pc, std::string tube_id,
    std::string conversation, std::vector<std::string> taken, bool log_skips);
// The candidate text split on white space.
std::vector<std::string_view> candidate_tokens(std::string_view text);
// The debug lines of one candidate; its tokens, or none when it is malformed.
std::vector<std::string_view> log_candidate_lines(std::string_view tube_id,
                                                  std::string_view conversation,
                                                  std::string_view candidate,
                                                  std::string_view direction);
// Incoming ones also start the candidate-pair probe.
void log_candidate_details(const WebRtcPeerConnection& pc, std::string_view candidate,
                           std::string_view direction);

// Trickle ICE: every local candidate goes to the signal queue as it is gathered, and buffered
// remote candidates are flushed whenever the signalling state changes with a remote description
// in place. Without trickle ICE it installs nothing.
void setup_ice_candidate_handler(const WebRtcPeerConnection& pc);
// "candidate:<foundation> <component> <protocol> <priority> <address> <port> typ <type>" and
// " raddr <address> rport <port>" when there is a related address.
std::string candidate_line(const platform::rtc::IceCandidate& candidate);

// Ordered, no retransmit or lifetime limit, no sub-protocol, not pre-negotiated.
platform::async::Task<platform::rtc::Result<std::shared_ptr<platform::rtc::DataChannel>>>
create_reliable_data_channel(std::shared_ptr<platform::rtc::PeerConnection> pc, std::string label);

}  // namespace velmora_qor_webrtc
