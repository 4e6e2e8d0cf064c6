// Tube creation through a registry of its own: what is refused before any tube exists, reuse of
// an existing tube only by a caller holding one of its callback tokens, a creation that runs out
// of time waiting for the router, and the derived values of a new tube.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/rtc/sdp/session_description.hpp"
#include "platform/text/text.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/tube_registry/create_tube.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace router_test;
using namespace std::chrono_literals;

// A registry of its own with default options, driven through the process runtime from
// get_runtime(); the fixture shuts that runtime down after each test.
struct CreateRig {
    std::pair<SignalSender, platform::async::Receiver<SignalMessage>> signals =
        platform::async::unbounded_channel<SignalMessage>();
    std::shared_ptr<TubeRegistry> registry = TubeRegistry::make_separate(RegistryActorOptions{});

    CreateTubeRequest request(std::string conversation) const {
        // The client version set here appears later as the version attribute at the end of the
        // generated offer and answer.
        return CreateTubeRequest{.conversation_id = std::move(conversation),
                                 .settings = {},
                                 .trickle_ice = true,
                                 .callback_token = {},
                                 .vrelay_server = {},
                                 .client_version = "2.2.8",
                                 .vlt_config = std::nullopt,
                                 .offer = std::nullopt,
                                 .signal_sender = signals.first,
                                 .tube_id = std::nullopt,
                                 .python_handler_tx = std::nullopt,
                                 .capabilities = Capabilities::NONE};
    }
    CreateTubeOutcome create(CreateTubeRequest request) {
        return get_runtime()->block_on(registry->create_tube(std::move(request)));
    }
    RegistryMetrics metrics() {
        auto m = get_runtime()->block_on(registry->get_metrics());
        EXPECT_TRUE(m.has_value());
        return m ? *m : RegistryMetrics{};
    }
    // A registered tube whose channels carry these callback tokens (none: a channel without one).
    TubePtr add_tube(const std::string& id, std::vector<std::optional<std::string>> tokens) {
        // Inserted straight into both maps, bypassing the actor; each token becomes the metadata
        // of a channel named "channel-0", "channel-1", and so on, while an empty list leaves the
        // tube with no channels.
        auto tube = Tube::create(true, "conv-" + id, signals.first, id, Capabilities::NONE);
        int n = 0;
        for (auto& token : tokens) {
            tube->channel_metadata.value.emplace(
                fmt::format("channel-{}", n++),
                ChannelMetadata{token, std::nullopt, "2.2.8", false});
        }
        registry->maps()->tubes.insert(id, tube);
        registry->maps()->conversations.insert("conv-" + id, id);
        return tube;
    }
};

class TubeRegistryCreateTest : public ::testing::Test {
  protected:
    // Each test starts with log capture and the process registry in place; TearDown shuts the
    // process runtime so the next test starts from a fresh one.
    void SetUp() override {
        LogCapture::get();
        test_support::install_registry_holding_every_tube();
    }
    void TearDown() override { shutdown_runtime_sync(); }
};

TEST_F(TubeRegistryCreateTest, AnOfferThatIsNotBase64OfUtf8FailsBeforeAnyTubeExists) {
    CreateRig rig;
    const struct {
        const char* name;
        std::string offer;
        std::string error;
    } cases[] = {
        {"not base64", "v=0 not base64!", "Failed to decode initial_offer_sdp from base64"},
        {"padding missing", "dj0", "Failed to decode initial_offer_sdp from base64"},
        {"padding missing after a full group", "dj0wDQ",
         "Failed to decode initial_offer_sdp from base64"},
        {"stray bits", "dj1=", "Failed to decode initial_offer_sdp from base64"},
        {"url-safe alphabet", "__8=", "Failed to decode initial_offer_sdp from base64"},
        {"not UTF-8", platform::text::base64_encode("v=0\r\n\xff\xfe"),
         "Failed to convert decoded initial_offer_sdp to String"},
    };
    // A well-formed offer decodes to its SDP text.
    EXPECT_EQ(decode_initial_offer("dj0wDQo="), "v=0\r\n");
    uint64_t failures = 0;
    for (const auto& c : cases) {
        // A distinct conversation per case, so any metrics entry left behind can be traced to its
        // case.
        auto request = rig.request(std::string("conv-offer-") + c.name);
        request.offer = c.offer;
        // The id names no registered tube, so the offer is decoded instead of taking the reuse
        // path.
        request.tube_id = "offer-tube";
        auto r = rig.create(std::move(request));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // The free decoder gives the same error, so creation passes its message through unchanged.
        EXPECT_EQ(decode_initial_offer(c.offer), tl::make_unexpected(c.error)) << c.name;
        ++failures;
    }
    EXPECT_EQ(rig.registry->maps()->tubes.size(), 0u);
    EXPECT_EQ(rig.registry->maps()->conversations.size(), 0u);
    for (const auto& [conversation, m] :
         metrics::METRICS_COLLECTOR().get_metrics_snapshot().connections) {
        EXPECT_FALSE(conversation.starts_with("conv-offer-")) << conversation;
    }
    auto m = rig.metrics();
    // Each refused offer counts as a creation and as a failure, so the two counters are equal.
    EXPECT_EQ(m.total_creates, failures);
    EXPECT_EQ(m.total_failures, failures);
}

