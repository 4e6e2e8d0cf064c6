// What the router sends and what the device configuration holds, as the router client reads them:
// the challenge body in the lenient base64 (either alphabet, padded or not), signed for the reply,
// and the configuration's JSON with its client id and router host. The base64 reading is held to
// one written here from the alphabet rules; a challenge that reads is signed so that the device's
// public key verifies it; a configuration read agrees with a plain JSON document reading.
// The first byte picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"

namespace {

using namespace velmora_qor_webrtc;

int sextet(char c, bool url_safe) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == (url_safe ? '-' : '+')) {
        return 62;
    }
    if (c == (url_safe ? '_' : '/')) {
        return 63;
    }
    return -1;
}

// One alphabet throughout; "=" only at the end and only as much as completes the last group; the
// last group's unused bits zero.
std::optional<std::string> lenient_base64(std::string_view text) {
    const bool url_safe = text.find_first_of("+/") == std::string_view::npos;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') {
        --end;
    }
    const size_t pad = text.size() - end;
    const size_t tail = end % 4;
    if (tail == 1 || (pad > 0 && (tail == 0 || tail + pad > 4))) {
        return std::nullopt;
    }
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = sextet(text[i], url_safe);
        if (v < 0) {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if ((acc & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

struct Device {
    std::shared_ptr<EVP_PKEY> key;
    std::string config;
    std::string client_id = "device-7";
};

const Device& device() {
    static const Device d = [] {
        Device d;
        d.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(d.key.get());
        unsigned char* der = nullptr;
        const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
        const std::string key(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        PKCS8_PRIV_KEY_INFO_free(info);
        d.config = nlohmann::json{{"clientId", platform::text::base64_encode(d.client_id)},
                                  {"privateKey", platform::text::base64_encode(key)},
                                  {"hostname", "example.test"}}
                       .dump();
        return d;
    }();
    return d;
}

bool verifies(const std::string& message, const std::string& der) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, device().key.get()) ==
               1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

void check_challenge(std::string_view body) {
    const auto want = lenient_base64(body);
    const auto got = decode_lenient_base64(body);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (!got) {
        FUZZ_CHECK(!got.error().empty());
        return;
    }
    FUZZ_CHECK(*got == *want);
    const std::string url_safe = encode_url_safe_unpadded(*got);
    FUZZ_CHECK(url_safe.find_first_of("+/=") == std::string::npos);
    FUZZ_CHECK(decode_lenient_base64(url_safe) == *got);
    FUZZ_CHECK(decode_lenient_base64(platform::text::base64_encode(*got)) == *got);
    auto signature = sign_challenge(device().config, body);
    FUZZ_CHECK(signature.has_value());
    auto der = decode_lenient_base64(*signature);
    FUZZ_CHECK(der.has_value());
    FUZZ_CHECK(verifies(device().client_id + *got, *der));
}

void check_config(std::string_view text) {
    auto config = read_vlt_config(text);
    if (!config) {
        FUZZ_CHECK(!config.error().display().empty());
        return;
    }
    auto json_text = config_json_text(text);
    FUZZ_CHECK(json_text.has_value());
    const auto doc = nlohmann::json::parse(*json_text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded());
    if (doc.is_array()) {
        FUZZ_CHECK(doc.size() == 2 && doc[0] == config->client_id && doc[1] == config->hostname);
    } else {
        FUZZ_CHECK(doc.is_object());
        FUZZ_CHECK(doc.at("clientId") == config->client_id);
        FUZZ_CHECK(doc.at("hostname") == config->hostname);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_challenge(text);
    } else {
        check_config(text);
    }
    return 0;
}
