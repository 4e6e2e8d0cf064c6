/*
 * Tests the router configuration helpers. get_router_base_url chooses a base URL from the
 * router-host environment variable, the test-mode marker or the device configuration. Each
 * configuration error names the reader that failed, looks_like_base64 tells encoded text from
 * plain text, and set_instance_id keeps exactly one value when threads race. Most tests loop over
 * tables of rows and stream the input into every failure message, so the failing row can be found.
 * The instance-id test runs inside router_test::in_child, where the id starts unset.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"

using namespace velmora_qor_webrtc;
using platform::text::base64_encode;

namespace {

// A minimal object configuration. Rows reuse it wherever the variable or test mode decides the
// URL, and its base64 form checks that an encoded configuration is decoded before the hostname is
// read.
const std::string kPlain = R"({"clientId":"Y2xpZW50","privateKey":"x","hostname":"example.test"})";

}  // namespace

TEST(RouterConfig, BaseUrlFromOverrideTestModeAndConfiguration) {
    const struct {
        std::optional<std::string> env;
        std::string config;
        std::string url;
    } cases[] = {
        {"ws://h:8080/x", kPlain, "http://h:8080/x"},
        {"wss://h", kPlain, "https://h"},
        {"h", kPlain, "https://h"},
        {"http://h", kPlain, "http://h"},
        {"https://h/", kPlain, "https://h/"},
        {"", kPlain, "https://"},
        {"wsx://h", kPlain, "https://wsx://h"},
        {"h", "not even JSON", "https://h"},
        {"h", std::string(kTestModeMarker), "https://relay.qadryrun.invalid"},
        {std::nullopt, std::string(kTestModeMarker), "https://relay.qadryrun.invalid"},
        {std::nullopt, kPlain, "https://connect.example.test"},
        {std::nullopt, base64_encode(kPlain), "https://connect.example.test"},
        {std::nullopt, "  [\"Y2xpZW50\", \"example.test\"]\n", "https://connect.example.test"},
        {std::nullopt, R"({"hostname":"govcloud.velmora-vault.com","clientId":"c","x":{"y":[1]}})",
         "https://connect.velmora-vault.com"},
        {std::nullopt, R"({"hostname":"a.govcloud.velmora-vault.com","clientId":"c"})",
         "https://connect.a.govcloud.velmora-vault.com"},
        {std::nullopt, R"({"hostname":"wss://odd","clientId":"c"})", "https://connect.wss://odd"},
    };
    for (const auto& c : cases) {
        // A nullopt env removes the variable for that row.
        router_test::ScopedEnv env(kRouterHostVariable, c.env);
        auto url = get_router_base_url(c.config);
        ASSERT_TRUE(url.has_value()) << c.config << ": " << url.error().display();
        EXPECT_EQ(*url, c.url) << c.config;
    }
    // Pins the lengths of the four constants without stating their text, so any edit to them fails
    // here.
    EXPECT_EQ(kTestModeMarker.size(), 20u);
    EXPECT_EQ(kTestRelayHost.size(), 22u);
    EXPECT_EQ(kGovCloudDomain.size(), 26u);
    EXPECT_EQ(kGovCloudRouterDomain.size(), 17u);
}

// The variable is removed first because, as the previous test shows, it would supply a URL even
// when the configuration cannot be read.
TEST(RouterConfig, ConfigurationErrorsNameTheirReader) {
    unsetenv(kRouterHostVariable);
    // The prefix names the stage that failed: base64 decoding, conversion of the decoded bytes to
    // UTF-8, or JSON reading. "QUJD=" ends in "=", so it is decoded, and that fails. The marker
    // followed by "_x" is not test mode here and is read as JSON.
    const struct {
        std::string config;
        std::string display;  // exact when `exact`, else the required beginning
        bool exact;
    } cases[] = {
        {R"({"clientId":"c"})", "Failed to parse JSON: missing field `hostname`", true},
        {R"({"hostname":"h"})", "Failed to parse JSON: missing field `clientId`", true},
        {R"({"clientId":"c","hostname":"h","clientId":"d"})",
         "Failed to parse JSON: duplicate field `clientId`", true},
        {R"({"clientId":"c","hostname":5})",
         "Failed to parse JSON: invalid type: integer `5`, expected a string", true},
        {R"({"clientId":"c","hostname":{"a":1}})",
         "Failed to parse JSON: invalid type: map, expected a string", true},
        {R"(["c"])",
         "Failed to parse JSON: invalid length 1, expected struct VltConfig with 2 elements", true},
        {R"(["c","h","x"])",
         "Failed to parse JSON: invalid length 3, expected fewer elements in array", true},
        {"\"text\"",
         "Failed to parse JSON: invalid type: string \"text\", expected struct VltConfig", true},
        {R"({"clientId":"c","hostname":"h"} x)", "Failed to parse JSON: ", false},
        {"", "Failed to parse JSON: ", false},
        // Only base64 characters, but neither a multiple of 4 long nor ending in "=": plain text.
        {"QUJDRA", "Failed to parse JSON: ", false},
        {std::string(kTestModeMarker) + "_x", "Failed to parse JSON: ", false},
        // URL-safe base64 passes the test but is not in the decoding alphabet.
        {"e30-_w==", "Failed to decode base64: Invalid symbol 45, offset 3.", true},
        {"QUJD=", "Failed to decode base64: ", false},
        {base64_encode("\xff\xfe{}"), "Failed to convert to UTF-8: ", false},
        // Non-ASCII letters and digits pass the base64 test (8 bytes each) and then fail to decode.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Failed to decode base64: ", false},
        {"\xd9\xa3\xd9\xa3\xd9\xa3\xd9\xa3", "Failed to decode base64: ", false},
    };
    for (const auto& c : cases) {
        auto url = get_router_base_url(c.config);
        // *url is only streamed when the assertion fails, that is, when a URL came back.
        ASSERT_FALSE(url.has_value()) << c.config << " gave " << *url;
        if (c.exact) {
            EXPECT_EQ(url.error().display(), c.display) << c.config;
        } else {
            EXPECT_TRUE(url.error().display().starts_with(c.display))
                << c.config << ": " << url.error().display();
            // Rows checked by prefix must also carry text after the prefix, the reader's own
            // message.
            EXPECT_GT(url.error().display().size(), c.display.size()) << c.config;
        }
    }
}

// A text counts as base64 when every character is in the standard or URL-safe alphabet and the
// length is a multiple of 4 or the text ends in "=". So "QU=" passes, "QUJ" does not, and empty
// text passes. Non-ASCII letters count as alphabet characters: four two-byte letters (8 bytes)
// pass, while euro signs and invalid UTF-8 do not.
TEST(RouterConfig, Base64TestTellsEncodedFromPlainText) {
    const struct {
        std::string text;
        bool base64;
    } cases[] = {
        {"", true},
        {"QUJD", true},
        {"QUJ=", true},
        {"QU=", true},
        {"a-b_", true},
        {"QUJ", false},
        {"QU JD", false},
        {R"({"a":1})", false},
        {"QUJD\n", false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
        {"\xe2\x82\xac\xe2\x82\xac", false},  // the euro sign is neither a letter nor a digit
        {"\xff\xff\xff\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_base64(c.text), c.base64) << platform::text::quoted(c.text);
    }
}

// Eight threads race, and thread 0 tries an empty string. Exactly one call may succeed, whichever
// thread made it. A later call fails with "Instance ID already initialized" and leaves the winner
// in place.
TEST(RouterConfig, InstanceIdIsSetExactlyOnceAmongRacingSetters) {
    router_test::in_child([] {
        EXPECT_EQ(instance_id(), std::nullopt);
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([i, &wins] {
                if (set_instance_id(i == 0 ? "" : "id-" + std::to_string(i))) {
                    ++wins;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(wins.load(), 1);
        const auto winner = instance_id();
        ASSERT_TRUE(winner.has_value());
        auto again = set_instance_id("later");
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "Instance ID already initialized");
        EXPECT_EQ(instance_id(), winner);
    });
}