TEST_F(TubeRegistryCreateTest, ReuseNeedsOneOfTheTubesCallbackTokens) {
    CreateRig rig;
    // Three channels, the middle one with no token; the other tubes cover one tokenless channel,
    // no channels, and an empty-string token.
    rig.add_tube("with-tokens", {std::string("secret-1"), std::nullopt, std::string("secret-2")});
    rig.add_tube("tokenless", {std::nullopt});
    rig.add_tube("no-channels", {});
    rig.add_tube("empty-token", {std::string()});
    // Only a whole, exact match with a stored token is admitted: prefixes, longer strings and
    // wrong values fail, and an empty token never matches, even a channel whose token is also
    // empty.
    const struct {
        const char* tube;
        std::string token;
        bool admitted;
    } cases[] = {
        {"with-tokens", "wrong", false},     {"with-tokens", "secret-", false},
        {"with-tokens", "secret-12", false}, {"with-tokens", "", false},
        {"tokenless", "anything", false},    {"tokenless", "", false},
        {"no-channels", "anything", false},  {"empty-token", "", false},
        {"with-tokens", "secret-2", true},   {"with-tokens", "secret-1", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string conversation = fmt::format("conv-reuse-{}", n++);
        auto request = rig.request(conversation);
        request.tube_id = c.tube;
        request.callback_token = c.token;
        // An offer is not used on this path, not even decoded.
        request.offer = "not base64";
        auto r = rig.create(std::move(request));
        auto mapped = rig.registry->tube_id_for_conversation(conversation);
        if (c.admitted) {
            ASSERT_TRUE(r) << c.tube << "/" << c.token << ": " << r.error();
            // The data channel cannot be made on a tube without a peer connection; the reuse
            // still answers with the tube id alone.
            EXPECT_EQ(*r, (CreateTubeResult{{"tube_id", c.tube}}));
            EXPECT_EQ(mapped, c.tube);
        } else {
            ASSERT_FALSE(r) << c.tube << "/" << c.token;
            EXPECT_EQ(r.error(),
                      fmt::format("Unauthorized: callback_token does not match tube {}", c.tube));
            // A refused reuse leaves no mapping for the new conversation.
            EXPECT_FALSE(mapped) << c.tube << "/" << c.token;
        }
    }
    // Nothing was added to or taken from the tubes.
    EXPECT_EQ(rig.registry->maps()->tubes.size(), 4u);
    auto tube = rig.registry->get_by_tube_id("with-tokens");
    ASSERT_TRUE(tube);
    // An admitted reuse adds no channel metadata to the tube.
    EXPECT_EQ(tube->channel_metadata.value.size(), 3u);
    auto m = rig.metrics();
    EXPECT_EQ(m.total_creates, 10u);
    // The two admitted reuses are the only successes among ten creations.
    EXPECT_EQ(m.total_failures, 8u);

    size_t rejected = 0;
    size_t warned_channel = 0;
    for (const auto& line : LogCapture::get().lines()) {
        // No token value, right or wrong, may appear in any captured log line.
        for (const char* secret : {"secret-1", "secret-2", "wrong", "anything"}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
        if (line.message.starts_with("CreateTube rejected: callback_token does not match any "
                                     "existing channel on tube (tube_id: ")) {
            EXPECT_EQ(line.level, platform::log::Level::Warn);
            ++rejected;
        }
        if (line.message.starts_with("Failed to create data channel on existing tube: ")) {
            ++warned_channel;
        }
    }
    // One warning per refused case and one data-channel failure per admitted reuse.
    EXPECT_EQ(rejected, 8u);
    EXPECT_EQ(warned_channel, 2u);
}

TEST_F(TubeRegistryCreateTest, ARouterThatNeverAnswersRunsTheCreationOutOfTimeAndLeavesNothing) {
    auto& router = StandInRouter::get();
    const std::string device = router.new_device().config();
    router.server().reset();
    // The credentials request is answered only after a scripted delay, so the creation waits on
    // the router.
    router.server().script(
        kCredsPath,
        nlohmann::json::array(
            {{{"status", 200}, {"delay", 30}, {"body", R"({"username":"u","password":"p"})"}}}));
    // Scoped to this test: it sets the creation time-out to one second, the value quoted in the
    // error.
    router_test::ScopedEnv timeout("VELMORA_OSTREL_TUBE_CREATION_TIMEOUT_SECS", "1");
    CreateRig rig;
    auto request = rig.request("conv-timeout");
    request.tube_id = "timeout-tube";
    request.vrelay_server = "relay-timeout.test";
    request.vlt_config = device;
    request.callback_token = "cb-timeout";
    request.settings = {{"conversationType", "tunnel"}};
    const auto started = std::chrono::steady_clock::now();
    auto r = rig.create(std::move(request));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Tube creation timed out after 1s - check router connectivity and network");
    EXPECT_GE(took, 1s);
    // The abandoned router request does not hold the actor up.
    EXPECT_LT(took, 5s);
    // Exactly one credentials request reached the router; the timed-out creation made no further
    // requests.
    EXPECT_EQ(router.requests_to(kCredsPath).size(), 1u);

    // Nothing of the tube is left: not in the maps, not in the metrics.
    EXPECT_FALSE(rig.registry->get_by_tube_id("timeout-tube"));
    EXPECT_FALSE(rig.registry->get_by_conversation_id("conv-timeout"));
    // The tube's metrics entry disappears after the reply, so its absence is polled.
    EXPECT_TRUE(test_support::wait_until([] {
        return metrics::METRICS_COLLECTOR().get_metrics_snapshot().connections.count(
                   "conv-timeout") == 0;
    }));
    auto m = rig.metrics();
    EXPECT_EQ(m.total_creates, 1u);
    EXPECT_EQ(m.total_failures, 1u);
    // The only timed sample is the creation that ran the full second.
    EXPECT_GE(m.avg_create_time, std::chrono::seconds(1));
    // The actor takes the next command at once.
    auto mode = get_runtime()->block_on(rig.registry->is_server_mode());
    ASSERT_TRUE(mode);
    EXPECT_FALSE(*mode);
}

TEST_F(TubeRegistryCreateTest, AServerTubesOfferIsAnsweredByAClientTubeOfTheSameRegistry) {
    CreateRig rig;
    const std::string marker = std::string(kTestModeMarker) + "_registry";
    auto server = rig.request("conv-server");
    // An id that names no registered tube: the new tube takes it.
    server.tube_id = "server-tube";
    server.vlt_config = marker;
    server.vrelay_server = "relay.test";
    server.callback_token = "cb-server";
    server.settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    auto offered = rig.create(std::move(server));
    ASSERT_TRUE(offered) << offered.error();
    // A server tube answers with three keys: tube_id, actual_local_listen_addr and offer.
    EXPECT_EQ(offered->size(), 3u);
    EXPECT_EQ(offered->at("tube_id"), "server-tube");
    const auto& listen = offered->at("actual_local_listen_addr");
    EXPECT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
    EXPECT_NE(listen, "127.0.0.1:0");
    auto offer = decode_initial_offer(offered->at("offer"));
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->ends_with("a=velmora-webrtc:2.2.8\r\n"));
    EXPECT_NE(offer->find("m=application"), std::string::npos);
    // Creating a server tube turned the registry's server-mode flag on.
    auto mode = get_runtime()->block_on(rig.registry->is_server_mode());
    ASSERT_TRUE(mode);
    EXPECT_TRUE(*mode);

    auto client = rig.request("conv-client");
    // The server's base64 offer is passed back as received; with no tube_id given, the client tube
    // makes its own id.
    client.offer = offered->at("offer");
    client.vlt_config = marker;
    client.callback_token = "cb-client";
    client.settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:9000"}};
    auto answered = rig.create(std::move(client));
    ASSERT_TRUE(answered) << answered.error();
    // A client tube reports no listener, whatever its settings name.
    EXPECT_EQ(answered->size(), 2u);
    const auto client_id = answered->at("tube_id");
    EXPECT_EQ(client_id.size(), 36u);
    // The answer uses the same base64 encoding as offers, so the same decoder reads it.
    auto answer = decode_initial_offer(answered->at("answer"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ends_with("a=velmora-webrtc:2.2.8\r\n"));
    auto client_tube = rig.registry->get_by_conversation_id("conv-client");
    ASSERT_TRUE(client_tube);
    EXPECT_EQ(client_tube->id, client_id);
    EXPECT_FALSE(client_tube->is_server_mode);
    EXPECT_TRUE(rig.registry->get_by_tube_id("server-tube")->is_server_mode);

    // Both tubes are closed through the actor; their removal from the maps is polled for up to 40
    // seconds.
    for (const auto& id : {std::string("server-tube"), client_id}) {
        auto closed = get_runtime()->block_on(rig.registry->close_tube(id, std::nullopt));
        EXPECT_TRUE(closed) << id << ": " << closed.error();
    }
    EXPECT_TRUE(
        test_support::wait_until([&] { return rig.registry->maps()->tubes.size() == 0; }, 40s));
    EXPECT_EQ(rig.registry->maps()->conversations.size(), 0u);
}

TEST_F(TubeRegistryCreateTest, AnAnswerThatCannotBeMadeClosesAndRemovesTheRegisteredTube) {
    CreateRig rig;
    auto request = rig.request("conv-bad-offer");
    request.tube_id = "bad-offer-tube";
    request.vlt_config = std::string(kTestModeMarker) + "_registry";
    request.settings = {{"conversationType", "tunnel"}};
    const std::string offer = "this is no session description";
    // Encoded properly, so decoding succeeds and the failure comes from parsing the session
    // description.
    request.offer = platform::text::base64_encode(offer);
    auto r = rig.create(std::move(request));
    ASSERT_FALSE(r);
    // The tube's own text, wrapped once more: the prefix stands twice.
    auto unreadable =
        platform::rtc::sdp::SessionDescription::parse(platform::rtc::sdp::SdpType::Offer, offer);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(r.error(),
              "Failed to set remote description: Failed to set remote description: Unknown { "
              "tube_id: \"unknown\", reason: " +
                  platform::text::quoted("Failed to create session description: " +
                                         unreadable.error().text) +
                  " }");
    // The registered tube is removed after the failure, which is polled along with its metrics
    // entry.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return !rig.registry->get_by_tube_id("bad-offer-tube"); }, 40s));
    EXPECT_FALSE(rig.registry->get_by_conversation_id("conv-bad-offer"));
    EXPECT_TRUE(test_support::wait_until([] {
        return metrics::METRICS_COLLECTOR().get_metrics_snapshot().connections.count(
                   "conv-bad-offer") == 0;
    }));
}

// In these cases video is on only when use_tessel is the string "true", conversationType is the
// text rdp, vnc, http or rbi, guacd_params is an object, and an offer with an m=video line is
// given.
TEST(TubeRegistryCreationValuesTest, VideoOnlyForATesselGraphicalSessionWhoseOfferCarriesVideo) {
    const std::string video_offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    auto settings = [](nlohmann::json tessel, nlohmann::json type) {
        ProtocolSettings s;
        s["guacd_params"] = nlohmann::json{{"use_tessel", std::move(tessel)}};
        s["conversationType"] = std::move(type);
        return s;
    };
    const struct {
        const char* name;
        ProtocolSettings settings;
        std::optional<std::string> offer;
        bool video;
    } cases[] = {
        {"rdp", settings("true", "rdp"), video_offer, true},
        {"vnc", settings("true", "vnc"), video_offer, true},
        {"http", settings("true", "http"), video_offer, true},
        {"rbi", settings("true", "rbi"), video_offer, true},
        {"no offer", settings("true", "rdp"), std::nullopt, false},
        {"offer without video", settings("true", "rdp"),
         std::string("v=0\r\nm=application 9 x\r\n"), false},
        {"use_tessel as a boolean", settings(true, "rdp"), video_offer, false},
        {"use_tessel false", settings("false", "rdp"), video_offer, false},
        {"ssh", settings("true", "ssh"), video_offer, false},
        {"type not a text", settings("true", 1), video_offer, false},
        {"no guacd_params", {{"conversationType", "rdp"}}, video_offer, false},
        {"guacd_params not an object",
         {{"conversationType", "rdp"}, {"guacd_params", "use_tessel"}},
         video_offer,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creation_video_enabled(c.settings, c.offer), c.video) << c.name;
    }
}

TEST(TubeRegistryCreationValuesTest, TheReportedListenAddressKeepsTheGivenHost) {
    const struct {
        const char* name;
        ProtocolSettings settings;
        uint16_t port;
        std::string address;
    } cases[] = {
        {"host with another port", {{"local_listen_addr", "0.0.0.0:9000"}}, 9001, "0.0.0.0:9001"},
        {"absent", {}, 40000, "127.0.0.1:40000"},
        {"not a text", {{"local_listen_addr", 9000}}, 5, "127.0.0.1:5"},
        {"host only", {{"local_listen_addr", "127.0.0.2"}}, 7, "127.0.0.2:7"},
        {"bracketed IPv6", {{"local_listen_addr", "[::1]:9000"}}, 9002, "[::1]:9002"},
        {"bare IPv6", {{"local_listen_addr", "::1"}}, 9003, "[::1]:9003"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(creation_listen_address(c.settings, c.port), c.address) << c.name;
    }
}

}  // namespace
