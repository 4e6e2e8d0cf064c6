// Peer-connection creation through the isolated API: its ICE timers, its TURN-failure circuit,
// the ICE-agent permit, the transport policy, the candidate pool size and the video track.
#include <gtest/gtest.h>

#include <thread>

#include "test-support/coturn.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// This adds nothing to CoreFixture; each test uses its runtime and its run helper.
class IsolatedApiTest : public CoreFixture {};

// The only ICE server is a TURN URL on a port taken from free_port, with an empty username and an
// empty credential.
rtc::RtcConfiguration turn_without_credentials() {
    rtc::RtcConfiguration c;
    // A closed loopback port; without credentials the stack refuses the server at creation.
    c.ice_servers = {
        rtc::IceServer{{fmt::format("turn:127.0.0.1:{}", test_support::free_port())}, "", ""}};
    return c;
}

// Five TURN failures go through one IsolatedWebRtcApi, and the breaker must trip on the fifth and
// no earlier. After that, creation is refused without a log line or a counter change.
TEST_F(IsolatedApiTest, TheFifthTurnFailureOpensTheCircuitAndLaterCallsFailAtOnce) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    // A std::nullopt conversation id appears as "-" in every log line checked below.
    auto api = IsolatedWebRtcApi::create("turn-tube", std::nullopt, runtime);
    // The ICE timers are read back as create set them: 30s to disconnected, 60s to failed and a
    // 200ms keepalive, with one log line reporting all three.
    const auto& ice = api->api().setting_engine().ice();
    EXPECT_EQ(ice.disconnected_timeout, 30s);
    EXPECT_EQ(ice.failed_timeout, 60s);
    EXPECT_EQ(ice.keepalive_interval, 200ms);
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Configured ICE timeouts for tube turn-tube (conversation_id: -, "
                         "disconnected: 30s, failed: 60s, keepalive: 200ms)"));
    const std::string circuit_line =
        "Circuit breaker OPEN for tube turn-tube (conversation_id: -) after 5 TURN failures";
    // Round i expects failure #i and total_errors i, so the TURN count and the total error count
    // rise together. The circuit line must appear only when i is 5, and healthy() must turn false
    // in that same round.
    for (int i = 1; i <= 5; ++i) {
        auto r = run(api->new_peer_connection(turn_without_credentials()));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("TURN"), std::string::npos) << r.error().message;
        EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                             fmt::format("TURN failure in isolated API for tube turn-tube "
                                         "(conversation_id: -, failure #{}, total_errors:{})",
                                         i, i)));
        EXPECT_EQ(logs.has(kWebrtcCoreTarget, circuit_line), i == 5) << i;
        EXPECT_EQ(api->healthy(), i < 5) << i;
    }
    // The breaker-open line is logged at Error level, not merely present.
    EXPECT_EQ(logs.level_of(circuit_line), platform::log::Level::Error);
    // The log size is taken before the refused call, so the final check shows that the refusal
    // logged nothing.
    auto lines_before = logs.lines().size();
    // Once the circuit is open, even an empty configuration that needs no TURN is refused, and
    // both counters stay at 5.
    auto refused = run(api->new_peer_connection(rtc::RtcConfiguration{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Tube WebRTC API circuit breaker open");
    EXPECT_EQ(api->error_count(), 5u);
    EXPECT_EQ(api->turn_failure_count(), 5u);
    EXPECT_EQ(logs.lines().size(), lines_before);
}

// Six non-TURN failures, one more than the TURN threshold, still leave the API healthy with a TURN
// count of zero, and a good configuration succeeds afterwards.
TEST_F(IsolatedApiTest, OtherFailuresAreCountedButNeverOpenTheCircuit) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    auto api = IsolatedWebRtcApi::create("plain-tube", "conv-1", runtime);
    rtc::RtcConfiguration bad;
    // A "stun:" URL with no host makes creation fail with an error that is not counted as a TURN
    // failure.
    bad.ice_servers = {rtc::IceServer{{"stun:"}, "", ""}};
    for (int i = 1; i <= 6; ++i) {
        auto r = run(api->new_peer_connection(bad));
        ASSERT_FALSE(r);
        // The log line carries the error's own text, so the expected line is rebuilt from
        // r.error() on each round.
        EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                             fmt::format("WebRTC error in isolated API for tube plain-tube "
                                         "(conversation_id: conv-1, error #{}): {}",
                                         i, r.error().message)));
    }
    EXPECT_TRUE(api->healthy());
    EXPECT_EQ(api->turn_failure_count(), 0u);
    auto made = run(api->new_peer_connection(rtc::RtcConfiguration{}));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Successful peer connection created for tube plain-tube "
                         "(conversation_id: conv-1)"));
    run((*made)->close());
}

