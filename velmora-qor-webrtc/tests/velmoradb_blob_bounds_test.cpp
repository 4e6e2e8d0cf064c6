// Credentials blobs the JSON reader must not take as they stand (both found by fuzzing): one
// nested deeper than any session needs, whose writing back recursed once per level and
// overflowed the stack, and one with a NUL byte, where the reader stopped and let the rest
// through unread. The rewrite leaves such a URL as it came, like any other blob it cannot use;
// a blob of ordinary depth still takes the edit.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

const std::string kNestingKey(32, '\x33');

// `levels` arrays inside one member of an object, or bare when `in_object` is false.
std::string deep_blob(size_t levels, bool in_object) {
    std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    return in_object ? R"({"a":)" + arrays + "}" : arrays;
}

std::string plain_blob_url(const std::string& json_text) {
    std::string value;
    for (char c : platform::text::base64_encode(json_text)) {
        value += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    return "https://v/s?credentials=" + value + "&x=1";
}

std::string sealed_blob_url(const std::string& json_text) {
    const std::string nonce(kGcmNonceSize, '\x07');
    auto sealed = aes256_gcm_seal(byte_span(kNestingKey), byte_span(nonce), byte_span(json_text));
    EXPECT_TRUE(sealed);
    return "https://v/s?credentials=" + encode_url_safe_unpadded(nonce + sealed.value_or(""));
}

TEST(VelmoraDbUrl, BlobsTooDeepOrWithANulByteAreLeftAloneWithoutACrash) {
    const CredentialsEdit user{.username = "u"};
    const CredentialsEdit token_only{.session_token = "t", .key = kNestingKey};
    const struct {
        const char* name;
        std::string url;
        CredentialsEdit edit;
        bool rewritten;
    } cases[] = {
        {"plain, 200000 levels inside an object", plain_blob_url(deep_blob(200000, true)), user,
         false},
        {"plain, 64 levels inside an object", plain_blob_url(deep_blob(64, true)), user, false},
        {"plain, 63 levels inside an object", plain_blob_url(deep_blob(63, true)), user, true},
        {"sealed, 200000 bare levels, a token-only edit", sealed_blob_url(deep_blob(200000, false)),
         token_only, false},
        {"sealed, 65 bare levels", sealed_blob_url(deep_blob(65, false)), token_only, false},
        {"sealed, 64 bare levels", sealed_blob_url(deep_blob(64, false)), token_only, true},
        {"plain, a NUL byte and more after the object",
         plain_blob_url(std::string(R"({"a":1})") + '\0' + "{}"), user, false},
        {"sealed, a NUL byte after the object", sealed_blob_url(std::string(R"({"a":1})") + '\0'),
         token_only, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = rewrite_velmoradb_credentials_url(c.url, c.edit);
        EXPECT_EQ(got != c.url, c.rewritten);
        if (c.rewritten) {
            EXPECT_TRUE(got.starts_with("https://v/s?credentials=")) << got.substr(0, 80);
        }
    }
    EXPECT_FALSE(decrypt_credentials_blob(
        split_credentials_url(sealed_blob_url(deep_blob(200000, false)))->credentials,
        kNestingKey));
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
