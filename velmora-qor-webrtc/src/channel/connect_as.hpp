#pragma once
// ConnectAs: the account (and, where the settings allow, the guacd target) that the peer chooses
// for one Guacamole connection, sealed to the channel's P-256 key inside its OpenConnection.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr const char* kConnectAsTarget = "velmora_qor_webrtc::channel::connect_as";

// The HKDF-SHA256 info that both peers feed the key derivation; changing it breaks every peer
// that seals blocks for this one.
inline constexpr std::string_view kConnectAsHkdfInfo =
    "velmora-qor-webrtc/connect-as/payload-key/v01";
static_assert(kConnectAsHkdfInfo.size() == 45);

struct ConnectAsUser {
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    std::optional<std::string> private_key = std::nullopt;
    std::optional<std::string> private_key_passphrase = std::nullopt;
    std::optional<std::string> public_key = std::nullopt;
    std::optional<std::string> passphrase = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> connect_database = std::nullopt;
    std::optional<std::string> distinguished_name = std::nullopt;
    std::optional<std::string> totp = std::nullopt;
    std::optional<std::string> session_token = std::nullopt;
};

struct ConnectAsPayload {
    std::optional<std::string> host = std::nullopt;
    std::optional<uint16_t> port = std::nullopt;
    std::optional<ConnectAsUser> user = std::nullopt;
};

// The whole text must be one JSON value (an object, or an array of the fields in order) with at
// most whitespace after it; a field given twice, also under two of its names, is an error.
tl::expected<ConnectAsPayload, std::string> read_connect_as_payload(std::string_view json_text);

// The 32-byte scalar of an unencrypted PKCS#8 P-256 key in PEM ("PRIVATE KEY"), as 64 lower-case
// hexadecimal digits. The error is the reader's message.
tl::expected<std::string, std::string> load_ostrel_private_key_hex(std::string_view pem);

// ECDH with the client's point, HKDF-SHA256 and AES-256-GCM; the secrets it makes are wiped
// before it returns.
tl::expected<ConnectAsPayload, std::string> decrypt_connect_as_payload(
    std::string_view private_key_hex, std::span<const uint8_t> client_public_key,
    std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext);

struct OtpauthParams {
    std::string algorithm;
    std::string digits;
    std::string period;
    std::string secret;
};
// Only when the query names all four; values verbatim.
std::optional<OtpauthParams> parse_otpauth_uri(std::string_view uri);

// Writes the user's details under guacd's parameter names, and puts them into the database
// access URL's credentials when the map holds one.
void apply_connect_as_user(const ConnectAsUser& user, std::map<std::string, std::string>& params);

// The OpenConnection step for one ConnectAs block (public key, nonce, ciphertext): loads the key,
// decrypts, applies the user where the settings allow it and yields the target the settings let
// the peer supply. It logs its own failure; the error is the text returned to the dispatcher.
platform::async::Task<tl::expected<ConnectAsTarget, std::string>> open_connect_as_block(
    Channel& channel, uint32_t conn_no, platform::bytes::Bytes block);

}  // namespace velmora_qor_webrtc::channel