// Only the two limits these tests vary are set; the other ResourceLimits fields keep their
// defaults.
ResourceManager manager_with(size_t agents, size_t interfaces) {
    ResourceLimits limits;
    limits.max_concurrent_ice_agents = agents;
    limits.max_interfaces_per_agent = interfaces;
    return ResourceManager::create(limits);
}

// With a limit of one ICE agent, a second creation is refused and counted. The permit comes back
// only when every copy of the first connection has been destroyed.
TEST_F(IsolatedApiTest, CreationNeedsAnIceAgentPermitAndGivesItBackWhenTheLastCloneGoes) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    auto manager = manager_with(1, 8);
    PeerConnectionOptions o;
    o.tube_id = "permit-1";
    o.runtime = runtime;
    o.resource_manager = manager;
    // The first creation takes the single permit, so active_ice_agents reads 1.
    auto first = run(WebRtcPeerConnection::create(o));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(manager.active_ice_agents(), 1u);

    o.tube_id = "permit-2";
    // The second tube uses the same manager. It is refused with the exhaustion text, logged under
    // its own tube_id, and counted once in resource_exhaustion_errors.
    auto refused = run(WebRtcPeerConnection::create(o));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Resource exhausted: ice_agents limit (1) exceeded");
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "ICE agent resource exhausted: ice_agents limit (1) exceeded (tube_id: "
                         "permit-2, conversation_id: -)"));
    EXPECT_EQ(manager.get_stats().resource_exhaustion_errors, 1u);

    {
        // The copy closes the shared peer connection and leaves scope, but *first still holds the
        // permit.
        WebRtcPeerConnection clone = *first;
        run(clone.peer_connection->close());
    }
    // Assigning an error destroys the last WebRtcPeerConnection copy. Only then does the count
    // fall to 0 and a new creation succeed.
    first = tl::make_unexpected(std::string("dropped"));
    EXPECT_EQ(manager.active_ice_agents(), 0u);
    auto again = run(WebRtcPeerConnection::create(o));
    ASSERT_TRUE(again) << again.error();
    run(again->peer_connection->close());
}

// Copies of a WebRtcPeerConnection share their flags and counters, and of two calls completing the
// same restart, only the first counts.
TEST_F(IsolatedApiTest, ClonesShareEveryFlagAndAnAnsweredRestartCountsOnce) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    PeerConnectionOptions o;
    o.tube_id = "clone";
    o.conversation_id = "conv-c";
    o.runtime = runtime;
    auto made = run(WebRtcPeerConnection::create(o));
    ASSERT_TRUE(made) << made.error();
    // The copy shares is_closing, remote_candidate_count and the peer connection itself: a store
    // through the copy is read back through the original.
    WebRtcPeerConnection clone = *made;
    clone.is_closing->store(true);
    clone.remote_candidate_count->store(7);
    EXPECT_TRUE(made->is_closing->load());
    EXPECT_EQ(made->remote_candidate_count->load(), 7u);
    EXPECT_EQ(clone.peer_connection, made->peer_connection);

    // The timestamp is zeroed and the test sleeps 5ms, so any value update_activity writes is
    // above 0, whichever copy calls it.
    made->last_activity_ms->store(0);
    std::this_thread::sleep_for(5ms);
    clone.update_activity();
    EXPECT_GT(made->last_activity_ms->load(), 0u);

    // The restart flag is set through one copy and completed through both. The first call clears
    // the flag and records one success in the circuit breaker; the second finds no restart in
    // progress and only logs that.
    clone.ice_restart_in_progress->store(true);
    made->complete_ice_restart();
    clone.complete_ice_restart();
    EXPECT_FALSE(made->ice_restart_in_progress->load());
    EXPECT_EQ(made->circuit_breaker.metrics().successful_requests.load(), 1u);
    // count is used rather than has, so a second success line would fail the test.
    EXPECT_EQ(logs.count(kWebrtcCoreTarget,
                         "ICE restart completed successfully - answer received and applied "
                         "(tube_id: clone, conversation_id: conv-c)"),
              1u);
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "complete_ice_restart called but no restart was in progress (tube_id: "
                         "clone, conversation_id: conv-c)"));
    run(made->peer_connection->close());
}

