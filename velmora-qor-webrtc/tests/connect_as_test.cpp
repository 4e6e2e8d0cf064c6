// ConnectAs: the strict reading of the decrypted JSON, blocks sealed by python3-cryptography and
// opened here (and every way one can be spoilt), the channel key's loading, and what the user's
// details write into the Guacamole parameters.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/tests/support/credential_vectors.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using test_support::CredentialVectors;

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Opens a block as the OpenConnection handling cuts it: length, point, nonce, ciphertext.
tl::expected<ConnectAsPayload, std::string> open_block(const std::string& pem,
                                                       const std::string& block) {
    auto hex = load_ostrel_private_key_hex(pem);
    if (!hex) {
        return tl::unexpected("key: " + hex.error());
    }
    const auto bytes = span_of(block).subspan(4);
    return decrypt_connect_as_payload(*hex, bytes.first(65), bytes.subspan(65, 12),
                                      bytes.subspan(77));
}

TEST(ConnectAsPayload, ReadsStrictly) {
    struct Case {
        std::string_view text;
        // none: the payload is refused with an error containing `error`
        std::optional<ConnectAsPayload> read;
        const char* error = "";
    };
    const ConnectAsUser alice{.username = "alice", .private_key = "K", .connect_database = "db"};
    const Case cases[] = {
        {R"({"host":"h","port":22,"user":{"username":"alice","privatekey":"K","connectDatabase":"db"}})",
         ConnectAsPayload{"h", 22, alice}},
        {R"({"port":null,"user":null,"role":{"a":1,"a":2}} )"
         "\t\r\n",
         ConnectAsPayload{}},
        {R"(["h", 65535, null])", ConnectAsPayload{"h", 65535, std::nullopt}},
        {R"({"user":[null,"pw",null,null,null,null,null,null,null,null,"tok"]})",
         ConnectAsPayload{std::nullopt, std::nullopt,
                          ConnectAsUser{.password = "pw", .session_token = "tok"}}},
        {R"({"user":{"username":"","role":"admin"}})",
         ConnectAsPayload{std::nullopt, std::nullopt, ConnectAsUser{.username = ""}}},
        {R"({"port":"22"})", std::nullopt, "expected u16"},
        {R"({"port":-1})", std::nullopt, "expected u16"},
        {R"({"port":70000})", std::nullopt, "expected u16"},
        {R"({"port":22.5})", std::nullopt, "expected u16"},
        {R"({"host":"a","host":"b"})", std::nullopt, "duplicate field `host`"},
        {R"({"user":{"private_key":"a","privatekey":"b"}})", std::nullopt,
         "duplicate field `private_key`"},
        {R"({"user":{"connectDatabase":"a","connectdatabase":"b"}})", std::nullopt,
         "duplicate field `connect_database`"},
        {R"({"user":{"sessionToken":"a","session_token":"b"}})", std::nullopt,
         "duplicate field `session_token`"},
        {R"({"user":{"username":"a","username":"a"}})", std::nullopt, "duplicate field `username`"},
        {R"({"user":{"username":7}})", std::nullopt, "expected a string"},
        {R"({"user":"alice"})", std::nullopt, "struct ConnectAsUser"},
        {R"(["h", 22])", std::nullopt, "struct ConnectAsPayload"},
        {R"("text")", std::nullopt, "struct ConnectAsPayload"},
        {R"({"host":"h"} x)", std::nullopt, "parse"},
        {R"({"host":"h"}{})", std::nullopt, "parse"},
        {"", std::nullopt, "parse"},
        // The JSON reader stops at a NUL byte: what follows one must not slip through unread.
        {std::string_view("{\"host\":\"h\"}\0{\"port\":1}", 23), std::nullopt,
         "ConnectAs payload holds a NUL byte at offset 12"},
        {std::string_view("{}\0", 3), std::nullopt, "NUL byte at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_connect_as_payload(c.text);
        if (!c.read) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->host, c.read->host);
        EXPECT_EQ(read->port, c.read->port);
        ASSERT_EQ(read->user.has_value(), c.read->user.has_value());
        if (c.read->user) {
            const auto& got = *read->user;
            const auto& want = *c.read->user;
            EXPECT_EQ(got.username, want.username);
            EXPECT_EQ(got.password, want.password);
            EXPECT_EQ(got.private_key, want.private_key);
            EXPECT_EQ(got.connect_database, want.connect_database);
            EXPECT_EQ(got.session_token, want.session_token);
            EXPECT_EQ(got.passphrase, want.passphrase);
        }
    }
}

