/*
 * Turns the connect_as_settings entry of the protocol settings into ConnectAsSettings, taking
 * either an object keyed by field name or a three-element array in the fixed order user flag, host
 * flag, key. Each field's type is checked, and missing object fields take defaults.
 * read_connect_as returns defaults when the entry is absent. A badly shaped entry is logged in
 * redacted form and returned as an error. The debug text shows only whether a key is present,
 * never its value.
 */
#include "velmora-qor-webrtc/src/channel/setup/connect_as_reader.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using nlohmann::json;
using setup::json_type_name;

// An absent field reads as false, but an explicit null is a type error here, unlike for the key.
// For example, "yes" fails with a message naming the field.
tl::expected<bool, std::string> read_flag(const json* value, std::string_view field) {
    if (value == nullptr) {
        return false;
    }
    if (!value->is_boolean()) {
        return tl::make_unexpected(fmt::format(
            "invalid type: {}, expected a boolean for field `{}`", json_type_name(*value), field));
    }
    return value->get<bool>();
}

// An absent field and null both give nullopt; any string, including an empty one, is kept as
// given.
tl::expected<std::optional<std::string>, std::string> read_key(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        return tl::make_unexpected(fmt::format(
            "invalid type: {}, expected a string or null for field `ostrel_private_key`",
            json_type_name(*value)));
    }
    return value->get<std::string>();
}

// Fields are checked in the order user, host, key, and the first error found is the one returned.
tl::expected<ConnectAsSettings, std::string> read_fields(const json* user, const json* host,
                                                         const json* key) {
    auto user_flag = read_flag(user, "allow_supply_user");
    if (!user_flag) {
        return tl::make_unexpected(user_flag.error());
    }
    auto host_flag = read_flag(host, "allow_supply_host");
    if (!host_flag) {
        return tl::make_unexpected(host_flag.error());
    }
    auto private_key = read_key(key);
    if (!private_key) {
        return tl::make_unexpected(private_key.error());
    }
    ConnectAsSettings out;
    out.allow_supply_user = *user_flag;
    out.allow_supply_host = *host_flag;
    out.ostrel_private_key = std::move(*private_key);
    return out;
}

}  // namespace

tl::expected<ConnectAsSettings, std::string> ConnectAsSettings::deserialize(const json& value) {
    // A parsed JSON object keeps one entry per key, so a repeated field cannot reach this reader.
    if (value.is_object()) {
        return read_fields(setup::member(&value, "allow_supply_user"),
                           setup::member(&value, "allow_supply_host"),
                           setup::member(&value, "ostrel_private_key"));
    }
    // The array form is positional and must have exactly three elements; for example, [true,
    // false, null] allows the user, refuses the host and has no key.
    if (value.is_array()) {
        if (value.size() != 3) {
            return tl::make_unexpected(
                fmt::format("invalid length {}, expected an array of 3 elements", value.size()));
        }
        return read_fields(&value[0], &value[1], &value[2]);
    }
    return tl::make_unexpected(
        fmt::format("invalid type: {}, expected struct ConnectAsSettings", json_type_name(value)));
}

// The key's value is never printed: a present key shows as Some with a redacted placeholder, and
// an absent one as None.
std::string ConnectAsSettings::debug() const {
    namespace text = platform::text;
    return text::RecordForm("ConnectAsSettings")
        .field("allow_supply_user", allow_supply_user ? "true" : "false")
        .field("allow_supply_host", allow_supply_host ? "true" : "false")
        .field("ostrel_private_key",
               ostrel_private_key ? "Some(" + text::quoted("[redacted]") + ")" : "None")
        .str();
}

tl::expected<ConnectAsSettings, std::string> setup::read_connect_as(
    const ProtocolSettings& settings, const LogContext& c) {
    const json* value =
        look_up(settings, "connect_as_settings", c,
                {.absent = {.text = "'connect_as_settings' key not found in protocol_settings. "
                                    "Using default."},
                 .found = {.text = "Found 'connect_as_settings' in protocol_settings."},
                 .raw_text = "Raw connect_as_settings value.",
                 .raw_field = "cas_value"});
    // An absent entry is not an error: default-constructed settings are returned.
    if (value == nullptr) {
        return ConnectAsSettings{};
    }
    auto settings_read = ConnectAsSettings::deserialize(*value);
    // The bad value is logged only through redacted_form, and the returned error carries just the
    // reader's message, not the value.
    if (!settings_read) {
        VQ_ERROR(kChannelCoreTarget,
                 "CRITICAL: Failed to deserialize connect_as_settings: {}. Value was: {} ({})",
                 settings_read.error(), redacted_form(*value),
                 ChannelIds{c.channel_id, c.conversation_id});
        return tl::make_unexpected(
            fmt::format("Failed to deserialize connect_as_settings: {}", settings_read.error()));
    }
    say(c, {.text = "Successfully deserialized connect_as_settings into ConnectAsSettings "
                    "struct."});
    if (verbose_enabled()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Final connect_as_settings. ({}, final_connect_as_settings: {})",
                 ChannelIds{c.channel_id, c.conversation_id}, settings_read->debug());
    }
    return settings_read;
}

}  // namespace velmora_qor_webrtc::channel
