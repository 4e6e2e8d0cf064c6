// The decrypted user written into the channel's Guacamole parameters, which the guacd handshake
// sends on; what is written stays for later connections of the channel.
#include <array>
#include <vector>

#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

// Pairs a ConnectAsUser field, through a pointer to member, with the Guacamole parameter name its
// value is copied into.
struct ParamOf {
    std::optional<std::string> ConnectAsUser::*field;
    const char* param;
};

// In this order: "passphrase" takes the passphrase over the key's passphrase when both come.
constexpr std::array<ParamOf, 9> kParams = {{
    {&ConnectAsUser::username, "username"},
    {&ConnectAsUser::password, "password"},
    {&ConnectAsUser::private_key, "privatekey"},
    {&ConnectAsUser::public_key, "public-key"},
    {&ConnectAsUser::private_key_passphrase, "passphrase"},
    {&ConnectAsUser::passphrase, "passphrase"},
    {&ConnectAsUser::domain, "domain"},
    {&ConnectAsUser::connect_database, "connectdatabase"},
    {&ConnectAsUser::distinguished_name, "distinguishedname"},
}};

}  // namespace

std::optional<OtpauthParams> parse_otpauth_uri(std::string_view uri) {
    const size_t query = uri.find('?');
    if (query == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string> algorithm, digits, period, secret;
    std::string_view rest = uri.substr(query + 1);
    for (;;) {
        const size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            std::string value(piece.substr(eq + 1));
            if (key == "algorithm") {
                algorithm = std::move(value);
            } else if (key == "digits") {
                digits = std::move(value);
            } else if (key == "period") {
                period = std::move(value);
            } else if (key == "secret") {
                secret = std::move(value);
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    if (!algorithm || !digits || !period || !secret) {
        return std::nullopt;
    }
    return OtpauthParams{std::move(*algorithm), std::move(*digits), std::move(*period),
                         std::move(*secret)};
}

// Writes only the fields the user sets. Parameters the user leaves unset keep whatever value the
// channel already holds; nothing is erased.
void apply_connect_as_user(const ConnectAsUser& user, std::map<std::string, std::string>& params) {
    for (const ParamOf& p : kParams) {
        if (const auto& value = user.*p.field) {
            params[p.param] = *value;
        }
    }
    if (user.totp) {
        // A TOTP URI that lacks any of the four keys is skipped without an error, and the totp
        // parameters stay as they were.
        if (auto otp = parse_otpauth_uri(*user.totp)) {
            params["totpalgorithm"] = otp->algorithm;
            params["totpdigits"] = otp->digits;
            params["totpperiod"] = otp->period;
            params["totpsecret"] = otp->secret;
        }
    }
    // The URL is rewritten only when the channel already has a "url" parameter and the user
    // supplies at least one of the values that URL can carry.
    const bool edits_url =
        user.username || user.password || user.connect_database || user.session_token;
    auto url = params.find("url");
    if (!edits_url || url == params.end()) {
        return;
    }
    CredentialsEdit edit{user.username, user.password, user.connect_database, user.session_token,
                         std::nullopt};
    // edit.key is set from the stored auth key after URL-safe unpadded decoding. Without that
    // parameter it stays unset.
    if (auto key = params.find("velmoradb_url_auth_key"); key != params.end()) {
        edit.key = decode_url_safe_unpadded(key->second);
    }
    url->second = rewrite_velmoradb_credentials_url(url->second, edit);
}

}  // namespace velmora_qor_webrtc::channel
