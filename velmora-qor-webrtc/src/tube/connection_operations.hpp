#pragma once
// What Python asks of a conversation's channel: close it, and open or close one connection on the
// peer's side of it. Each body answers nothing on success or the error text Python raises.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

// A reason code from Python: 0 to 23 keep their reason (3 is Unknown), anything above is Unknown;
// no code is `when_absent`.
CloseConnectionReason close_reason_from_python(std::optional<uint16_t> code,
                                               CloseConnectionReason when_absent);

// The name itself when the map holds it; "control" when the name is the fallback name (the
// tube's conversation id, else its id) and the map holds a "control" channel; otherwise none.
std::optional<std::string> resolve_channel_name(
    const std::map<std::string, WebRtcDataChannel>& data_channels, const std::string& name,
    const std::string& fallback_name);

}  // namespace velmora_qor_webrtc
