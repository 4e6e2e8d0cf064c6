#pragma once
// Protocol-settings values as the channel reads them and as its log lines print them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"

namespace velmora_qor_webrtc::channel::setup {

using TextMap = std::map<std::string, std::string>;

// None where the key or the member is absent (or the holder is not an object).
const nlohmann::json* find_key(const ProtocolSettings& settings, const std::string& key);
const nlohmann::json* member(const nlohmann::json* object, const char* key);

// The text of a string value; none for every other kind.
const std::string* as_string(const nlohmann::json* value);
std::optional<std::string> string_value(const nlohmann::json* value);

// "null", "bool", "number", "string", "array" or "object", as type errors name them.
std::string_view json_type_name(const nlohmann::json& value);

// Compact JSON with secrets redacted: settings carry passwords and keys.
std::string redacted_form(const nlohmann::json& value);

// guacd parameters: names in kebab case, arrays joined with commas, nulls dropped.
TextMap guacd_params_from(const nlohmann::json& object);
// Database parameters: booleans, numbers and strings as texts; other kinds dropped.
TextMap db_params_from(const nlohmann::json& object);

// Decimal digits with an optional '+', at most 65535.
std::optional<uint16_t> decimal_port(std::string_view digits);

}  // namespace velmora_qor_webrtc::channel::setup