TEST(ConnectAsDecrypt, BlocksFromAnotherImplementationOpenAndEverySpoiltOneFails) {
    CredentialVectors maker;
    const std::string good = R"({"host":"10.1.2.3","port":3389,"user":{"username":"bob"}})";
    struct Case {
        const char* fault;
        std::string plaintext;
        const char* error_prefix;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"none", good, ""},
        {"other_key", good, "AES-GCM decryption error: "},
        {"nonce", good, "AES-GCM decryption error: "},
        {"tag", good, "AES-GCM decryption error: "},
        {"short", good, "AES-GCM decryption error: "},
        {"point", good,
         "Failed to parse client public key using from_sec1_bytes. Input len: 65. Error: "},
        {"compressed_prefix", good,
         "Failed to parse client public key using from_sec1_bytes. Input len: 65. Error: "},
        {"none", "not json", "Failed to deserialize decrypted JSON payload: "},
        {"none", R"({"port":"22"})", "Failed to deserialize decrypted JSON payload: "},
        {"none", R"({"user":{"privatekey":"a","private_key":"b"}})",
         "Failed to deserialize decrypted JSON payload: duplicate field `private_key`"},
    };
    std::vector<CredentialVectors::Block> wanted;
    for (const auto& c : cases) {
        wanted.push_back({c.plaintext, c.fault});
    }
    const auto made = maker.connect_as(std::string(kConnectAsHkdfInfo), wanted);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].fault) + " / " + cases[i].plaintext);
        auto opened = open_block(made.pem, made.blocks[i]);
        if (std::string(cases[i].error_prefix).empty()) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(opened->host, "10.1.2.3");
            EXPECT_EQ(opened->port, 3389);
            ASSERT_TRUE(opened->user);
            EXPECT_EQ(opened->user->username, "bob");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_TRUE(opened.error().starts_with(cases[i].error_prefix)) << opened.error();
        }
    }
    // A peer that derives its key under another label cannot reach this one.
    const auto other_label =
        maker.connect_as("another label of forty-five characters length", {{good, "none"}});
    auto refused = open_block(other_label.pem, other_label.blocks[0]);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("AES-GCM decryption error: ")) << refused.error();
}

TEST(ConnectAsDecrypt, PrivateKeyTextMustBeA32ByteScalarBelowTheOrder) {
    const std::string point(65, '\x04');
    const std::string nonce(12, '\0');
    const std::string ciphertext(32, '\0');
    const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const std::pair<std::string, const char*> cases[] = {
        {"abc", "Failed to decode ostrel private key hex: "},
        {std::string(62, '1') + "zz", "Failed to decode ostrel private key hex: "},
        {std::string(62, '1'), "Failed to create P256SecretKey from bytes: "},
        {std::string(64, '0'), "Failed to create P256SecretKey from bytes: "},
        {order, "Failed to create P256SecretKey from bytes: "},
        {std::string(64, 'f'), "Failed to create P256SecretKey from bytes: "},
        // A valid scalar meets the malformed point next.
        {std::string(63, '0') + "1",
         "Failed to parse client public key using from_sec1_bytes. Input len: 65. Error: "},
    };
    for (const auto& [hex, prefix] : cases) {
        SCOPED_TRACE(hex);
        auto opened =
            decrypt_connect_as_payload(hex, span_of(point), span_of(nonce), span_of(ciphertext));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().starts_with(prefix)) << opened.error();
    }
}

