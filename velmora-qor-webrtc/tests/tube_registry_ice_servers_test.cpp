// The ICE server list of a new tube against the loopback stand-in router: the settings keys, the
// credential pool, the router's replies, the environment's extra servers and the test marker.
#include <gtest/gtest.h>

#include <tuple>

#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/tube_registry/ice_servers.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace router_test;
using IceEntry = std::tuple<std::string, std::string, std::string>;

// Builds each tube's ICE server list through build_ice_servers against a router reached over
// loopback, and checks the resulting rtc configuration, the router's credential requests and the
// log lines. A fixture clears the four environment extras and gets a fresh device config before
// every test, and its build helper fixes the tube id and client version so requests and log lines
// can be compared as exact text. Results are flattened into (URL, username, credential) tuples so
// a whole list compares in one EXPECT. The router's request log is reset before each case where
// counts matter, and each case uses its own relay host, so pooled credentials from one case cannot
// satisfy another.
constexpr const char* kIceTarget = "velmora_qor_webrtc::tube_registry";
const char* const kEnvExtras[] = {"VELMORA_OSTREL_TURN_URL", "VELMORA_OSTREL_TURN_USERNAME",
                                  "VELMORA_OSTREL_TURN_PASSWORD", "VELMORA_OSTREL_STUN_URL"};

// Flattens each server into its first URL, username and credential; every server here is expected
// to carry exactly one URL, and an empty URL list yields "" instead of indexing past the end, so
// the failure is reported without a crash.
std::vector<IceEntry> ice_entries_of(const std::vector<platform::rtc::IceServer>& servers) {
    std::vector<IceEntry> out;
    for (const auto& s : servers) {
        EXPECT_EQ(s.urls.size(), 1u);
        out.emplace_back(s.urls.empty() ? "" : s.urls[0], s.username, s.credential);
    }
    return out;
}

class TubeRegistryIceServersTest : public ::testing::Test {
  protected:
    // The log capture is fetched before any build runs, so lines() and messages() later see every
    // message these builds write.
    void SetUp() override {
        LogCapture::get();
        test_support::install_registry_holding_every_tube();
        // The four extras are cleared so the process environment cannot add servers to lists the
        // table expects exactly; the environment test puts them back with ScopedEnv.
        for (const char* name : kEnvExtras) {
            unsetenv(name);
        }
        // A newly registered device's config, passed as vlt_config, is what lets a build ask the
        // router for fresh TURN credentials.
        device = StandInRouter::get().new_device().config();
    }

    // Tube id "tube-ice" and client version "2.2.8" are fixed here, which is why log lines and the
    // ClientVersion header can be matched as exact text; run waits for the build's result.
    std::vector<platform::rtc::IceServer> build(const std::string& relay,
                                                std::optional<std::string> vlt_config,
                                                channel::ProtocolSettings settings = {},
                                                const std::string& conversation = "conv-ice") {
        return run(
            build_ice_servers(IceServerInputs{"tube-ice", conversation, relay,
                                              std::move(vlt_config), "2.2.8", std::move(settings)},
                              &router));
    }
    // Counts the requests the router has seen at the credentials path since its last reset.
    size_t creds_requests() { return StandInRouter::get().requests_to(kCredsPath).size(); }

    std::string device;
    RouterClient router;
};