TEST_F(IsolatedApiTest, TheConfigurationGetsThePolicyOfTurnOnlyAndThePoolSizeOfTheLimits) {
    REQUIRE_LOOPBACK_ONLY();
    // Each case gives turn_only, the policy asked in the configuration and
    // max_interfaces_per_agent, then the policy and pool size the connection must end up with.
    struct Case {
        bool turn_only;
        rtc::IceTransportPolicy asked;
        size_t interfaces;
        rtc::IceTransportPolicy policy;
        uint8_t pool;
    } cases[] = {
        {false, rtc::IceTransportPolicy::Relay, 8, rtc::IceTransportPolicy::All, 8},
        {true, rtc::IceTransportPolicy::All, 8, rtc::IceTransportPolicy::Relay, 8},
        {false, rtc::IceTransportPolicy::All, 300, rtc::IceTransportPolicy::All, 255},
    };
    // turn_only alone decides the policy: Relay asked without turn_only becomes All, and All with
    // turn_only becomes Relay. The pool size follows max_interfaces_per_agent but stops at 255, so
    // 300 interfaces give a pool of 255, the largest uint8_t.
    for (const auto& c : cases) {
        PeerConnectionOptions o;
        o.tube_id = "config";
        o.runtime = runtime;
        o.turn_only = c.turn_only;
        o.resource_manager = manager_with(10, c.interfaces);
        rtc::RtcConfiguration asked;
        asked.ice_transport_policy = c.asked;
        o.configuration = asked;
        auto pc = run(WebRtcPeerConnection::create(o));
        ASSERT_TRUE(pc) << pc.error();
        auto used = pc->peer_connection->get_configuration();
        EXPECT_EQ(used.ice_transport_policy, c.policy);
        EXPECT_EQ(used.ice_candidate_pool_size, c.pool);
        // The keepalive interval is 60s in every case, whatever the three varied inputs are.
        EXPECT_EQ(pc->keepalive_interval, platform::async::Duration::from_secs(60));
        run(pc->peer_connection->close());
    }
}

