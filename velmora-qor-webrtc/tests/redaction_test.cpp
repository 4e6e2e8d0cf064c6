/*
 * Covers the redaction helpers that make settings safe to log. A key is first normalised by
 * dropping '-' and '_' and lowering ASCII capitals, and the normalised form decides whether it is
 * sensitive, a certificate, or the url setting. Sensitive keys hide their whole value as
 * "[redacted]", and certificate strings become "[pem: N bytes]". A url loses only the values of
 * its credentials and handoff query parameters. JSON values, settings maps and guacd parameter
 * maps apply these same rules entry by entry and at every depth.
 */
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace velmora_qor_webrtc::channel;
using nlohmann::json;

namespace {

struct KeyCase {
    std::string key;
    bool sensitive;
};

// The cases show that a sensitive word anywhere in the normalised key counts (session_token,
// totpsecret, private_key_passphrase). Near misses such as authentication, keyboard-layout or
// tls_ca_cert are not sensitive, and neither is the empty key.
const std::vector<KeyCase> kKeyCases = {
    {"ssh_private_key", true},
    {"private-key", true},
    {"PrivateKey", true},
    {"public_key", true},
    {"DB-Password", true},
    {"private_key_passphrase", true},
    {"PASSPHRASE", true},
    {"secret", true},
    {"totpsecret", true},
    {"Client-Secret", true},
    {"token", true},
    {"session_token", true},
    {"credentials", true},
    {"Credential", true},
    {"velmoradb_url_auth_key", true},
    {"AUTH-KEY", true},
    {"url", false},
    {"username", false},
    {"hostname", false},
    {"keyboard-layout", false},
    {"authentication", false},
    {"tls_ca_cert", false},
    {"", false},
};

}  // namespace

// Only '-' and '_' are removed and only A to Z are lowered. Non-ASCII bytes, dots and spaces pass
// through, and a key made only of separators becomes empty. strip_key_separators removes
// separators but keeps case.
TEST(RedactionKeys, NormalisationStripsSeparatorsAndFoldsOnlyAsciiCapitals) {
    const std::pair<std::string, std::string> cases[] = {
        {"Private-Key", "privatekey"},
        {"private_key", "privatekey"},
        {"TLS-CA-CERT", "tlscacert"},
        {"__--", ""},
        {"", ""},
        {"\xc3\x84_B-c",
         "\xc3\x84"
         "bc"},
        {"a.b c", "a.b c"},
    };
    for (const auto& [key, normalized] : cases) {
        EXPECT_EQ(normalize_setting_key(key), normalized) << key;
    }
    EXPECT_EQ(strip_key_separators("A-b_C"), "AbC");
}

TEST(RedactionKeys, SensitiveNames) {
    for (const auto& c : kKeyCases) {
        EXPECT_EQ(is_sensitive_setting_key(c.key), c.sensitive) << c.key;
    }
}

// A sensitive key hides even an empty value. The pem count is in bytes, so a two-byte non-ASCII
// value reports 2. tls_ca_cert_file normalises to a different key and keeps its path.
TEST(RedactionText, EachKeyKindGetsItsReplacement) {
    struct Case {
        std::string key;
        std::string value;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"DB-Password", "hunter2", "[redacted]"},
        {"totpsecret", "JBFHX9CSUMMI2IFV", "[redacted]"},
        {"velmoradb_url_auth_key", "a2V5", "[redacted]"},
        {"password", "", "[redacted]"},
        {"TLS-CA-CERT", "-----BEGIN-", "[pem: 11 bytes]"},
        {"tls_ca_pem", "123456789012", "[pem: 12 bytes]"},
        {"tlscapem", "\xc3\xa9", "[pem: 2 bytes]"},
        {"tlscapem", "", "[pem: 0 bytes]"},
        {"tls_ca_cert_file", "/etc/ca.pem", "/etc/ca.pem"},
        {"hostname", "db.internal", "db.internal"},
        {"", "", ""},
        {"", "value", "value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_setting_text(c.key, c.value), c.shown) << c.key;
    }
}

