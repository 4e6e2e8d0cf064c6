#pragma once
// What reaches a tube from its peer by way of Python and tube creation: the peer's offer or
// answer, and its ICE candidates. Both go to the tube's peer connection; the failure texts are
// the tube's, for the callers to wrap.
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// Says whether the description promises a data channel (without one, no channel will ever open
// from the peer's side), then applies it: the signalling-state check, the stack, the buffered
// remote candidates and a pending ICE restart.
platform::async::Task<tl::expected<void, std::string>> set_remote_description(
    std::shared_ptr<Tube> tube, std::string sdp, bool is_answer);

// Added at once, or buffered until the remote description is in place.
platform::async::Task<tl::expected<void, std::string>> add_ice_candidate(std::shared_ptr<Tube> tube,
                                                                         std::string candidate);

}  // namespace velmora_qor_webrtc
