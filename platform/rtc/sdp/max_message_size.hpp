#pragma once
// How large a data-channel message may be, as each side announces it with a=max-message-size.
#include <cstdint>
#include <optional>

#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp {

// What this stack announces that it receives.
inline constexpr uint64_t kLocalMaxMessageSize = 262144;
// What a peer that announces nothing is assumed to receive.
inline constexpr uint64_t kDefaultRemoteMaxMessageSize = 65536;

// The largest message the peer that wrote `section` accepts; none when it accepts any size (it
// announced 0).
std::optional<uint64_t> remote_max_message_size(const MediaSection& section);

}  // namespace platform::rtc::sdp