// Masking applies only to query parameters after the first '?' named exactly credentials or
// handoff. Every occurrence is masked, an empty value included, while a bare "handoff" without '='
// stays. Any key that normalises to "url" is treated alike, but callback_url is left alone.
TEST(RedactionText, UrlLosesOnlyItsCredentialsAndHandoffValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://db.example/s?credentials=eyJ1Ijoi%3D&mode=ro",
         "https://db.example/s?credentials=[redacted]&mode=ro"},
        {"https://db.example/s?mode=ro&credentials=abc",
         "https://db.example/s?mode=ro&credentials=[redacted]"},
        {"https://db.example/s?credentials=a&credentials=b",
         "https://db.example/s?credentials=[redacted]&credentials=[redacted]"},
        {"https://db.example/s?&&credentials=x&", "https://db.example/s?&&credentials=[redacted]&"},
        {"https://db.example/s?credentials=", "https://db.example/s?credentials=[redacted]"},
        // Only the exact, case-sensitive parameter name carries the blob.
        {"https://db.example/s?Credentials=x&xcredentials=y",
         "https://db.example/s?Credentials=x&xcredentials=y"},
        // Before the first "?" nothing is a query parameter.
        {"https://db.example/credentials=x", "https://db.example/credentials=x"},
        // The staged token opens the same session as the blob it replaced.
        {"https://db.example/s?handoff=t0k&mode=ro",
         "https://db.example/s?handoff=[redacted]&mode=ro"},
        {"https://db.example/s?mode=ro&handoff=a%2Fb&credentials=c",
         "https://db.example/s?mode=ro&handoff=[redacted]&credentials=[redacted]"},
        {"https://db.example/s?Handoff=x&xhandoff=y&handoff",
         "https://db.example/s?Handoff=x&xhandoff=y&handoff"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        for (const std::string key : {"url", "URL", "u-r_l"}) {
            EXPECT_EQ(redact_setting_text(key, url), shown) << key << " = " << url;
            // On a string, redact_setting_value gives the same text as redact_setting_text,
            // wrapped as a JSON string.
            EXPECT_EQ(redact_setting_value(key, url), json(shown)) << key << " = " << url;
        }
        EXPECT_EQ(redact_setting_text("callback_url", url), url) << "only the url setting itself";
    }
}

// Under a sensitive key the value's type does not matter: objects, arrays, numbers, null and
// booleans all become the string "[redacted]".
TEST(RedactionJson, SensitiveKeyHidesAnyValueWhole) {
    const json values[] = {
        json("hunter2"), json::object({{"a", 1}}), json::array({1, 2}), json(42), json(nullptr),
        json(true),
    };
    for (const auto& value : values) {
        EXPECT_EQ(redact_setting_value("private_key", value), json("[redacted]")) << value.dump();
        EXPECT_EQ(redact_setting_value("session_token", value), json("[redacted]")) << value.dump();
    }
}

// Only a string certificate value becomes a length, and the number 7 is kept. An object under a
// certificate key is walked, so its nested password is still redacted.
TEST(RedactionJson, CertificateKeyReplacesOnlyStrings) {
    EXPECT_EQ(redact_setting_value("tls_ca_pem", json("123456789012")), json("[pem: 12 bytes]"));
    EXPECT_EQ(redact_setting_value("tls_ca_pem", json(7)), json(7));
    EXPECT_EQ(redact_setting_value("tlscacert", json::object({{"password", "x"}, {"n", 1}})),
              json::object({{"password", "[redacted]"}, {"n", 1}}))
        << "a non-string certificate value is walked like any other";
}

