#pragma once
// The two rewrites of the SDP that leaves the process: the negotiated a=max-message-size, and
// the attribute line that carries the module version. The stack's own descriptions keep their
// text; only the copy for the peer changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.hpp"

namespace velmora_qor_webrtc {

class WebRtcPeerConnection;

inline constexpr uint32_t kOurMaxMessageSize = 262144;

struct MaxMessageSizeRewrite {
    uint32_t remote = kOurMaxMessageSize;
    uint32_t negotiated = kOurMaxMessageSize;
    std::string sdp;
};

// The remote value read from `remote_sdp` (262144 when absent or unreadable), the value this
// side then announces, and `local_sdp` with that value written in. A remote value of 0 means
// the peer takes messages of any size: we then announce our own limit, never 0.
MaxMessageSizeRewrite rewrite_max_message_size(std::string local_sdp,
                                               const std::optional<std::string>& remote_sdp);

// The rewrite against the stack's remote description (pending, else current), logged.
platform::async::Task<std::string> patch_max_message_size(const WebRtcPeerConnection& pc,
                                                          std::string local_sdp);

// Appends "a=velmora-webrtc:<version>\r\n" as it is, whatever the text ends with.
void append_version_attribute(std::string& sdp);

}  // namespace velmora_qor_webrtc
