#include <gtest/gtest.h>

#include "fake_guacd.hpp"
#include "tessel-guacd/src/redaction.hpp"

namespace tessel_guacd::testing {
namespace {

TEST(SensitiveArgNames, AreJudgedInNormalisedForm) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"password", true},
        {"gateway-password", true},
        {"DB-Password", true},
        {"sftp-passphrase", true},
        {"PASSPHRASE", true},
        {"private-key", true},
        {"PrivateKey", true},
        {"ssh_private_key", true},
        {"public_key", true},
        {"totp-secret", true},
        {"session_token", true},
        {"api-key", true},
        {"host-key", true},
        {"username", false},
        {"hostname", false},
        {"keyboard-layout", false},
        {"url", false},
        {"credentials", false},
        {"", false},
    };
    for (const auto& [name, sensitive] : cases) {
        EXPECT_EQ(is_sensitive_arg_name(name), sensitive) << name;
    }
}

TEST(GuacdHandshakeLog, ConnectLineHidesSensitiveValuesButShowsTheRest) {
    handshake_log().clear();
    const HandshakeRun run = run_against_fake_guacd(
        {{"select",
          {"4.args,13.VERSION_1_5_0,8.hostname,8.username,8.password,11.private-key,"
           "15.sftp-passphrase,8.security;"}},
         {"connect", {"5.ready,2.id;"}}},
        make_params({{"protocol", "rdp"},
                     {"hostname", "10.0.0.5"},
                     {"username", "alice"},
                     {"password", "hunter2-pw"},
                     {"private_key", "-----BEGIN PRIVATE KEY-----MIIE"},
                     {"SftpPassphrase", "phrase-value"},
                     {"security", "nla"}}));
    ASSERT_TRUE(run.result && run.result->has_value());

    EXPECT_EQ(handshake_log().containing(kLogTarget, "Guacd Handshake: params"),
              std::vector<std::string>{
                  "Guacd Handshake: params (channel_id: chan-1, conversation_id: conv-1, "
                  "instruction: OwnedInstruction { opcode: \"connect\", args: [\"VERSION_1_5_0\", "
                  "\"10.0.0.5\", \"alice\", \"[redacted]\", \"[redacted]\", \"[redacted]\", "
                  "\"nla\"] })"});
    for (const char* secret : {"hunter2-pw", "BEGIN PRIVATE KEY", "phrase-value"}) {
        EXPECT_TRUE(handshake_log().containing(kLogTarget, secret).empty()) << secret;
        // Only the log hides them: guacd still receives every value.
        EXPECT_NE(run.received.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace tessel_guacd::testing
