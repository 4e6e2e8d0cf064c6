/*
 * Builds channel errors and renders them as text. Each factory pairs a kind with one text: a
 * description or, for a critical upstream loss, the channel id. display() puts a prefix chosen by
 * kind before that text, and debug() gives the kind's name and the quoted text, as in
 * Other("...").
 */
#include "velmora-qor-webrtc/src/channel/error.hpp"

#include "platform/text/text.hpp"

namespace velmora_qor_webrtc::channel {

ChannelError ChannelError::internal(std::string description) {
    return {Kind::Internal, std::move(description)};
}

ChannelError ChannelError::other(std::string description) {
    return {Kind::Other, std::move(description)};
}

ChannelError ChannelError::critical_upstream_closed(std::string channel_id) {
    return {Kind::CriticalUpstreamClosed, std::move(channel_id)};
}

std::string ChannelError::display() const {
    switch (kind_) {
        case Kind::Internal:
            return fmt::format("Internal error: {}", text_);
        case Kind::Other:
            return fmt::format("Other error: {}", text_);
        case Kind::CriticalUpstreamClosed:
            // Breaking out puts the critical-loss text after the switch, so any kind value outside
            // the three also gets that text.
            break;
    }
    return fmt::format("Channel closed due to critical upstream connection loss for channel_id: {}",
                       text_);
}

std::string ChannelError::debug() const {
    const char* name = kind_ == Kind::Internal ? "Internal"
                       : kind_ == Kind::Other  ? "Other"
                                               : "CriticalUpstreamClosed";
    return fmt::format("{}({})", name, platform::text::quoted(text_));
}

}  // namespace velmora_qor_webrtc::channel
