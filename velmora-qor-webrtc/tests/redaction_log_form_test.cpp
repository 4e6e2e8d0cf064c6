// The settings map as tube log lines show it: secrets never reach the text, whatever their depth.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"

using namespace velmora_qor_webrtc::channel;
using nlohmann::json;

namespace {

// The sample covers each form of the log copy: a plain value, sensitive names in mixed case and
// separators, a certificate shown by its length, a number, a nested object holding a secret, and a
// URL with a credentials parameter.
std::map<std::string, json> sample_settings() {
    return {
        {"conversationType", "tunnel"},
        {"password", "hunter2"},
        {"ssh-Private_Key", "-----BEGIN KEY-----"},
        {"callback_token", "cb-secret"},
        {"tls_ca_cert", "0123456789"},
        {"port", 22},
        {"guacd_params", {{"hostname", "db"}, {"passphrase", "pp"}, {"recordingenabled", true}}},
        {"url", "https://h/p?x=1&credentials=abc&y=2"},
    };
}

}  // namespace

// Every key is kept and only its value changes. For example, the 10-character tls_ca_cert value
// "0123456789" is shown as "[pem: 10 bytes]".
TEST(SettingsLogForm, RedactedCopyKeepsEveryKeyAndHidesEverySecret) {
    const auto settings = sample_settings();
    const auto redacted = redact_settings_for_log(settings);
    // Equal sizes prove that no key was dropped or added.
    ASSERT_EQ(redacted.size(), settings.size());
    const struct {
        const char* key;
        json expected;
    } rows[] = {
        {"conversationType", "tunnel"},
        {"password", "[redacted]"},
        {"ssh-Private_Key", "[redacted]"},
        {"callback_token", "[redacted]"},
        {"tls_ca_cert", "[pem: 10 bytes]"},
        {"port", 22},
        {"guacd_params",
         {{"hostname", "db"}, {"passphrase", "[redacted]"}, {"recordingenabled", true}}},
        {"url", "https://h/p?x=1&credentials=[redacted]&y=2"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(redacted.at(row.key), row.expected) << row.key;
    }
    // The original is left as it was.
    EXPECT_EQ(settings.at("password"), "hunter2");
}

// Keys follow std::map byte order, so "callback_token" comes before "conversationType". Top-level
// entries are joined with ", ", while a nested object is dumped compactly without spaces.
TEST(SettingsLogForm, DebugTextListsKeysInOrderWithoutAnySecret) {
    const std::string text = settings_log_text(sample_settings());
    EXPECT_EQ(
        text,
        R"({"callback_token": "[redacted]", "conversationType": "tunnel", )"
        R"("guacd_params": {"hostname":"db","passphrase":"[redacted]","recordingenabled":true}, )"
        R"("password": "[redacted]", "port": 22, "ssh-Private_Key": "[redacted]", )"
        R"("tls_ca_cert": "[pem: 10 bytes]", "url": "https://h/p?x=1&credentials=[redacted]&y=2"})");
    // Each secret from the sample is checked for absence anywhere in the text, not only at its own
    // key.
    for (const char* secret :
         {"hunter2", "BEGIN KEY", "cb-secret", "0123456789", "abc", "\"pp\""}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // An empty map gives "{}".
    EXPECT_EQ(settings_log_text({}), "{}");
}