// Each case gives a relay host, a vlt_config and settings, then checks the list, the policy the
// configuration derives from the same settings, and how many times the router was asked for
// credentials.
TEST_F(TubeRegistryIceServersTest, SettingsDecideWhichServersTheListHoldsAndThePolicy) {
    const std::string marker(kTestModeMarker);
    using platform::rtc::IceTransportPolicy;
    // with_device means the fixture's device config replaces vlt_config; router_requests is 1 only
    // when fresh TURN credentials were fetched.
    const struct {
        const char* name;
        std::string relay;
        bool with_device;
        std::optional<std::string> vlt_config;
        channel::ProtocolSettings settings;
        std::vector<IceEntry> expected;
        IceTransportPolicy policy;
        size_t router_requests;
    } cases[] = {
        {"stun and fresh turn",
         "relay-a.test",
         true,
         {},
         {},
         {{"stun:relay-a.test:3478", "", ""}, {"turn:relay-a.test", "relay-user", "relay-secret"}},
         IceTransportPolicy::All,
         1},
        {"turn_only: only the relay's turn",
         "relay-b.test",
         true,
         {},
         {{"turn_only", true}},
         {{"turn:relay-b.test", "relay-user", "relay-secret"}},
         IceTransportPolicy::Relay,
         1},
        {"turn_only without turn: nothing at all",
         "relay-c.test",
         true,
         {},
         {{"turn_only", true}, {"use_turn", false}},
         {},
         IceTransportPolicy::Relay,
         0},
        {"use_turn false keeps stun",
         "relay-d.test",
         true,
         {},
         {{"use_turn", false}},
         {{"stun:relay-d.test:3478", "", ""}},
         IceTransportPolicy::All,
         0},
        {"texts are not booleans",
         "relay-e.test",
         true,
         {},
         {{"use_turn", "false"}, {"turn_only", "true"}},
         {{"stun:relay-e.test:3478", "", ""}, {"turn:relay-e.test", "relay-user", "relay-secret"}},
         IceTransportPolicy::All,
         1},
        {"explicit turn wins over pool and router",
         "relay-f.test",
         true,
         {},
         {{"turn_url", "turns:turn.example:5349"},
          {"turn_username", "me"},
          {"turn_password", "pw"}},
         {{"stun:relay-f.test:3478", "", ""}, {"turns:turn.example:5349", "me", "pw"}},
         IceTransportPolicy::All,
         0},
        {"explicit turn without its password falls back to the router",
         "relay-g.test",
         true,
         {},
         {{"turn_url", "turn:turn.example"}, {"turn_username", "me"}},
         {{"stun:relay-g.test:3478", "", ""}, {"turn:relay-g.test", "relay-user", "relay-secret"}},
         IceTransportPolicy::All,
         1},
        {"no vlt_config: stun only",
         "relay-h.test",
         false,
         std::nullopt,
         {},
         {{"stun:relay-h.test:3478", "", ""}},
         IceTransportPolicy::All,
         0},
        {"empty vlt_config: stun only",
         "relay-h.test",
         false,
         std::string(),
         {},
         {{"stun:relay-h.test:3478", "", ""}},
         IceTransportPolicy::All,
         0},
        {"the marker's first nine characters: stun only",
         "relay-i.test",
         false,
         std::string("QA_HARNESxyz"),
         {},
         {{"stun:relay-i.test:3478", "", ""}},
         IceTransportPolicy::All,
         0},
        {"no vlt_config but explicit turn",
         "relay-j.test",
         false,
         std::nullopt,
         {{"turn_url", "turn:t.example:3478?transport=tcp"},
          {"turn_username", "u"},
          {"turn_password", "p"}},
         {{"stun:relay-j.test:3478", "", ""}, {"turn:t.example:3478?transport=tcp", "u", "p"}},
         IceTransportPolicy::All,
         0},
        {"test marker: empty list",
         "relay-k.test",
         false,
         marker + "_dev",
         {},
         {},
         IceTransportPolicy::All,
         0},
        {"test marker with turn_only: empty list, relay policy",
         "relay-k.test",
         false,
         marker,
         {{"turn_only", true}},
         {},
         IceTransportPolicy::Relay,
         0},
        {"no relay host: empty list", "", true, {}, {}, {}, IceTransportPolicy::All, 0},
    };
    // Resetting the router per case makes router_requests count only that case; relay hosts that
    // repeat (h, k) never reach the router, so no pool is shared between cases.
    for (const auto& c : cases) {
        StandInRouter::get().server().reset();
        // Cases that set with_device leave vlt_config empty, so the device config is the only
        // source used for them.
        auto vlt = c.with_device ? std::optional<std::string>(device) : c.vlt_config;
        auto servers = build(c.relay, vlt, c.settings);
        EXPECT_EQ(ice_entries_of(servers), c.expected) << c.name;
        // The policy becomes Relay only when turn_only is a boolean true, even if the list is
        // empty, as in "turn_only without turn"; the text "true" leaves it All.
        auto configuration = build_rtc_configuration(servers, c.settings);
        EXPECT_EQ(configuration.ice_transport_policy, c.policy) << c.name;
        // The configuration carries the servers unchanged and in order, and its candidate pool
        // size is 0 in every case.
        EXPECT_EQ(ice_entries_of(configuration.ice_servers), c.expected) << c.name;
        EXPECT_EQ(configuration.ice_candidate_pool_size, 0) << c.name;
        EXPECT_EQ(creds_requests(), c.router_requests) << c.name;
    }
    // No log line from any case may contain the relay password or the device config text.
    for (const auto& line : LogCapture::get().lines()) {
        EXPECT_EQ(line.message.find("relay-secret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(device), std::string::npos) << line.message;
    }
}

// Each build uses a new relay host, so only the relay-env3 build fetches credentials and no pooled
// credentials carry between them.
TEST_F(TubeRegistryIceServersTest, TheEnvironmentAddsServersUnlessInTestModeOrWithoutRelay) {
    // All four extras are set together; ScopedEnv keeps each value for this test only.
    router_test::ScopedEnv turn("VELMORA_OSTREL_TURN_URL", "turn:extra.test:3478");
    router_test::ScopedEnv user("VELMORA_OSTREL_TURN_USERNAME", "extra-user");
    router_test::ScopedEnv pass("VELMORA_OSTREL_TURN_PASSWORD", "extra-pass");
    router_test::ScopedEnv stun("VELMORA_OSTREL_STUN_URL", "stun:extra.test:19302");
    // Without vlt_config there is no relay TURN entry, yet the extras still follow the relay's
    // STUN entry: extra TURN first, then extra STUN.
    EXPECT_EQ(ice_entries_of(build("relay-env.test", std::nullopt)),
              (std::vector<IceEntry>{{"stun:relay-env.test:3478", "", ""},
                                     {"turn:extra.test:3478", "extra-user", "extra-pass"},
                                     {"stun:extra.test:19302", "", ""}}));
    // Fresh credentials come before the extras; "use_turn" false leaves the extras in.
    EXPECT_EQ(ice_entries_of(
                  build("relay-env2.test", device, {{"use_turn", false}, {"turn_only", true}})),
              (std::vector<IceEntry>{{"turn:extra.test:3478", "extra-user", "extra-pass"},
                                     {"stun:extra.test:19302", "", ""}}));
    // Full order: relay STUN, fresh relay TURN, extra TURN, extra STUN.
    EXPECT_EQ(ice_entries_of(build("relay-env3.test", device)),
              (std::vector<IceEntry>{{"stun:relay-env3.test:3478", "", ""},
                                     {"turn:relay-env3.test", "relay-user", "relay-secret"},
                                     {"turn:extra.test:3478", "extra-user", "extra-pass"},
                                     {"stun:extra.test:19302", "", ""}}));
    // The test marker empties the list, extras included.
    EXPECT_TRUE(build("relay-env4.test", std::string(kTestModeMarker)).empty());
    // An empty relay host empties the list too, though the extras and a device config are present.
    EXPECT_TRUE(build("", device).empty());
    {
        // Without a username or password the extra TURN server gets empty ones; an empty URL
        // adds nothing.
        router_test::ScopedEnv no_user("VELMORA_OSTREL_TURN_USERNAME", std::nullopt);
        // Unsetting the username and password keeps the extra TURN server with empty credentials,
        // unlike an explicit turn_url in settings, which needs its password.
        router_test::ScopedEnv no_pass("VELMORA_OSTREL_TURN_PASSWORD", std::nullopt);
        // An empty STUN value is treated like an absent one, so no extra STUN entry appears.
        router_test::ScopedEnv empty_stun("VELMORA_OSTREL_STUN_URL", "");
        EXPECT_EQ(ice_entries_of(build("relay-env5.test", std::nullopt)),
                  (std::vector<IceEntry>{{"stun:relay-env5.test:3478", "", ""},
                                         {"turn:extra.test:3478", "", ""}}));
    }
    // Only messages written under the tube registry target are searched.
    const auto lines = LogCapture::get().messages(kIceTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Adding extra TURN server from VELMORA_OSTREL_TURN_URL (tube_id: tube-ice, "
                        "conversation_id: conv-ice, url: turn:extra.test:3478)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "QA_HARNESS_DRYRUN_ON active: using host candidates only, no STUN "
                        "(tube_id: tube-ice, conversation_id: conv-ice)"),
              lines.end());
    // Written by the relay-less build above; the marker message comes from the relay-env4 build.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "No vrelay_server provided (tube_id: tube-ice, conversation_id: conv-ice)"),
              lines.end());
}

// Credentials are pooled per relay host: the first build for a host asks the router, later builds
// for it reuse the result.
TEST_F(TubeRegistryIceServersTest, TheSecondTubeForARelayTakesThePooledCredentials) {
    // Starting from an empty request log lets the counts below be exact.
    StandInRouter::get().server().reset();
    const std::vector<IceEntry> expected = {{"stun:relay-pool.test:3478", "", ""},
                                            {"turn:relay-pool.test", "relay-user", "relay-secret"}};
    EXPECT_EQ(ice_entries_of(build("relay-pool.test", device)), expected);
    auto sent = StandInRouter::get().requests_to(kCredsPath);
    ASSERT_EQ(sent.size(), 1u);
    // The request asks for credentials lasting 3600 seconds and the router answered it normally.
    EXPECT_EQ(sent[0]["raw_query"], "expire-sec=3600");
    EXPECT_EQ(sent[0]["verdict"], "ok");
    // The header carries the version the fixture's build passes in.
    EXPECT_EQ(header(sent[0], "ClientVersion"), "2.2.8");

    // Same host again: identical entries and still one request, so the pool served them.
    EXPECT_EQ(ice_entries_of(build("relay-pool.test", device)), expected);
    EXPECT_EQ(creds_requests(), 1u);
    // Another relay host has a pool of its own.
    build("relay-pool-2.test", device);
    // The new host cost exactly one more request.
    EXPECT_EQ(creds_requests(), 2u);

    const auto lines = LogCapture::get().messages(kIceTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Created new TURN connection in pool (tube_id: tube-ice, conversation_id: "
                        "conv-ice, username: relay-user)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Reusing pooled TURN connection (tube_id: tube-ice, conversation_id: "
                        "conv-ice, username: relay-user)"),
              lines.end());
}

// Each router reply still produces the relay's STUN entry and exactly one allocation record; only
// well-formed replies add a TURN entry.
TEST_F(TubeRegistryIceServersTest, RouterRepliesThatGiveNoEntryStillRecordTheAllocation) {
    // Verbose logging stays on for the whole table and is switched off at the end; the TTL and
    // credential lines are checked with it on.
    set_verbose_logging(true);
    // The conversation used by every case is registered with the metrics collector before any
    // allocation for it is recorded.
    metrics::METRICS_COLLECTOR().register_connection("conv-alloc", "tube-ice");
    auto& server = StandInRouter::get().server();
    const struct {
        const char* name;
        nlohmann::json response;
        std::vector<IceEntry> turn;
        // Compared as text against the end of the "TURN allocation recorded" line.
        std::string allocation;  // the success flag recorded
        std::vector<std::string> logged;
    } cases[] = {
        {"no ttl: 3600 s is logged",
         {{"status", 200}, {"body", R"({"username":"u1","password":"p1"})"}},
         {{"turn:relay-r1.test", "u1", "p1"}},
         "true",
         {"TURN credentials TTL: 3600s (1.0h) (tube_id: tube-ice, conversation_id: conv-alloc)",
          "Fresh TURN credentials (tube_id: tube-ice, conversation_id: conv-alloc, username: u1)"}},
        {"negative ttl: 3600 s",
         {{"status", 200}, {"body", R"({"username":"u2","password":"p2","ttl":-5})"}},
         {{"turn:relay-r2.test", "u2", "p2"}},
         "true",
         {"TURN credentials TTL: 3600s (1.0h) (tube_id: tube-ice, conversation_id: conv-alloc)"}},
        {"ttl of 7200 s",
         {{"status", 200}, {"body", R"({"username":"u3","password":"p3","ttl":7200})"}},
         {{"turn:relay-r3.test", "u3", "p3"}},
         "true",
         {"TURN credentials TTL: 7200s (2.0h) (tube_id: tube-ice, conversation_id: conv-alloc)"}},
        {"no password: no entry, still a successful allocation",
         {{"status", 200}, {"body", R"({"username":"u4","ttl":60})"}},
         {},
         "true",
         {"Invalid TURN credentials format (tube_id: tube-ice, conversation_id: conv-alloc)"}},
        {"password not a text: no entry",
         {{"status", 200}, {"body", R"({"username":"u5","password":5})"}},
         {},
         "true",
         {"Invalid TURN credentials format (tube_id: tube-ice, conversation_id: conv-alloc)"}},
        {"router failure: no entry, a failed allocation",
         {{"status", 500}, {"body", "down"}},
         {},
         "false",
         {}},
    };
    // n gives every case its own host, relay-r1 to relay-r6, so no case can be served from an
    // earlier case's pool.
    int n = 0;
    for (const auto& c : cases) {
        const std::string relay = fmt::format("relay-r{}.test", ++n);
        server.reset();
        // The credentials path answers with exactly this case's reply.
        server.script(kCredsPath, nlohmann::json::array({c.response}));
        // Clearing the capture means every line checked below came from this case's build.
        LogCapture::get().clear();
        auto got = build(relay, device, {}, "conv-alloc");
        // The relay's STUN entry leads the list whatever the router replied.
        std::vector<IceEntry> expected = {{fmt::format("stun:{}:3478", relay), "", ""}};
        expected.insert(expected.end(), c.turn.begin(), c.turn.end());
        EXPECT_EQ(ice_entries_of(got), expected) << c.name;
        const auto lines = LogCapture::get().lines();
        for (const auto& wanted : c.logged) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const LogLine& l) { return l.message == wanted; }))
                << c.name << ": " << wanted;
        }
        const std::string allocation_prefix =
            "TURN allocation recorded (conversation_id: conv-alloc";
        // The first allocation record is taken; its last text must be the expected success flag
        // followed by ")".
        const auto recorded = std::find_if(lines.begin(), lines.end(), [&](const LogLine& l) {
            return l.message.starts_with(allocation_prefix);
        });
        ASSERT_NE(recorded, lines.end()) << c.name;
        EXPECT_TRUE(recorded->message.ends_with("success: " + c.allocation + ")"))
            << c.name << ": " << recorded->message;
        // A router failure must also be logged at Error level, with the tube, the conversation and
        // the call's duration.
        if (c.allocation == "false") {
            const auto failed = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
                return l.message.starts_with("Failed to get TURN credentials: ");
            });
            ASSERT_NE(failed, lines.end()) << c.name;
            EXPECT_EQ(failed->level, platform::log::Level::Error);
            EXPECT_NE(failed->message.find("(tube_id: tube-ice, conversation_id: conv-alloc, "
                                           "duration: "),
                      std::string::npos)
                << failed->message;
        }
        // A failed or malformed reply fills no pool: the next tube asks the router again.
        if (c.turn.empty()) {
            // With the request log reset, one request on a second build for the same host shows
            // that nothing was pooled from the failed or malformed reply.
            server.reset();
            build(relay, device, {}, "conv-alloc");
            EXPECT_EQ(creds_requests(), 1u) << c.name;
        }
    }
    set_verbose_logging(false);
}

}  // namespace
