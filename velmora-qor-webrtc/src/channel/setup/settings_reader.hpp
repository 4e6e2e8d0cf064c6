#pragma once
// How construction reads one setting and logs what it found: every line names the channel the
// same way, and values show only redacted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel::setup {

struct LogContext {
    const std::string& channel_id;
    const std::string& conversation_id;
};

// One line of the construction log; an empty text says nothing, and a verbose-only line is said
// only under verbose_enabled().
struct Line {
    platform::log::Level level = platform::log::Level::Debug;
    std::string_view text;
    bool verbose_only = false;
};
// "<text> (channel_id: .., conversation_id: ..)".
void say(const LogContext& c, const Line& line);

// What the lookup of one key says: whether the key is there and, under verbose logging, its
// redacted value as "<raw_text> (channel_id: .., conversation_id: .., <raw_field>: <value>)".
struct LookupLines {
    Line absent = {};
    Line found = {};
    std::string_view raw_text = {};
    std::string_view raw_field = {};
};
const nlohmann::json* look_up(const ProtocolSettings& settings, const std::string& key,
                              const LogContext& c, const LookupLines& lines);

// Some("text") / None and Some(8080) / None, as the log shows optional targets.
using platform::text::optional_text_form;
std::string optional_port_form(const std::optional<uint16_t>& value);

}  // namespace velmora_qor_webrtc::channel::setup
