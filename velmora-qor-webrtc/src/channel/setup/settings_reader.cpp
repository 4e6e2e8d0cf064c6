/*
 * Writes the construction log lines for setting look-ups, each ending with the channel and
 * conversation ids, and hands the looked-up value back to the caller.
 */
#include "velmora-qor-webrtc/src/channel/setup/settings_reader.hpp"

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel::setup {

void say(const LogContext& c, const Line& line) {
    // An empty text is how a LookupLines entry asks for no line, so each Line left at its defaults
    // stays silent.
    if (line.text.empty() || (line.verbose_only && !verbose_enabled())) {
        return;
    }
    VQ_LOG(line.level, kChannelCoreTarget, "{} ({})", line.text,
           ChannelIds{c.channel_id, c.conversation_id});
}

const nlohmann::json* look_up(const ProtocolSettings& settings, const std::string& key,
                              const LogContext& c, const LookupLines& lines) {
    const nlohmann::json* value = find_key(settings, key);
    if (value == nullptr) {
        say(c, lines.absent);
        return nullptr;
    }
    say(c, lines.found);
    // The raw value is printed only when a raw_text is given and verbose logging is on, and then
    // always through redacted_form.
    if (!lines.raw_text.empty() && verbose_enabled()) {
        VQ_DEBUG(kChannelCoreTarget, "{} ({}, {}: {})", lines.raw_text,
                 ChannelIds{c.channel_id, c.conversation_id}, lines.raw_field,
                 redacted_form(*value));
    }
    return value;
}

std::string optional_port_form(const std::optional<uint16_t>& value) {
    return platform::text::optional_form(value, [](uint16_t p) { return std::to_string(p); });
}

}  // namespace velmora_qor_webrtc::channel::setup
