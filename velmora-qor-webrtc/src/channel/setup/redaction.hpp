#pragma once
// Redacted copies of settings and parameter maps for log lines: the secrets they carry never
// reach a log. The key normalisation also serves the guacd handshake's parameter look-up.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessel-guacd/src/guacd_params.hpp"

namespace velmora_qor_webrtc::channel {

// Without "-" and "_"; nothing else changes.
std::string strip_key_separators(std::string_view key);
// Separators stripped, ASCII capitals made small; other characters stay as they are.
std::string normalize_setting_key(std::string_view key);
// Passwords, passphrases, private and public keys, secrets, tokens, credentials and auth keys.
bool is_sensitive_setting_key(std::string_view key);
std::string redact_setting_text(std::string_view key, std::string_view value);
nlohmann::json redact_setting_value(std::string_view key, const nlohmann::json& value);
// Member names are judged at every depth.
nlohmann::json redact_json_value(const nlohmann::json& value);
std::map<std::string, nlohmann::json> redact_settings_map(
    const std::map<std::string, nlohmann::json>& settings);
// The settings map as a log line may show it: the copy of redact_settings_map, which judges every
// key at every depth, so callback tokens and router secrets are covered as well as passwords.
std::map<std::string, nlohmann::json> redact_settings_for_log(
    const std::map<std::string, nlohmann::json>& settings);
// The redacted copy in its debug form: {"key": value, ...} in key order, each value as compact
// JSON. It redacts by itself, so an unredacted map cannot reach a log line through it.
std::string settings_log_text(const std::map<std::string, nlohmann::json>& settings);
// Ordered, so that a log line shows the entries the same way every time.
std::map<std::string, std::string> redact_param_map(const tessel_guacd::ParamMap& params);
// When two keys normalise alike, the one first in byte order survives.
std::map<std::string, std::string> normalize_param_keys(const tessel_guacd::ParamMap& params);

}  // namespace velmora_qor_webrtc::channel
