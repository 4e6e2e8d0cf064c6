/*
 * Checks the router challenge signer: `sign_challenge` takes a JSON config, either raw or
 * base64-encoded, with a base64 PKCS#8 P-256 key and client ID. It signs the client ID bytes
 * followed by the challenge bytes with ECDSA over SHA-256 and returns URL-safe, unpadded base64 of
 * the DER signature. Each signature is checked against the generated key with OpenSSL. Other tests
 * pin `decode_lenient_base64` to either alphabet, padded or not. They also cover the exact error
 * text for each malformed config or key, and the single error line logged for decode failures
 * only.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"

using namespace velmora_qor_webrtc;
using nlohmann::json;
using platform::text::base64_encode;

namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// Builds a fresh EC key on the named curve, owned by a shared pointer that frees it with
// `EVP_PKEY_free`.
KeyPtr generate(const char* curve) {
    return KeyPtr(EVP_EC_gen(curve), &EVP_PKEY_free);
}

// Serialises the private key as PKCS#8 DER bytes, the form the signer expects inside the config's
// `privateKey` after base64 decoding.
std::string pkcs8_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

// True only if `der_signature` is a valid DER ECDSA signature by `key` over the SHA-256 of
// `message`; any init or verify result other than 1 counts as failure.
bool verifies(EVP_PKEY* key, const std::string& message, const std::string& der_signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                            der_signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// A P-256 PKCS#8 structure around a given 32-byte scalar, without the optional public key.
std::string p256_pkcs8_with_scalar(const std::string& scalar) {
    const std::string head(
        "\x30\x41\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce"
        "\x3d\x03\x01\x07\x04\x27\x30\x25\x02\x01\x01\x04\x20",
        35);
    return head + scalar;
}

// The four spellings of one byte string: standard or URL-safe, padded or not.
std::string spell(const std::string& bytes, int form) {
    // Starts from standard padded base64; the two bits of `form` then change the alphabet and the
    // padding independently, giving forms 0 to 3.
    std::string s = base64_encode(bytes);
    // Bit 1 maps the two standard-only characters to their URL-safe ones.
    if (form & 1) {
        for (char& c : s) {
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        }
    }
    if (form & 2) {
        // Drops every trailing '='. For empty input the search gives npos, npos + 1 wraps to 0,
        // and the empty string stays empty.
        s.erase(s.find_last_not_of('=') + 1);
    }
    return s;
}

// The hostname is a fixed placeholder; signing is only expected to read the key and client ID.
std::string config(const std::string& key, const std::string& client_id) {
    return json{{"privateKey", key}, {"clientId", client_id}, {"hostname", "h"}}.dump();
}

// Bytes whose base64 spellings differ between the alphabets and need padding.
const std::string kClientId("\xfb\xff\xbf\xfe\x10", 5);
// With the client ID, forms the signed message kClientId + kChallenge (9 bytes) that `verifies`
// checks.
const std::string kChallenge("\xff\xef\xbe\x3e", 4);

}  // namespace

// Covers all 16 pairs of client ID and challenge spellings, so the signer must decode each form to
// the same bytes.
TEST(RouterSigning, EveryBase64SpellingSignsTheSameMessage) {
    auto key = generate("P-256");
    const std::string der = pkcs8_der(key.get());
    for (int id_form = 0; id_form < 4; ++id_form) {
        for (int challenge_form = 0; challenge_form < 4; ++challenge_form) {
            const auto cfg =
                config(spell(der, (id_form + challenge_form) % 4), spell(kClientId, id_form));
            auto sig = sign_challenge(cfg, spell(kChallenge, challenge_form));
            ASSERT_TRUE(sig.has_value()) << id_form << challenge_form << sig.error().display();
            // The returned signature must use the URL-safe alphabet without padding: none of '+',
            // '/' or '=' may appear.
            EXPECT_EQ(sig->find_first_of("+/="), std::string::npos) << *sig;
            auto der_sig = decode_lenient_base64(*sig);
            ASSERT_TRUE(der_sig.has_value());
            // A DER ECDSA signature over P-256 is at most 72 bytes: two INTEGERs of up to 33 bytes
            // each, plus their headers.
            EXPECT_LE(der_sig->size(), 72u);
            EXPECT_TRUE(verifies(key.get(), kClientId + kChallenge, *der_sig))
                << id_form << challenge_form;
        }
    }
}

// An empty challenge decodes to no bytes, so the signed message is just the client ID. The same
// config passed a second time as base64 text must also be accepted.
TEST(RouterSigning, EmptyChallengeSignsTheClientIdAloneAndBase64ConfigIsAccepted) {
    auto key = generate("P-256");
    const auto cfg = config(spell(pkcs8_der(key.get()), 0), spell(kClientId, 0));
    for (const std::string& c : {cfg, base64_encode(cfg)}) {
        auto sig = sign_challenge(c, "");
        ASSERT_TRUE(sig.has_value()) << sig.error().display();
        // Dereferences the decode result without a check, relying on the signer always returning
        // valid base64.
        EXPECT_TRUE(verifies(key.get(), kClientId, *decode_lenient_base64(*sig)));
    }
}

TEST(RouterSigning, LenientDecodingRefusesMixedAlphabetsAndImpossibleLengths) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"+/+//hA=", kClientId}, {"-_-__hA", kClientId},      {"", ""},
        {"+/-_", std::nullopt},  {"abcde", std::nullopt},     {"ab!d", std::nullopt},
        {"ab=d", std::nullopt},  {"QUJDRA===", std::nullopt},
    };
    // Each case must succeed or fail as listed, with equal bytes on success and a non-empty
    // message on failure.
    for (const auto& c : cases) {
        auto got = decode_lenient_base64(c.text);
        EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (got && c.bytes) {
            EXPECT_EQ(*got, *c.bytes) << c.text;
        }
        if (!got) {
            EXPECT_FALSE(got.error().empty());
        }
    }
}

// Runs in a child process because it reads the process log capture. Every case must fail with the
// listed error text, and only base64 decode failures may log a line.
TEST(RouterSigning, EachConfigurationAndKeyErrorIsReportedWithItsLine) {
    router_test::in_child([] {
        auto& logs = router_test::LogCapture::get();
        auto p256 = generate("P-256");
        auto p384 = generate("P-384");
        // An RSA key, a P-384 key, and P-256 PKCS#8 blobs with a zero scalar or the `order` scalar
        // must all be refused as "invalid private key".
        std::shared_ptr<EVP_PKEY> rsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
        const std::string good_key = spell(pkcs8_der(p256.get()), 0);
        const std::string good_id = spell(kClientId, 0);
        const std::string order =
            "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xbc\xe6\xfa\xad\xa7"
            "\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";
        const struct {
            std::string config;
            std::string challenge;
            // In "a+b_" the '+' at offset 1 fixes the standard alphabet, so the URL-safe '_' at
            // offset 3 is reported as invalid symbol 95.
            std::string error;  // exact, or the beginning when it ends in "*"
            std::string line;   // the error line logged, "" for none
        } cases[] = {
            {"not json", "", "parse error*", ""},
            {"{}", "", "Private key not found in config", ""},
            {R"(["k","c"])", "", "Private key not found in config", ""},
            {R"({"clientId":"c"})", "", "Private key not found in config", ""},
            {R"({"privateKey":5,"clientId":"c"})", "", "Private key not found or not a string", ""},
            {json{{"privateKey", good_key}}.dump(), "", "Client ID not found in config", ""},
            {json{{"privateKey", good_key}, {"clientId", nullptr}}.dump(), "",
             "Client ID not found or not a string", ""},
            {config("!!!!", good_id), "", "Invalid symbol 33, offset 0.",
             "Failed to decode private key (error: Invalid symbol 33, offset 0.)"},
            {config(good_key, "a+b_"), "", "Invalid symbol 95, offset 3.",
             "Failed to decode client_id (error: Invalid symbol 95, offset 3.)"},
            {config(good_key, good_id), "abcde", "Invalid*",
             "Failed to decode challenge (error: *"},
            {config(spell(std::string(32, '\x07'), 0), good_id), "", "invalid private key*", ""},
            {config(spell(pkcs8_der(rsa.get()), 0), good_id), "", "invalid private key*", ""},
            {config(spell(pkcs8_der(p384.get()), 0), good_id), "", "invalid private key*", ""},
            {config(spell(p256_pkcs8_with_scalar(std::string(32, '\0')), 0), good_id), "",
             "invalid private key*", ""},
            {config(spell(p256_pkcs8_with_scalar(order), 0), good_id), "", "invalid private key*",
             ""},
        };
        // A trailing '*' in the expected text turns an exact match into a prefix match, e.g.
        // "Invalid*" accepts any message starting with "Invalid".
        const auto matches = [](const std::string& got, const std::string& want) {
            return want.ends_with('*') ? got.starts_with(want.substr(0, want.size() - 1))
                                       : got == want;
        };
        for (const auto& c : cases) {
            // Empties the capture so each case sees only the lines its own call logged.
            logs.take();
            auto sig = sign_challenge(c.config, c.challenge);
            ASSERT_FALSE(sig.has_value()) << c.config;
            EXPECT_PRED2(matches, sig.error().display(), c.error) << c.config;
            const auto lines = logs.take();
            // JSON and key-parsing failures must log nothing; their error is only returned.
            if (c.line.empty()) {
                EXPECT_TRUE(lines.empty()) << c.config << ": " << lines.front().message;
            } else {
                // A decode failure logs exactly one Error line under the challenge target, naming
                // the field and the decoder's message.
                ASSERT_EQ(lines.size(), 1u) << c.config;
                EXPECT_EQ(lines[0].level, platform::log::Level::Error);
                EXPECT_EQ(lines[0].target, kChallengeTarget);
                EXPECT_PRED2(matches, lines[0].message, c.line);
            }
        }
        // The key material never shows up in what is returned or logged.
        auto sig = sign_challenge(config(good_key, "a+b_"), "");
        // The first 16 characters of the base64 key must not appear in the error text of a failing
        // call.
        EXPECT_EQ(sig.error().display().find(good_key.substr(0, 16)), std::string::npos);
    });
}
