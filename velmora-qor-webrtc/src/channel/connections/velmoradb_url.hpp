#pragma once
// The database-access service's session URL: its "credentials" blob (plain base64 JSON, or the
// JSON sealed with the session's key), the rewrite that puts ConnectAs user details into it, and
// the "handoff" form that carries a staged token in its place.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora_qor_webrtc::channel {

struct CredentialsUrlParts {
    std::string base;
    std::string credentials;          // as it stands in the URL
    std::vector<std::string> others;  // the other query pieces, in order, empty ones included
};

// None without a "?" or without a "credentials=" piece; the last such piece counts.
std::optional<CredentialsUrlParts> split_credentials_url(std::string_view url);

// The sealed form's JSON (gzip inside is undone, up to 1 MiB); none on any failure.
std::optional<nlohmann::json> decrypt_credentials_blob(std::string_view value,
                                                       const std::optional<std::string>& key);

struct CredentialsEdit {
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    std::optional<std::string> database = std::nullopt;
    std::optional<std::string> session_token = std::nullopt;
    std::optional<std::string> key = std::nullopt;  // 32 bytes to open a sealed blob
};
// The URL with the edit applied and "credentials=" first in the query; the URL unchanged when
// nothing could be done.
std::string rewrite_velmoradb_credentials_url(std::string_view url, const CredentialsEdit& edit);

// Scheme and authority of the URL followed by "/api/auth/handoff"; none without "://" or without
// a "/" after it.
std::optional<std::string> handoff_staging_url(std::string_view url);

// base?handoff=<token percent-encoded>&<others>.
std::string build_handoff_url(std::string_view base, std::string_view token,
                              const std::vector<std::string>& others);

// URL-safe base64 without padding; none for a padded or otherwise invalid text.
std::optional<std::string> decode_url_safe_unpadded(std::string_view text);

}  // namespace velmora_qor_webrtc::channel
