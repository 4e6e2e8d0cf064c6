/*
 * Applies the peer's SDP and ICE candidates to the tube's current peer connection. Both fail with
 * "No peer connection available" until a connection has been stored. Each loads the connection
 * once and passes the text to the connection-level overload of the same name.
 * set_remote_description wraps a failure's debug text, while add_ice_candidate returns the
 * overload's result unchanged.
 */
#include "velmora-qor-webrtc/src/tube/remote_signalling.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

platform::async::Task<tl::expected<void, std::string>> set_remote_description(
    std::shared_ptr<Tube> tube, std::string sdp, bool is_answer) {
    auto conversation = tube->conversation_text();
    VQ_DEBUG(kTubeTarget,
             "[SDP_DEBUG] set_remote_description called (tube_id: {}, conversation_id: {}, "
             "is_answer: {}, is_server_mode: {}, sdp_length: {})",
             tube->id, conversation, is_answer, tube->is_server_mode, sdp.size());
    // This is only a substring test: "m=application" anywhere in the text counts as a data channel
    // section, and the result is logged without ever stopping the call.
    if (sdp.find("m=application") != std::string::npos) {
        VQ_DEBUG(kTubeTarget,
                 "[SDP_DEBUG] SDP contains data channel (m=application) - on_data_channel should "
                 "fire (tube_id: {}, conversation_id: {})",
                 tube->id, conversation);
    } else {
        VQ_WARN(kTubeTarget,
                "[SDP_DEBUG] SDP does NOT contain data channel (m=application) - on_data_channel "
                "will not fire (tube_id: {}, conversation_id: {})",
                tube->id, conversation);
    }
    auto pc = tube->peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(std::string("No peer connection available"));
    }
    // This resolves to the overload taking a WebRtcPeerConnection, because the first argument is a
    // connection rather than a shared_ptr<Tube>.
    auto applying = set_remote_description(*pc, std::move(sdp), is_answer);
    auto applied = co_await std::move(applying);
    if (!applied) {
        co_return tl::make_unexpected(
            fmt::format("Failed to set remote description: {}", applied.error().debug()));
    }
    co_return tl::expected<void, std::string>{};
}

platform::async::Task<tl::expected<void, std::string>> add_ice_candidate(std::shared_ptr<Tube> tube,
                                                                         std::string candidate) {
    auto pc = tube->peer_connection.load();
    if (!pc) {
        co_return tl::make_unexpected(std::string("No peer connection available"));
    }
    // Same here: the connection-level overload is called, and its error string is passed back
    // without a prefix.
    auto adding = add_ice_candidate(*pc, std::move(candidate));
    co_return co_await std::move(adding);
}

}  // namespace velmora_qor_webrtc
