/*
 * Builds redacted copies of settings values and guacd parameter maps for logging. Each value is
 * judged by its normalised key. A key containing a sensitive word loses its whole value to the
 * redaction marker, a certificate key keeps only its length, and a URL keeps everything but its
 * credential query values; any other value is copied. redact_setting_value and redact_json_value
 * call each other, so object members are judged by their own names at every depth.
 */
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "tessel-guacd/src/arg_names.hpp"
#include "tessel-guacd/src/redaction.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

// Matched as substrings of the normalised key, so a key containing "token" or "password" anywhere,
// such as "callbacktoken", counts as sensitive.
constexpr std::array<std::string_view, 8> kSensitiveParts = {
    "password", "passphrase", "privatekey", "publickey", "secret", "token", "credential", "authkey",
};

bool has_sensitive_part(std::string_view normalized) {
    return std::any_of(kSensitiveParts.begin(), kSensitiveParts.end(), [&](std::string_view part) {
        return normalized.find(part) != std::string_view::npos;
    });
}

bool is_certificate_key(std::string_view normalized) {
    return normalized == "tlscacert" || normalized == "tlscapem";
}

// The database-access URL carries the session's credentials blob in its query.
bool is_url_key(std::string_view normalized) {
    return normalized == "url";
}

// Only the value's length in bytes survives, so a 1200-byte PEM logs as "[pem: 1200 bytes]".
std::string pem_marker(std::string_view value) {
    return fmt::format("[pem: {} bytes]", value.size());
}

// The query pieces that stand for the session's login: the credentials blob, and the staged
// token that replaces it, which opens the same session.
constexpr std::array<std::string_view, 2> kSecretQueryNames = {"credentials=", "handoff="};

// Every query piece that starts with one of those names keeps its name and loses its value; the
// rest of the URL stays byte for byte.
std::string redact_url_credentials(std::string_view url) {
    // Only the first '?' opens the query; a URL without one is returned unchanged.
    const size_t query = url.find('?');
    if (query == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, query + 1));
    std::string_view rest = url.substr(query + 1);
    // Walks the query one '&'-separated piece at a time. For example, "a=1&credentials=xyz&b=2"
    // becomes "a=1&credentials=", then the marker, then "&b=2". The name must open the piece, so
    // "mycredentials=x" is kept as it is.
    for (;;) {
        const size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        auto name = std::find_if(kSecretQueryNames.begin(), kSecretQueryNames.end(),
                                 [&](std::string_view n) { return piece.starts_with(n); });
        if (name != kSecretQueryNames.end()) {
            out += *name;
            out += tessel_guacd::kRedactionMarker;
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) {
            return out;
        }
        out += '&';
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

std::string strip_key_separators(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    std::copy_if(key.begin(), key.end(), std::back_inserter(out),
                 [](char c) { return c != '-' && c != '_'; });
    return out;
}

std::string normalize_setting_key(std::string_view key) {
    return tessel_guacd::normalize_arg_name(key);
}

bool is_sensitive_setting_key(std::string_view key) {
    return has_sensitive_part(normalize_setting_key(key));
}

std::string redact_setting_text(std::string_view key, std::string_view value) {
    const std::string normalized = normalize_setting_key(key);
    if (has_sensitive_part(normalized)) {
        return std::string(tessel_guacd::kRedactionMarker);
    }
    if (is_certificate_key(normalized)) {
        return pem_marker(value);
    }
    if (is_url_key(normalized)) {
        return redact_url_credentials(value);
    }
    return std::string(value);
}

nlohmann::json redact_setting_value(std::string_view key, const nlohmann::json& value) {
    const std::string normalized = normalize_setting_key(key);
    // A sensitive key replaces the whole value with the marker string, even an object or array, so
    // nothing under it is inspected.
    if (has_sensitive_part(normalized)) {
        return std::string(tessel_guacd::kRedactionMarker);
    }
    // The certificate and URL forms apply only to strings; any other kind under those keys goes
    // through redact_json_value.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (is_certificate_key(normalized)) {
            return pem_marker(text);
        }
        if (is_url_key(normalized)) {
            return redact_url_credentials(text);
        }
    }
    return redact_json_value(value);
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
    // Array elements have no name of their own, so they pass through this function again and only
    // the members of objects inside them are judged by key.
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) {
            out.push_back(redact_json_value(element));
        }
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [name, member] : value.items()) {
            out[name] = redact_setting_value(name, member);
        }
        return out;
    }
    // A scalar reached without a key is returned unchanged, since nothing marks it as secret.
    return value;
}

std::map<std::string, nlohmann::json> redact_settings_map(
    const std::map<std::string, nlohmann::json>& settings) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& [key, value] : settings) {
        out.emplace(key, redact_setting_value(key, value));
    }
    return out;
}

std::map<std::string, nlohmann::json> redact_settings_for_log(
    const std::map<std::string, nlohmann::json>& settings) {
    return redact_settings_map(settings);
}

std::string settings_log_text(const std::map<std::string, nlohmann::json>& settings) {
    std::string out = "{";
    bool first = true;
    // Keys are judged here because redacted_form sees only each value; an empty map gives "{}".
    for (const auto& [key, value] : redact_settings_for_log(settings)) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += platform::text::quoted(key);
        out += ": ";
        out += setup::redacted_form(value);
    }
    out += '}';
    return out;
}

std::map<std::string, std::string> redact_param_map(const tessel_guacd::ParamMap& params) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : params) {
        // Parameter texts are judged the same way as string settings, by the key's normalised
        // form.
        out.emplace(key, redact_setting_text(key, value));
    }
    return out;
}

std::map<std::string, std::string> normalize_param_keys(const tessel_guacd::ParamMap& params) {
    return tessel_guacd::normalize_param_keys(params);
}

}  // namespace velmora_qor_webrtc::channel
