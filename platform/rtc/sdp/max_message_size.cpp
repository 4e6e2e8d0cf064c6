/*
 * Turns a peer's a=max-message-size into a limit: absent gives 65536, 0 gives no limit, any other
 * number stands.
 */
#include "platform/rtc/sdp/max_message_size.hpp"

namespace platform::rtc::sdp {

std::optional<uint64_t> remote_max_message_size(const MediaSection& section) {
    if (!section.max_message_size) {
        return kDefaultRemoteMaxMessageSize;
    }
    if (*section.max_message_size == 0) {
        return std::nullopt;
    }
    return *section.max_message_size;
}

}  // namespace platform::rtc::sdp
