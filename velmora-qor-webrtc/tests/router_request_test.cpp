/*
 * Tests RouterClient::request, the signed request that the router operations go through, against
 * StandInRouter's recording server and a ManualClock the tests move by hand. A request gets a
 * challenge with a GET to kChallengePath, unless a fresh one for the same device is cached, and
 * signs it. It then sends the main request with Challenge, Signature, Authorization and
 * ClientVersion headers, plus InstanceId and Content-Type when they apply. The tests pin header
 * order, per-device challenge reuse, which failures the circuit breaker counts and what it logs,
 * how answer bodies are read and bounded, and errors raised before anything is sent.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/router_helpers.hpp"
#include "velmora-qor-webrtc/src/router_helpers/answer.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"

using namespace velmora_qor_webrtc;
using namespace router_test;
using platform::async::ManualClock;

namespace {

// `depth` arrays inside one another around a number.
std::string nested_arrays(int depth) {
    // For example, depth 2 gives "[[1]]" and depth 0 gives just "1".
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// Builds a RouterClient whose settings come from callbacks returning fixed values: the given
// instance id (none by default), an HTTP timeout of 5 s unless given, a 60 s breaker cooldown and
// a breaker threshold of 100. Tests that keep the default threshold never open the breaker.
struct RouterHarness {
    // Declared before router because members are initialised in declaration order and router's
    // initialiser reads clock; in the other order it would read clock before clock is built.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RouterClient router;

    explicit RouterHarness(std::optional<std::string> id = std::nullopt, uint64_t threshold = 100,
                           Duration timeout = Duration::from_secs(5))
        : router(RouterClientOptions{.clock = clock,
                                     .instance_id = [id] { return id; },
                                     .http_timeout = [timeout] { return timeout; },
                                     .breaker_cooldown = [] { return Duration::from_secs(60); },
                                     .breaker_threshold = [threshold] { return threshold; }}) {}

    // Sends one request to the connect_state path. Method, body and client version default to
    // POST, {"k":1} and "1.2.3".
    tl::expected<Json, RouterError> call(const std::string& config,
                                         const std::string& method = "POST",
                                         std::optional<Json> body = Json{{"k", 1}},
                                         const std::string& client_version = "1.2.3") {
        return run(router.request(config, method, "api/device/connect_state", std::move(body),
                                  std::nullopt, client_version));
    }
    uint64_t failures() const { return router.breaker().consecutive_failures(); }
};

StandInRouter& stand_in() {
    return StandInRouter::get();
}

// Keeps only the six headers the client itself sets, in the order the request recorded them, so
// other headers do not change the comparison.
std::vector<std::string> names_of(const json& request) {
    std::vector<std::string> out;
    for (auto& [k, v] : headers_of(request)) {
        if (k == "Challenge" || k == "Signature" || k == "Authorization" || k == "ClientVersion" ||
            k == "InstanceId" || k == "Content-Type") {
            out.push_back(k);
        }
    }
    return out;
}

}  // namespace

TEST(RouterRequest, SignedHeadersInOrderWithInstanceIdOnlyWhenSet) {
    // Headers come in the order Challenge, Signature, Authorization, ClientVersion. InstanceId
    // follows whenever the callback returns a value, even an empty one (the PUT row), and
    // Content-Type only when there is a body.
    const struct {
        std::string method;
        std::optional<Json> body;
        std::optional<std::string> id;
        std::vector<std::string> headers;
    } cases[] = {
        {"POST",
         Json{{"k", 1}},
         std::nullopt,
         {"Challenge", "Signature", "Authorization", "ClientVersion", "Content-Type"}},
        {"PUT",
         Json{{"k", 1}},
         "",
         {"Challenge", "Signature", "Authorization", "ClientVersion", "InstanceId",
          "Content-Type"}},
        {"GET",
         std::nullopt,
         "inst-7",
         {"Challenge", "Signature", "Authorization", "ClientVersion", "InstanceId"}},
        {"DELETE",
         std::nullopt,
         std::nullopt,
         {"Challenge", "Signature", "Authorization", "ClientVersion"}},
    };
    for (const auto& c : cases) {
        stand_in().server().reset();
        RouterHarness h(c.id);
        const Device device = stand_in().new_device();
        auto answer = h.call(device.config(), c.method, c.body);
        ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error().display();
        EXPECT_EQ(*answer, (Json{{"status", "ok"}}));

        auto main = stand_in().requests_to(kStatePath);
        ASSERT_EQ(main.size(), 1u);
        EXPECT_EQ(main[0]["verdict"], "ok") << c.method;
        EXPECT_EQ(main[0]["method"], c.method);
        EXPECT_EQ(names_of(main[0]), c.headers) << c.method;
        EXPECT_EQ(header(main[0], "Authorization"), "VelmoraDevice " + device.client_id);
        EXPECT_EQ(header(main[0], "ClientVersion"), "1.2.3");
        // header gives nullopt for an absent header, so rows without an id expect no InstanceId.
        EXPECT_EQ(header(main[0], "InstanceId"), c.id);
        if (c.body) {
            EXPECT_EQ(header(main[0], "Content-Type"), "application/json");
            EXPECT_EQ(main[0]["body"], c.body->dump());
        }
        // The challenge comes from a plain GET carrying none of these headers, once per row
        // because each row builds a new device and harness.
        auto fetches = stand_in().requests_to(kChallengePath);
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(fetches[0]["method"], "GET");
        EXPECT_TRUE(names_of(fetches[0]).empty());
    }
}

TEST(RouterRequest, ChallengeIsReusedForTenSecondsAndOnlyByItsOwnDevice) {
    stand_in().server().reset();
    RouterHarness h;
    const Device a = stand_in().new_device();
    const Device b = stand_in().new_device();
    // Each step advances the clock, then calls for a device. In seconds since a's first fetch: a
    // fetches at 0 and reuses at 9.9, and b fetches at 9.9. At 10.0 a fetches again, since a
    // challenge exactly 10 s old is stale, while b reuses (0.1 s old). b fetches again at 19.9,
    // when its challenge is 10.0 s old.
    const struct {
        const Device* device;
        Duration advance;
        bool fetches;
    } steps[] = {
        {&a, Duration::zero(), true},
        {&a, Duration::from_millis(9900), false},
        {&b, Duration::zero(), true},  // a's pair is fresh but belongs to a
        {&a, Duration::from_millis(100), true},
        {&b, Duration::zero(), false},
        {&b, Duration::from_millis(9900), true},
    };
    std::map<const Device*, std::string> last_challenge;
    size_t fetched = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        h.clock->advance(steps[i].advance);
        ASSERT_TRUE(h.call(steps[i].device->config()).has_value()) << "step " << i;
        const auto fetches = stand_in().requests_to(kChallengePath).size();
        // Counts the challenge fetches added by this step alone.
        EXPECT_EQ(fetches - fetched, steps[i].fetches ? 1u : 0u) << "step " << i;
        fetched = fetches;
        const auto main = stand_in().requests_to(kStatePath).back();
        EXPECT_EQ(main["verdict"], "ok") << "step " << i;
        const auto challenge = *header(main, "Challenge");
        // Without a fetch, the Challenge header must repeat the one this device last sent.
        if (!steps[i].fetches) {
            EXPECT_EQ(challenge, last_challenge[steps[i].device]) << "step " << i;
        }
        last_challenge[steps[i].device] = challenge;
    }
    // The two devices end with different challenges, so neither was served the other's.
    EXPECT_NE(last_challenge[&a], last_challenge[&b]);
}

// wall_seconds gives the wall time as seconds with the fraction kept: 1,700,000,000,250 ms gives
// 1,700,000,000.25. A wall time 5 s before the epoch gives 0.0 rather than a negative value.
TEST(RouterRequest, ChallengeAgeUsesWallSecondsAndZeroBeforeTheEpoch) {
    ManualClock clock;
    clock.set_wall(platform::async::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
    EXPECT_DOUBLE_EQ(wall_seconds(clock), 1'700'000'000.25);
    clock.set_wall(platform::async::WallTime(-std::chrono::seconds(5)));
    EXPECT_EQ(wall_seconds(clock), 0.0);
}

TEST(RouterRequest, ChallengeCacheFreshnessPerDevice) {
    const DeviceKey a{"https://r1", "id-a"};
    // An entry is fresh while now − stored_at is under 10: stored at 100, it hits at 109.99 and
    // misses at 110.0. A now before stored_at, as after the clock is set back, still hits. An
    // empty challenge or signature is never returned, and another router URL or client id misses.
    const struct {
        DeviceKey key;
        SignedChallenge stored;
        double stored_at;
        double now;
        bool fresh;
    } cases[] = {
        {a, {"c", "s"}, 100.0, 109.99, true}, {a, {"c", "s"}, 100.0, 110.0, false},
        {a, {"c", "s"}, 100.0, 50.0, true},  // clock set back
        {a, {"", "s"}, 100.0, 100.0, false},  {a, {"c", ""}, 100.0, 100.0, false},
    };
    for (const auto& c : cases) {
        ChallengeCache cache;
        cache.store(c.key, c.stored, c.stored_at);
        auto got = cache.fresh(c.key, c.now);
        EXPECT_EQ(got.has_value(), c.fresh) << c.now;
        EXPECT_FALSE(cache.fresh({"https://r2", "id-a"}, c.stored_at).has_value());
        EXPECT_FALSE(cache.fresh({"https://r1", "id-b"}, c.stored_at).has_value());
    }
}

TEST(RouterRequest, BreakerCountsOpensFailsFastCoolsDownAndReopens) {
    in_child([] {
        auto& logs = LogCapture::get();
        auto& server = stand_in().server();
        // Threshold 3. The four scripted 500s feed the first three calls and the one retry after
        // the first cooldown.
        RouterHarness h(std::nullopt, 3);
        const Device device = stand_in().new_device();
        const std::string path = "api/device/connect_state";
        const std::string e500 = "VRouter Error: Request failed with status: 500";
        server.script(
            kStatePath,
            json::array(
                {{{"status", 500}}, {{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
        const auto step = [&](Duration advance, const std::string& error,
                              std::vector<std::string> lines) {
            h.clock->advance(advance);
            logs.take();
            auto r = h.call(device.config());
            if (error.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().display();
            } else {
                EXPECT_FALSE(r.has_value());
                EXPECT_EQ(r ? "" : r.error().display(), error);
            }
            std::vector<std::string> got;
            for (auto& l : logs.take()) {
                if (l.target == kRouterTarget && l.level <= platform::log::Level::Info) {
                    got.push_back(l.message);
                }
            }
            EXPECT_EQ(got, lines);
        };
        // Each failure below the threshold logs its count out of the threshold.
        step(Duration::zero(), e500,
             {"Router request failed (1/3 failures before circuit breaker, path: " + path +
              ", error: " + e500 + ")"});
        step(Duration::zero(), e500,
             {"Router request failed (2/3 failures before circuit breaker, path: " + path +
              ", error: " + e500 + ")"});
        // The third consecutive failure opens the breaker.
        step(Duration::zero(), e500,
             {"Router circuit breaker OPENED after 3 consecutive failures (threshold: 3, path: " +
              path + ", error: " + e500 + ")"});
        const size_t sent = server.requests().size();
        // While open, calls fail at once with the cooldown left: 60 s right after opening, and 500
        // ms after 59.5 s more.
        step(Duration::zero(),
             "VRouter Error: Router circuit breaker open - failing fast (cooldown: 60s remaining)",
             {"Router circuit breaker OPEN - failing fast (cooldown remaining: 60s, path: " + path +
              ")"});
        step(Duration::from_millis(59500),
             "VRouter Error: Router circuit breaker open - failing fast (cooldown: 500ms "
             "remaining)",
             {"Router circuit breaker OPEN - failing fast (cooldown remaining: 500ms, path: " +
              path + ")"});
        // Failing fast neither sends nor adds to the count.
        EXPECT_EQ(server.requests().size(), sent) << "failing fast must send nothing";
        EXPECT_EQ(h.failures(), 3u);
        // At 60.5 s the cooldown is over, so the breaker closes and sends. The fourth 500 opens it
        // again with the count at 4, which shows that cooldown does not clear the count.
        step(Duration::from_secs(1), e500,
             {"Router circuit breaker closing - cooldown expired (60s), retrying (path: " + path +
                  ")",
              "Router circuit breaker OPENED after 4 consecutive failures (threshold: 3, path: " +
                  path + ", error: " + e500 + ")"});
        // After another 61 s the scripted 500s are used up and the request succeeds. The success
        // log reports the 4 failures it clears, and the breaker is left closed.
        step(Duration::from_secs(61), "",
             {"Router circuit breaker closing - cooldown expired (60s), retrying (path: " + path +
                  ")",
              "Router request succeeded after 4 failures - circuit breaker reset (path: " + path +
                  ")"});
        EXPECT_EQ(h.failures(), 0u);
        EXPECT_FALSE(h.router.breaker().is_open());

        // Challenge failures reach the caller but are not counted.
        server.script(kChallengePath, json::array({{{"status", 503}}}));
        logs.take();
        // A new device, because device's challenge is still cached and would skip the fetch. The
        // 503 comes back with its own text and one line at the challenge target.
        auto r = h.call(stand_in().new_device().config());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "VRouter Error: HTTP error response code (503)");
        EXPECT_EQ(logs.take_messages(kChallengeTarget),
                  std::vector<std::string>{"HTTP error response code received fetching challenge "
                                           "string from Velmora (status_code: 503)"});
        Device nowhere = stand_in().new_device();
        // Port 1 on localhost, where the challenge fetch is expected not to connect. The log line
        // repeats the error followed by its cause chain.
        nowhere.hostname = "localhost:1";
        r = h.call(nowhere.config());
        ASSERT_FALSE(r.has_value());
        const auto lines = logs.take_messages(kChallengeTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(
            "HTTP error received fetching challenge string from Velmora (error_message: " +
            r.error().display() + ", detailed_error: Main error: " + r.error().display() +
            "\nCaused by: "))
            << lines[0];
        // Neither challenge failure was counted.
        EXPECT_EQ(h.failures(), 0u);
    });
}

TEST(RouterRequest, RequestInFlightWhenTheBreakerOpensClosesItBySucceeding) {
    auto& server = stand_in().server();
    server.reset();
    RouterHarness h(std::nullopt, 3);
    const Device device = stand_in().new_device();
    ASSERT_TRUE(h.call(device.config()).has_value());  // the challenge is now cached
    // The next state request is held for the scripted delay before its 200.
    server.script(kStatePath, json::array({{{"status", 200}, {"delay", 1}, {"body", "{}"}}}));
    auto slow = runtime().spawn(h.router.request(
        device.config(), "POST", "api/device/connect_state", Json::object(), std::nullopt, "v"));
    // Polls up to 100 times, 10 ms apart, until the server has recorded the slow request as the
    // second state request. Otherwise the 500s scripted next could be handed to it.
    for (int i = 0; i < 100 && stand_in().requests_to(kStatePath).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.script(kStatePath,
                  json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
    // Three quick failures reach the threshold while the slow request still waits.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(h.call(device.config()).has_value());
    }
    EXPECT_TRUE(h.router.breaker().is_open());
    auto outcome = slow.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    // The slow request's success arrives after the breaker opened, and it closes the breaker and
    // clears the count.
    EXPECT_FALSE(h.router.breaker().is_open());
    EXPECT_EQ(h.failures(), 0u);
}

TEST(RouterRequest, AnswerBodiesAreReadWheneverPresentAndFailuresCount) {
    stand_in().server().reset();
    RouterHarness h(std::nullopt, 100, Duration::from_millis(400));
    const Device device = stand_in().new_device();
    // The body is read in the default, chunked and close transfer modes. An empty body or a 204
    // gives an empty object, but a lone space is a parse error. A 404 or a 302 fails on its
    // status, so the redirect is not followed. A truncated body, a delay past the 400 ms timeout,
    // invalid JSON and nesting past kMaxRouterAnswerDepth each fail, while nesting exactly at the
    // bound is accepted.
    const struct {
        json response;
        std::optional<Json> answer;
        std::string error;  // the beginning of the error text
    } cases[] = {
        {{{"status", 200}, {"body", R"({"a":1})"}}, Json{{"a", 1}}, ""},
        {{{"status", 200}, {"body", R"({"a":[1,2]})"}, {"mode", "chunked"}},
         Json{{"a", {1, 2}}},
         ""},
        {{{"status", 201}, {"body", R"("text")"}, {"mode", "close"}}, Json("text"), ""},
        {{{"status", 200}, {"body", ""}}, Json::object(), ""},
        {{{"status", 200}, {"body", ""}, {"mode", "chunked"}}, Json::object(), ""},
        {{{"status", 204}}, Json::object(), ""},
        {{{"status", 200}, {"body", "not json"}}, std::nullopt, "parse error"},
        {{{"status", 200}, {"body", " "}, {"mode", "chunked"}}, std::nullopt, "parse error"},
        {{{"status", 404}, {"body", "{}"}},
         std::nullopt,
         "VRouter Error: Request failed with status: 404"},
        {{{"status", 302},
          {"headers", json::array({json::array({"Location", "https://127.0.0.1:1/"})})}},
         std::nullopt,
         "VRouter Error: Request failed with status: 302"},
        {{{"status", 200}, {"body", R"({"a":1})"}, {"mode", "truncated"}},
         std::nullopt,
         "error reading response body"},
        {{{"status", 200}, {"body", "{}"}, {"delay", 1}}, std::nullopt, "request timed out"},
        {{{"status", 200}, {"body", nested_arrays(kMaxRouterAnswerDepth)}},
         Json::parse(nested_arrays(kMaxRouterAnswerDepth)),
         ""},
        // Without a bound, writing such an answer out would run out of stack.
        {{{"status", 200}, {"body", std::string(1 << 16, '[')}},
         std::nullopt,
         "Router answer nests arrays and objects deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        const uint64_t before = h.failures();
        // Each row scripts one answer for the next state request. Since the clock never moves, the
        // challenge fetched in the first row is reused in all later rows.
        stand_in().server().script(kStatePath, json::array({c.response}));
        auto r = h.call(device.config());
        if (c.answer) {
            ASSERT_TRUE(r.has_value()) << c.response.dump() << ": " << r.error().display();
            EXPECT_EQ(*r, *c.answer) << c.response.dump();
            // A success resets the count; the last row relies on this, since it comes after
            // failing rows.
            EXPECT_EQ(h.failures(), 0u);
        } else {
            ASSERT_FALSE(r.has_value()) << c.response.dump();
            EXPECT_TRUE(r.error().display().starts_with(c.error))
                << c.response.dump() << ": " << r.error().display();
            // Every failure, parse errors and timeouts included, adds exactly one.
            EXPECT_EQ(h.failures(), before + 1) << c.response.dump();
        }
    }
}

TEST(RouterRequest, RequestsThatCannotBeSentSendNothingAndAreNotCounted) {
    const Device device = stand_in().new_device();
    const std::string no_host_config =
        json{{"clientId", device.client_id}, {"privateKey", device.private_key}}.dump();
    // Lowercase "get" is refused like PATCH, so the method must match exactly. A configuration
    // without hostname fails while being read. None of these sends a challenge fetch or touches
    // the breaker.
    const struct {
        std::string config;
        std::string method;
        std::string error;
    } cases[] = {
        {device.config(), "get", "VRouter Error: Unsupported HTTP method: get"},
        {device.config(), "PATCH", "VRouter Error: Unsupported HTTP method: PATCH"},
        {no_host_config, "POST", "Failed to parse JSON: missing field `hostname`"},
    };
    for (const auto& c : cases) {
        stand_in().server().reset();
        RouterHarness h;
        auto r = h.call(c.config, c.method);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_TRUE(stand_in().server().requests().empty()) << c.error;
        EXPECT_EQ(h.failures(), 0u);
    }
}

// A CR LF in the client version is refused as a header value before the state request is sent, yet
// unlike the errors above it counts as one breaker failure.
TEST(RouterRequest, HeaderValueWithLineBreakFailsBeforeSendingAndCounts) {
    stand_in().server().reset();
    RouterHarness h;
    auto r =
        h.call(stand_in().new_device().config(), "POST", Json::object(), "1.0\r\nInjected: yes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid header value for ClientVersion");
    EXPECT_TRUE(stand_in().requests_to(kStatePath).empty());
    EXPECT_EQ(h.failures(), 1u);
}

// A challenge body that is not base64 fails at signing with the decoder's bare message. No state
// request follows, and the breaker is untouched.
TEST(RouterRequest, ChallengeThatIsNotBase64FailsSigningUncounted) {
    stand_in().server().reset();
    RouterHarness h;
    stand_in().server().script(kChallengePath, json::array({{{"status", 200}, {"body", "!!!!"}}}));
    auto r = h.call(stand_in().new_device().config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Invalid symbol 33, offset 0.");
    EXPECT_TRUE(stand_in().requests_to(kStatePath).empty());
    EXPECT_EQ(h.failures(), 0u);
}

// The base64 form of a device configuration is decoded before its hostname and client id are used,
// as the Authorization header shows.
TEST(RouterRequest, Base64ConfigurationWorksEndToEnd) {
    stand_in().server().reset();
    RouterHarness h;
    const Device device = stand_in().new_device();
    auto r = h.call(platform::text::base64_encode(device.config()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto main = stand_in().requests_to(kStatePath);
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0]["verdict"], "ok");
    EXPECT_EQ(header(main[0], "Authorization"), "VelmoraDevice " + device.client_id);
}

// The nesting bound read without a server, at its edges; the reader's own text for a body that is
// malformed before it is deep; a NUL byte, which the JSON reader would take for the end of the
// text, refuses the answer instead of hiding what follows it.
TEST(RouterRequest, AnswerNestingIsBoundedAndNulBytesRefused) {
    const std::string too_deep = "Router answer nests arrays and objects deeper than 64 levels";
    // Nests kMaxRouterAnswerDepth one-member objects around 1; at depth 2 this would be
    // {"a":{"a":1}}.
    std::string objects;
    for (int i = 0; i < kMaxRouterAnswerDepth; ++i) {
        objects += R"({"a":)";
    }
    objects += "1" + std::string(kMaxRouterAnswerDepth, '}');
    // Wrapping objects in one array adds the level too many. Brackets inside a string are not
    // counted. "[[1,]]" is malformed at depth 2, so the reader's own parse error comes back. Both
    // NUL rows report offset 3, the NUL's position in the body.
    const struct {
        const char* name;
        std::string body;
        std::string error;  // empty: accepted
    } cases[] = {
        {"arrays at the bound", nested_arrays(kMaxRouterAnswerDepth), ""},
        {"objects at the bound", objects, ""},
        {"arrays one past it", nested_arrays(kMaxRouterAnswerDepth + 1), too_deep},
        {"objects around arrays one past it", "[" + objects + "]", too_deep},
        {"openings inside a string are text", R"({"a":")" + std::string(1000, '[') + R"("})", ""},
        {"malformed while shallow", "[[1,]]", "parse error"},
        {"a NUL byte after a whole value", std::string("[1]\0[[[", 7),
         "Router answer holds a NUL byte at offset 3"},
        {"a NUL byte inside a string", std::string("[\"a\0b\"]", 7),
         "Router answer holds a NUL byte at offset 3"},
    };
    for (const auto& c : cases) {
        platform::http::Response response;
        response.status = 200;
        response.body = c.body;
        // read_router_answer takes the response directly, with no server involved.
        const auto got = read_router_answer(response);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
            // An accepted answer must survive being written out and read back.
            EXPECT_EQ(Json::parse(got->dump()), *got) << c.name;
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(got.error().display().starts_with(c.error))
            << c.name << ": " << got.error().display();
        // These refusals carry no router error, unlike the status failures earlier in the file.
        EXPECT_FALSE(got.error().vrouter().has_value()) << c.name;
    }
}