TEST(ConnectAsKey, OnlyAnUnencryptedPkcs8P256KeyLoads) {
    CredentialVectors maker;
    const auto made = maker.connect_as(std::string(kConnectAsHkdfInfo), {});
    auto hex = load_ostrel_private_key_hex(made.pem);
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const char* kind : {"p384", "traditional", "encrypted"}) {
        SCOPED_TRACE(kind);
        const auto pem = maker.call({{"cmd", "pem"}, {"kind", kind}})["pem"].get<std::string>();
        auto refused = load_ostrel_private_key_hex(pem);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().empty());
    }
    for (const char* text :
         {"", "key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(load_ostrel_private_key_hex(text));
    }
}

TEST(ConnectAsUserParams, WrittenUnderGuacdNames) {
    using Params = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        ConnectAsUser user;
        Params before;
        Params after;
    };
    const Case cases[] = {
        {"every plain field",
         {.username = "u",
          .password = "p",
          .private_key = "k",
          .public_key = "pub",
          .domain = "d",
          .connect_database = "db",
          .distinguished_name = "cn=x"},
         {{"hostname", "h"}, {"username", "old"}},
         {{"hostname", "h"},
          {"username", "u"},
          {"password", "p"},
          {"privatekey", "k"},
          {"public-key", "pub"},
          {"domain", "d"},
          {"connectdatabase", "db"},
          {"distinguishedname", "cn=x"}}},
        {"passphrase wins over the key's passphrase",
         {.private_key_passphrase = "kp", .passphrase = "pp"},
         {},
         {{"passphrase", "pp"}}},
        {"the key's passphrase alone",
         {.private_key_passphrase = "kp"},
         {},
         {{"passphrase", "kp"}}},
        {"an empty username is written", {.username = ""}, {}, {{"username", ""}}},
        {"session token is no parameter", {.session_token = "t"}, {}, {}},
        {"totp with all four keys, verbatim",
         {.totp = "otpauth://totp/x?secret=AB%3D&digits=06&period=30&algorithm=SHA1&digits=6"},
         {},
         {{"totpalgorithm", "SHA1"},
          {"totpdigits", "6"},
          {"totpperiod", "30"},
          {"totpsecret", "AB%3D"}}},
        {"totp without algorithm writes nothing",
         {.totp = "otpauth://totp/x?secret=AB&digits=6&period=30"},
         {},
         {}},
        {"totp without a query writes nothing", {.totp = "otpauth://totp/x"}, {}, {}},
        {"a url without credentials is written back unchanged",
         {.username = "u"},
         {{"url", "https://v/s?mode=ro"}},
         {{"url", "https://v/s?mode=ro"}, {"username", "u"}}},
        {"the url's plain credentials take the user",
         {.username = "u", .connect_database = "db"},
         {{"url", "https://v/s?a=1&credentials=e30%3D"}},
         // {"database":"db","username":"u"}
         {{"url", "https://v/s?credentials=eyJkYXRhYmFzZSI6ImRiIiwidXNlcm5hbWUiOiJ1In0%3D&a=1"},
          {"username", "u"},
          {"connectdatabase", "db"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Params params = c.before;
        apply_connect_as_user(c.user, params);
        EXPECT_EQ(params, c.after);
    }
}

TEST(ConnectAsUserParams, OtpauthQueryPieces) {
    const std::pair<const char*, std::optional<OtpauthParams>> cases[] = {
        {"x?algorithm=SHA256&digits=8&period=60&secret=S", OtpauthParams{"SHA256", "8", "60", "S"}},
        {"?secret=a=b&algorithm=&digits=6&period=30&bare&Secret=no",
         OtpauthParams{"", "6", "30", "a=b"}},
        {"x?algorithm=A&digits=6&period=30", std::nullopt},
        {"no query", std::nullopt},
    };
    for (const auto& [uri, want] : cases) {
        SCOPED_TRACE(uri);
        auto got = parse_otpauth_uri(uri);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(got->algorithm, want->algorithm);
            EXPECT_EQ(got->digits, want->digits);
            EXPECT_EQ(got->period, want->period);
            EXPECT_EQ(got->secret, want->secret);
        }
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