TEST_F(IsolatedApiTest, AVideoTrackTheConnectionRefusesFailsTheCreation) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    auto plain = IsolatedWebRtcApi::create("plain", std::nullopt, runtime);
    auto video = IsolatedWebRtcApi::new_with_video("video", std::nullopt, runtime);
    ASSERT_TRUE(video) << video.error();
    auto track = (*video)->video_track();
    // Each case pairs the API that makes the connection, the track to add (null for none), whether
    // to close the connection first, and the exact error text expected.
    struct Case {
        const char* tube;
        std::shared_ptr<IsolatedWebRtcApi> connection_api;
        std::shared_ptr<rtc::media::TrackLocalStaticSample> track;
        bool closed;
        std::string error;  // empty: added, or nothing to add
    } cases[] = {
        {"vt-added", *video, track, false, ""},
        {"vt-none", plain, nullptr, false, ""},
        {"vt-no-codec", plain, track, false,
         "add_track failed for tube vt-no-codec: the connection's media engine has no codec for "
         "a track of kind video"},
        {"vt-closed", *video, track, true,
         "add_track failed for tube vt-closed: the peer connection is closed"},
    };
    for (const auto& c : cases) {
        auto pc = run(c.connection_api->new_peer_connection({}));
        ASSERT_TRUE(pc) << c.tube;
        // The connection is closed before add_video_track, which brings out the closed-connection
        // refusal even on an API that has a video codec.
        if (c.closed) {
            run((*pc)->close());
        }
        // An outer failure carries the error text; on success, the inner value is present only
        // when a track was given.
        auto added = run(add_video_track(*pc, c.track, c.tube, "conv-v"));
        const std::string registered = fmt::format(
            "Video track registered with peer connection (tube_id: {}, conversation_id: conv-v)",
            c.tube);
        if (c.error.empty()) {
            ASSERT_TRUE(added) << c.tube << ": " << added.error();
            // A null track succeeds with an empty result and logs no registration.
            EXPECT_EQ(added->has_value(), c.track != nullptr) << c.tube;
            EXPECT_EQ(logs.has(kWebrtcCoreTarget, registered), c.track != nullptr) << c.tube;
        } else {
            ASSERT_FALSE(added) << c.tube;
            EXPECT_EQ(added.error(), c.error);
            // A refused track must leave no registration line behind.
            EXPECT_FALSE(logs.has(kWebrtcCoreTarget, registered)) << c.tube;
        }
        run((*pc)->close());
    }

    // Creation with video registers the track the same way and keeps it with its sender.
    PeerConnectionOptions o;
    o.tube_id = "vt-created";
    o.conversation_id = "conv-w";
    o.runtime = runtime;
    // With with_video set, create builds the track itself. It must come with a sender and log the
    // same registration line.
    o.with_video = true;
    auto created = run(WebRtcPeerConnection::create(o));
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(created->video_track);
    EXPECT_TRUE(created->video_track->sender);
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Video track registered with peer connection (tube_id: vt-created, "
                         "conversation_id: conv-w)"));
    run(created->peer_connection->close());
}

TEST_F(IsolatedApiTest, TurnOnlyGathersRelayCandidatesOnly) {
    REQUIRE_LOOPBACK_ONLY();
    std::string why;
    // Coturn starts a TURN server on loopback; when that fails, why holds the reason and the
    // assertion prints it.
    auto turn = test_support::Coturn::start(&why);
    ASSERT_TRUE(turn) << why;
    rtc::RtcConfiguration c;
    c.ice_servers = {
        rtc::IceServer{{fmt::format("turn:127.0.0.1:{}?transport=udp", turn->port())}, "u", "p"}};
    PeerConnectionOptions o;
    o.configuration = c;
    o.turn_only = true;
    CorePeer& p = make("relay-only", true, o);
    ASSERT_TRUE(p.pc);
    // relay_candidates is spawned to move the peer's candidates from p.receiver into p.signals,
    // where they are inspected below.
    runtime->spawn(relay_candidates(std::move(*p.receiver), nullptr, p.signals));
    auto offer = run(create_session_description(p.pc, true));
    ASSERT_TRUE(offer) << offer.error();
    // The wait ends at the first message with empty data, which the loop below skips as an end
    // marker rather than a candidate.
    ASSERT_TRUE(p.signals->wait_for([](const SignalMessage& m) { return m.data.empty(); }, 20s));
    auto seen = p.signals->snapshot();
    size_t relays = 0;
    for (const auto& m : seen) {
        if (m.data.empty()) {
            continue;
        }
        // Every non-empty candidate must be of type relay; a host or srflx candidate fails here.
        EXPECT_NE(m.data.find(" typ relay"), std::string::npos) << m.data;
        ++relays;
    }
    // At least one relay candidate is required, so an empty gathering also fails.
    EXPECT_GE(relays, 1u);
}

}  // namespace
}  // namespace webrtc_core_test
