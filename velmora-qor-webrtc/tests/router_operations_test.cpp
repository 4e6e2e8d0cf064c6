/*
 * Tests post_connection_state and get_relay_access_creds against StandInRouter, whose server
 * records every request it receives with its method, body, query, headers and a verdict. The tests
 * pin the JSON body built for each connection state. They also pin the early returns that send
 * nothing: test-mode configurations, an empty configuration, a bad token type and the skip
 * variable. Finally they cover how a router failure comes back and is counted by the client's
 * breaker, and how an optional lifetime becomes the credentials query. The post helper fills in
 * the arguments these tests do not vary.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"

using namespace velmora_qor_webrtc;
using namespace router_test;

namespace {

// Arguments of one connection-state post. Only token is required; each optional left empty is left
// out of the body, and aggregate initialisation such as {"cb-1"} sets just the token.
struct StateArgs {
    Json token;
    std::optional<bool> terminated{};
    std::optional<uint64_t> recording{};
    std::optional<uint32_t> reason{};
    std::optional<std::string> risk{};
    std::optional<std::string> summary{};
};

// Passes the client version "2.2.8" and unpacks StateArgs; run turns the returned operation into
// its tl::expected result.
tl::expected<void, RouterError> post(RouterClient& router, const std::string& config,
                                     const std::string& state, const StateArgs& a) {
    return run(post_connection_state(config, state, a.token, a.terminated, "2.2.8", a.recording,
                                     a.reason, a.risk, a.summary, router));
}

}  // namespace

TEST(RouterOperations, ConnectionStateBodyListsPresentMembersInKeyOrder) {
    auto& stand_in = StandInRouter::get();
    const Device device = stand_in.new_device();
    RouterClient router;
    // Members come out in alphabetical key order, and absent optionals are omitted. For
    // open_connections an array token becomes "tokens" holding only its strings:
    // ["a","b",3,null,"c"] gives ["a","b","c"], and [1] gives []. The state is copied to "type" as
    // given, even text that names no known state, and string values are JSON-escaped.
    const struct {
        std::string state;
        StateArgs args;
        std::string body;
    } cases[] = {
        {"connection_open", {"cb-1"}, R"({"token":"cb-1","type":"connection_open"})"},
        {"open_connections",
         {Json::array({"a", "b", 3, nullptr, "c"})},
         R"({"tokens":["a","b","c"],"type":"open_connections"})"},
        {"open_connections", {Json::array({1})}, R"({"tokens":[],"type":"open_connections"})"},
        {"connection_close",
         {"t", false, 12, 3, "low", "said \"hi\"\n"},
         R"({"aiOverallRiskLevel":"low","aiOverallSummary":"said \"hi\"\n",)"
         R"("closeConnectionReason":3,"recordingDuration":12,"terminated":false,"token":"t",)"
         R"("type":"connection_close"})"},
        {"any text", {"t", true}, R"({"terminated":true,"token":"t","type":"any text"})"},
    };
    for (const auto& c : cases) {
        // Reset for each row, so requests_to sees only this row's single POST.
        stand_in.server().reset();
        auto r = post(router, device.config(), c.state, c.args);
        ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().display();
        auto sent = stand_in.requests_to(kStatePath);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], "POST");
        EXPECT_EQ(sent[0]["verdict"], "ok");
        EXPECT_EQ(sent[0]["body"], c.body);
        // The client version argument travels as the ClientVersion header.
        EXPECT_EQ(header(sent[0], "ClientVersion"), "2.2.8");
    }
}

TEST(RouterOperations, ConnectionStateTestModesAndRefusalsSendNothing) {
    in_child([] {
        auto& logs = LogCapture::get();
        auto& stand_in = StandInRouter::get();
        const std::string device = stand_in.new_device().config();
        const std::string marker(kTestModeMarker);
        stand_in.server().reset();
        RouterClient router;
        // An empty configuration is refused with one log line naming the state, whether or not the
        // skip variable is set. A configuration starting with the whole marker, with or without
        // text after it, is skipped with a TEST MODE line before the token is looked at, as the
        // token 42 row shows. The first 19 characters alone fail as JSON. With a device
        // configuration, a token that is neither a string nor an array is refused even when the
        // skip variable is set. Otherwise any value of that variable, "" included, skips the post
        // with an ENV VAR line.
        const struct {
            std::string config;
            std::optional<std::string> skip;
            Json token;
            std::string error;  // "" for success; the beginning of the error text otherwise
            std::string line;   // the one line logged at this target, "" for none
        } cases[] = {
            {"", std::nullopt, "t",
             "VRouter Error: VLT config is empty and not in test mode. Cannot post connection "
             "state.",
             "post_connection_state called with empty vlt_config in non-test mode. This is not "
             "allowed. (connection_state: connection_open)"},
            {"", "1", "t", "VRouter Error: VLT config is empty", "post_connection_state called"},
            {marker, std::nullopt, 42, "",
             "TEST MODE: Skipping post_connection_state (connection_state: connection_open, "
             "vlt_config_prefix: QA)"},
            {marker + "_dev", std::nullopt, "t", "", "TEST MODE: Skipping"},
            {marker + "xyz", std::nullopt, "t", "", "TEST MODE: Skipping"},
            {marker.substr(0, 19), std::nullopt, "t", "Failed to parse JSON: ", ""},
            {device, "1", 42, "VRouter Error: Invalid token type: 42", ""},
            {device, "", nullptr, "VRouter Error: Invalid token type: null", ""},
            {device, "1", Json{{"a", 1}}, R"(VRouter Error: Invalid token type: {"a":1})", ""},
            {device, "", "t", "",
             "ENV VAR TEST_MODE: Skipping post_connection_state due to "
             "TEST_MODE_SKIP_POST_CONNECTION_STATE env var (connection_state: connection_open)"},
            {device, "1", Json::array({"t"}), "", "ENV VAR TEST_MODE: Skipping"},
        };
        for (const auto& c : cases) {
            ScopedEnv skip(kSkipConnectionStateVariable, c.skip);
            // Emptying the capture first means take_messages below sees only this row's lines.
            logs.take();
            auto r = post(router, c.config, "connection_open", {c.token});
            // Labels the row by the start of its configuration and the token's JSON.
            const std::string label = c.config.substr(0, 24) + " / " + c.token.dump();
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << label << ": " << r.error().display();
            } else {
                ASSERT_FALSE(r.has_value()) << label;
                EXPECT_TRUE(r.error().display().starts_with(c.error))
                    << label << ": " << r.error().display();
            }
            const auto lines = logs.take_messages(kRouterTarget);
            if (c.line.empty()) {
                // lines.front() is only streamed when the expectation fails, that is, when lines
                // is not empty.
                EXPECT_TRUE(lines.empty()) << label << ": " << lines.front();
            } else {
                ASSERT_EQ(lines.size(), 1u) << label;
                EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
            }
        }
        // No row reached the server, and none counted as a breaker failure.
        EXPECT_TRUE(stand_in.server().requests().empty());
        EXPECT_EQ(router.breaker().consecutive_failures(), 0u);
    });
}

// One scripted 500 comes back both as the displayed error and as the router error's debug form,
// and adds one consecutive failure.
TEST(RouterOperations, RouterFailureOfAConnectionStatePostIsReturnedAndCounted) {
    auto& stand_in = StandInRouter::get();
    RouterClient router;
    stand_in.server().reset();
    stand_in.server().script(kStatePath, json::array({{{"status", 500}}}));
    auto r = post(router, stand_in.new_device().config(), "connection_close", {"t"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "VRouter Error: Request failed with status: 500");
    ASSERT_TRUE(r.error().vrouter().has_value());
    EXPECT_EQ(r.error().vrouter()->debug(), "VRouterError(\"Request failed with status: 500\")");
    EXPECT_EQ(router.breaker().consecutive_failures(), 1u);
}

TEST(RouterOperations, RelayCredentialsWithAndWithoutLifetime) {
    auto& stand_in = StandInRouter::get();
    const std::string device = stand_in.new_device().config();
    const std::string marker(kTestModeMarker);
    RouterClient router;
    // The exact marker answers fixed test credentials without a request, even when a lifetime is
    // given; the marker followed by "_x" fails without sending. A device configuration sends a GET
    // whose query is "expire-sec=3600" for a lifetime of 3600 and is empty without one. The ttl in
    // the answer follows: 3600, or 86400 when no lifetime was asked.
    const struct {
        std::string config;
        std::optional<uint64_t> expire;
        std::optional<Json> answer;
        std::optional<std::string> query;  // what the router saw; none: no request at all
    } cases[] = {
        {marker, 3600,
         Json{{"username", "test_username"}, {"password", "dummy_credval"}, {"ttl", 86400}},
         std::nullopt},
        {marker + "_x", 3600, std::nullopt, std::nullopt},
        {device, 3600,
         Json{{"username", "relay-user"}, {"password", "relay-secret"}, {"ttl", 3600}},
         "expire-sec=3600"},
        {device, std::nullopt,
         Json{{"username", "relay-user"}, {"password", "relay-secret"}, {"ttl", 86400}}, ""},
    };
    for (const auto& c : cases) {
        stand_in.server().reset();
        auto r = run(get_relay_access_creds(c.config, c.expire, "2.2.8", router));
        if (c.answer) {
            ASSERT_TRUE(r.has_value()) << c.config << ": " << r.error().display();
            EXPECT_EQ(*r, *c.answer);
        } else {
            EXPECT_FALSE(r.has_value()) << c.config;
        }
        auto sent = stand_in.requests_to(kCredsPath);
        // One request when a query is expected, none otherwise.
        ASSERT_EQ(sent.size(), c.query ? 1u : 0u) << c.config;
        if (c.query) {
            EXPECT_EQ(sent[0]["method"], "GET");
            EXPECT_EQ(sent[0]["raw_query"], *c.query);
            EXPECT_EQ(sent[0]["verdict"], "ok");
        }
    }
}
