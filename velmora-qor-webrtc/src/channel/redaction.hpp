#pragma once
// Redacted copies of settings and parameter maps for log lines: the secrets they carry never
// reach a log. The key normalisation also serves the guacd handshake's parameter look-up.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace velmora_qor_webrtc::channel {

std::string strip_key_separators(std::string_view key);
std::string normalize_setting_key(std::string_view key);
bool is_sensitive_setting_key(std::string_view key);
std::string redact_setting_text(std::string_view key, std::string_view value);
nlohmann::json redact_setting_value(std::string_view key, const nlohmann::json& value);
nlohmann::json redact_json_value(const nlohmann::json& value);
std::map<std::string, nlohmann::json> redact_settings_map(
    const std::map<std::string, nlohmann::json>& settings);
std::map<std::string, std::string> redact_param_map(
    const std::map<std::string, std::string>& params);
std::map<std::string, std::string> normalize_param_keys(
    const std::map<std::string, std::string>& params);

}  // namespace velmora_qor_webrtc::channel
