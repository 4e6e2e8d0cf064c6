/*
 * Computes the signaling state that one description leads to, from the current state, the side the
 * description comes from and its type. When the state does not admit the description, it returns a
 * message instead.
 */
#include "platform/rtc/signaling.hpp"

#include <fmt/format.h>

namespace platform::rtc {

tl::expected<SignalingState, std::string> next_signaling_state(SignalingState current,
                                                               DescriptionSide side,
                                                               sdp::SdpType type) {
    using S = SignalingState;
    using T = sdp::SdpType;
    bool local = side == DescriptionSide::Local;
    std::optional<S> next;
    if (type == T::Offer) {
        S own = local ? S::HaveLocalOffer : S::HaveRemoteOffer;
        // Another offer from the same side is admitted while that side's own offer is still
        // pending.
        if (current == S::Stable || current == own) {
            next = own;
        }
    } else if (type == T::Answer || type == T::Pranswer) {
        // An answer answers the other side's offer, directly or after a provisional answer.
        S offer = local ? S::HaveRemoteOffer : S::HaveLocalOffer;
        S provisional = local ? S::HaveLocalPranswer : S::HaveRemotePranswer;
        if (current == offer || current == provisional) {
            // For example, a local pranswer in have-remote-offer gives have-local-pranswer, and a
            // later local answer then gives stable.
            next = type == T::Answer ? S::Stable : provisional;
        }
    }
    // Reached for any other type, and for closed or any state that matched no branch; the message
    // names the side, the type and the state.
    if (!next) {
        return tl::make_unexpected(fmt::format("cannot apply a {} {} in signaling state {}",
                                               local ? "local" : "remote", sdp::to_string(type),
                                               to_string(current)));
    }
    return *next;
}

}  // namespace platform::rtc