// redact_json_value walks objects and arrays, arrays nested in arrays included, and judges each
// object key where it stands. A sensitive key holding an object replaces the whole object, as with
// PrivateKey.
TEST(RedactionJson, KeysAreCheckedAtEveryDepth) {
    const json settings = json::parse(R"({
        "guacd": {"host": "127.0.0.1", "port": 4822},
        "guacd_params": {
            "hostname": "db", "password": "p", "url": "https://v/?credentials=c&x=1",
            "nested": {"inner": {"PrivateKey": {"k": 1}, "TLS-CA-CERT": "abc"}}
        },
        "servers": [{"user": "u", "passphrase": "s"}, ["plain", {"token": "t"}], 3, null],
        "connect_as_settings": {"ostrel_private_key": "-----BEGIN-----", "allow_supply_user": true}
    })");
    const json expected = json::parse(R"({
        "guacd": {"host": "127.0.0.1", "port": 4822},
        "guacd_params": {
            "hostname": "db", "password": "[redacted]", "url": "https://v/?credentials=[redacted]&x=1",
            "nested": {"inner": {"PrivateKey": "[redacted]", "TLS-CA-CERT": "[pem: 3 bytes]"}}
        },
        "servers": [{"user": "u", "passphrase": "[redacted]"}, ["plain", {"token": "[redacted]"}], 3, null],
        "connect_as_settings": {"ostrel_private_key": "[redacted]", "allow_supply_user": true}
    })");
    EXPECT_EQ(redact_json_value(settings), expected);
    EXPECT_EQ(redact_json_value(settings["servers"]), expected["servers"]);
    // A top-level scalar has no key, so even the string "password" is only a value and stays
    // unchanged.
    const json scalars[] = {json(nullptr), json(false), json(1.5), json(-3), json("password")};
    for (const auto& value : scalars) {
        EXPECT_EQ(redact_json_value(value), value) << value.dump();
    }
}

// Each map entry keeps its key. The number under DB-Password becomes a string, and the empty key
// passes through unchanged.
TEST(RedactionMaps, EveryEntryKeepsItsKeyAndGetsItsReplacement) {
    const std::map<std::string, json> settings = {
        {"conversationType", "postgresql"},
        {"DB-Password", 1234},
        {"tls_ca_cert", "12345"},
        {"guacd_params", json::object({{"secret", "s"}, {"port", "5432"}})},
        {"", ""},
    };
    const std::map<std::string, json> shown = {
        {"conversationType", "postgresql"},
        {"DB-Password", "[redacted]"},
        {"tls_ca_cert", "[pem: 5 bytes]"},
        {"guacd_params", json::object({{"secret", "[redacted]"}, {"port", "5432"}})},
        {"", ""},
    };
    EXPECT_EQ(redact_settings_map(settings), shown);

    // redact_param_map applies the same rules to a guacd ParamMap and returns a plain string map,
    // so "tls-ca-cert" with "1234" shows "[pem: 4 bytes]".
    const tessel_guacd::ParamMap params = {
        {"hostname", "db"},
        {"password", "p"},
        {"velmoradb_url_auth_key", "k"},
        {"url", "https://v/?x=1&credentials=c"},
        {"tls-ca-cert", "1234"},
        {"", ""},
    };
    const std::map<std::string, std::string> shown_params = {
        {"hostname", "db"},
        {"password", "[redacted]"},
        {"velmoradb_url_auth_key", "[redacted]"},
        {"url", "https://v/?x=1&credentials=[redacted]"},
        {"tls-ca-cert", "[pem: 4 bytes]"},
        {"", ""},
    };
    EXPECT_EQ(redact_param_map(params), shown_params);
}

// Stored keys are normalised once, so a lookup with any spelling works after normalize_setting_key
// is applied to it.
TEST(RedactionMaps, NormalisedParamKeysFindEverySpelling) {
    const tessel_guacd::ParamMap params = {
        {"Private-Key", "k"},
        {"enable_wallpaper", "true"},
        {"Hostname", "db"},
    };
    const auto normalized = normalize_param_keys(params);
    EXPECT_EQ(normalized,
              (std::map<std::string, std::string>{
                  {"privatekey", "k"}, {"enablewallpaper", "true"}, {"hostname", "db"}}));
    for (const std::string asked : {"private-key", "private_key", "PrivateKey"}) {
        EXPECT_TRUE(normalized.contains(normalize_setting_key(asked))) << asked;
    }
    // Two spellings of one key collapse into a single entry; which value survives is not checked.
    const auto merged = normalize_param_keys({{"private-key", "a"}, {"private_key", "b"}});
    EXPECT_EQ(merged.size(), 1u) << "keys that normalise alike leave one entry";
}
