/*
 * Signs a router challenge with the device's private key. sign_challenge reads the configuration's
 * JSON through config_json_text and takes privateKey and clientId as strings. It decodes those two
 * and the challenge with decode_lenient_base64, then loads the key with read_p256_key. sign_der
 * signs the id bytes followed by the challenge bytes, and encode_url_safe_unpadded encodes the DER
 * signature. Each failure becomes a RouterError::other carrying the failing step's text, and the
 * decoded key is held in a Wiped buffer that clears it when the function returns.
 */
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"

namespace velmora_qor_webrtc {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Wipes the decoded private key however the signing ends.
struct Wiped {
    std::string bytes;
    // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store. It
    // runs on every return path of sign_challenge, including the error paths.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Accepts only a PKCS#8 DER private key on the prime256v1 curve whose scalar passes OpenSSL's
// private-key check. Each stage that fails returns its own error text.
tl::expected<KeyPtr, std::string> read_p256_key(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // d2i advances p past what it parsed, so p != end refuses any trailing bytes after the
    // structure. Freeing a null info does nothing.
    if (info == nullptr || p != end) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return tl::make_unexpected(std::string("invalid private key: not a PKCS#8 DER structure"));
    }
    KeyPtr key(EVP_PKCS82PKEY(info), &EVP_PKEY_free);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
        return tl::make_unexpected(std::string("invalid private key: unreadable key data"));
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        return tl::make_unexpected(std::string("invalid private key: not an elliptic-curve key"));
    }
    // The group name goes into a zeroed 64-byte buffer so that strcmp always sees a terminated
    // string. A failing call is reported the same way as a wrong curve.
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
        return tl::make_unexpected(std::string("invalid private key: the curve is not P-256"));
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_private_check(ctx.get()) != 1) {
        return tl::make_unexpected(std::string("invalid private key: not a valid P-256 scalar"));
    }
    return key;
}

// EVP_DigestSign is called twice, first with a null buffer to learn the maximum length and then to
// sign. The second call sets len to the actual DER length, which can be shorter (72 reserved, 71
// written), so the string is resized to it.
tl::expected<std::string, std::string> sign_der(EVP_PKEY* key, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, msg, message.size()) != 1) {
        return tl::make_unexpected(std::string("signing failed"));
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                       message.size()) != 1) {
        return tl::make_unexpected(std::string("signing failed"));
    }
    sig.resize(len);
    return sig;
}

// A string member, or the two texts for "absent" and "not a string".
tl::expected<std::string, std::string> string_member(const nlohmann::json& doc, const char* name,
                                                     const char* absent, const char* not_string) {
    // A document that is not an object, such as an array, reports the member as absent.
    if (!doc.is_object() || !doc.contains(name)) {
        return tl::make_unexpected(std::string(absent));
    }
    const auto& v = doc.at(name);
    if (!v.is_string()) {
        return tl::make_unexpected(std::string(not_string));
    }
    return v.get<std::string>();
}

}  // namespace

// The text is first padded to a multiple of 4, so "YQ" becomes "YQ==" and decodes to "a". Text
// without '+' or '/' is tried first with '-' and '_' translated to the standard alphabet. If that
// fails, or the text contains '+' or '/', the padded text is decoded as it is, and that decoder's
// error is the one returned.
tl::expected<std::string, std::string> decode_lenient_base64(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) {
        padded.push_back('=');
    }
    if (padded.find_first_of("+/") == std::string::npos) {
        std::string translated = padded;
        std::replace(translated.begin(), translated.end(), '-', '+');
        std::replace(translated.begin(), translated.end(), '_', '/');
        auto [bytes, err] = platform::text::base64_decode(translated);
        if (!err) {
            return std::move(bytes);
        }
    }
    auto [bytes, err] = platform::text::base64_decode(padded);
    if (err) {
        return tl::make_unexpected(platform::text::base64_error_text(*err));
    }
    return std::move(bytes);
}

std::string encode_url_safe_unpadded(std::string_view bytes) {
    std::string out = platform::text::base64_encode(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    // Trailing '=' characters are cut. On empty text find_last_not_of gives npos, and npos + 1
    // wraps to 0, so the result stays empty.
    out.erase(out.find_last_not_of('=') + 1);
    return out;
}

tl::expected<std::string, RouterError> sign_challenge(std::string_view vlt_config,
                                                      std::string_view challenge) {
    // Every failure here becomes RouterError::other, so none of them is recognisable as a
    // VRouterError.
    const auto fail = [](std::string text) {
        return tl::make_unexpected(RouterError::other(std::move(text)));
    };
    auto text = config_json_text(vlt_config);
    if (!text) {
        return fail(text.error().display());
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        // json_error_text strips the library's tag from parse errors.
        return fail(json_error_text(e));
    }
    auto key_text = string_member(doc, "privateKey", "Private key not found in config",
                                  "Private key not found or not a string");
    if (!key_text) {
        return fail(key_text.error());
    }
    auto client_id = string_member(doc, "clientId", "Client ID not found in config",
                                   "Client ID not found or not a string");
    if (!client_id) {
        return fail(client_id.error());
    }
    Wiped key_bytes;
    if (auto k = decode_lenient_base64(*key_text)) {
        key_bytes.bytes = std::move(*k);
    } else {
        VQ_ERROR(kChallengeTarget, "Failed to decode private key (error: {})", k.error());
        return fail(k.error());
    }
    // The base64 form of the key is cleared once its decoded bytes are held.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    auto id_bytes = decode_lenient_base64(*client_id);
    if (!id_bytes) {
        VQ_ERROR(kChallengeTarget, "Failed to decode client_id (error: {})", id_bytes.error());
        return fail(id_bytes.error());
    }
    auto challenge_bytes = decode_lenient_base64(challenge);
    if (!challenge_bytes) {
        VQ_ERROR(kChallengeTarget, "Failed to decode challenge (error: {})",
                 challenge_bytes.error());
        return fail(challenge_bytes.error());
    }
    auto key = read_p256_key(key_bytes.bytes);
    if (!key) {
        return fail(key.error());
    }
    // The client id bytes come first and the challenge bytes second; swapping them signs a
    // different message.
    auto sig = sign_der(key->get(), *id_bytes + *challenge_bytes);
    if (!sig) {
        return fail(sig.error());
    }
    return encode_url_safe_unpadded(*sig);
}

}  // namespace velmora_qor_webrtc
