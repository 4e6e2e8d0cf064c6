#pragma once
// Small parsers that a channel's construction applies to its protocol settings.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_qor_webrtc {

inline constexpr const char* kHelpersLogTarget = "velmora_qor_webrtc::tube_and_channel_helpers";

// One piece of an allowed-ports list: trimmed of Unicode white space, then an optional "+" and
// decimal digits, 1 to 65535. A bad piece gives none and is reported at debug level; a blank one
// gives none silently.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace velmora_qor_webrtc
