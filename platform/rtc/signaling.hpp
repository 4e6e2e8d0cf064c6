#pragma once
// Which descriptions the signaling state admits, and the state each one leads to.
#include <string>

#include <tl/expected.hpp>

#include "platform/rtc/sdp/session_description.hpp"
#include "platform/rtc/states.hpp"

namespace platform::rtc {

enum class DescriptionSide : uint8_t { Local, Remote };

// The state after applying a description of `type` on `side`, or why it cannot be applied.
// Rollback is refused: the transports cannot undo what an offer started (an ICE restart).
tl::expected<SignalingState, std::string> next_signaling_state(SignalingState current,
                                                               DescriptionSide side,
                                                               sdp::SdpType type);

}  // namespace platform::rtc
