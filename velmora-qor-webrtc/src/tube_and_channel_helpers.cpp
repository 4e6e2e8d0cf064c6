#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "tessel-guacd/src/texts.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

std::optional<uint16_t> parse_port(std::string_view text) {
    const std::string_view trimmed = platform::text::trim_unicode_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // Ports follow the same accepted form as the numeric environment settings.
    const std::optional<uint64_t> value = parse_env_u64(trimmed);
    if (!value || *value > UINT16_MAX) {
        VQ_DEBUG(kHelpersLogTarget, "Warning: '{}' is not a valid port number and will be ignored.",
                 trimmed);
        return std::nullopt;
    }
    if (*value == 0) {
        VQ_DEBUG(kHelpersLogTarget,
                 "Warning: Port {} is out of the valid range and will be ignored.", *value);
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

}  // namespace velmora_qor_webrtc
