// Two real peers, one of which vanishes without a word (aiortc in a child process, killed): the
// other reports the lost connection and then restarts ICE or closes the tube, as trickle ICE
// decides.
#include <gtest/gtest.h>

#include "test-support/aiortc_peer.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {

using test_support::CloseRequest;
using test_support::FakeTube;
using test_support::FakeTubeRegistry;

namespace {

using namespace std::chrono_literals;

class VanishTest : public CoreFixture, public ::testing::WithParamInterface<bool> {};

std::vector<SignalMessage> drain_until(CorePeer& p,
                                       const std::function<bool(const SignalMessage&)>& last,
                                       std::chrono::milliseconds limit) {
    std::vector<SignalMessage> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto m = p.receiver->try_recv()) {
            out.push_back(std::move(*m));
            if (last(out.back())) {
                break;
            }
            continue;
        }
        std::this_thread::sleep_for(10ms);
    }
    return out;
}

TEST_P(VanishTest, ThePeerThatStaysReportsTheLossThenRestartsOrCloses) {
    REQUIRE_LOOPBACK_ONLY();
    const bool trickle = GetParam();
    setenv("VELMORA_OSTREL_ICE_DISCONNECTED_WAIT_SECS", "0", 1);
    setenv("VELMORA_WEBRTC_DISABLE_CONNECTIVITY_CHECK", "1", 1);
    setenv("VELMORA_OSTREL_ICE_RESTART_ANSWER_TIMEOUT_SECS", "1", 1);
    auto registry = FakeTubeRegistry::install();
    PeerConnectionOptions o;
    o.ice_timers = IceTimers{2s, 4s, 200ms};
    CorePeer& a = make("stays", trickle, o);
    ASSERT_TRUE(a.pc);
    auto tube = registry->add("stays", a.pc);
    tube->status()->value = TubeStatus::Connecting;

    test_support::Peer peer(runtime, a.pc->peer_connection);
    // After the harness's own handler: the tube's handler is the one that stays installed.
    install_connection_state_handler(tube->status(), *a.pc);
    auto session = test_support::connect_aiortc(peer, test_support::AiortcRole::Answers);
    ASSERT_TRUE(session.aiortc && session.channel);
    ASSERT_TRUE(
        test_support::wait_until([&] { return tube->status()->value == TubeStatus::Active; }));

    session.aiortc->kill();
    auto is_state = [](const SignalMessage& m, const char* data) {
        return m.kind == "connection_state_changed" && m.data == data;
    };
    if (trickle) {
        // Lost, then restarted: the offer goes to Python; nobody answers, so the tube closes.
        auto seen = drain_until(
            a, [](const SignalMessage& m) { return m.kind == "ice_restart_offer"; }, 20s);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, "ice_restart_offer");
        EXPECT_GE(tube->marked_lost->load(), 1);
        ASSERT_TRUE(registry->close_requests->wait_size(1, 20s));
        EXPECT_EQ(registry->close_requests->snapshot()[0].reason, CloseConnectionReason::Timeout);
    } else {
        // Lost, reported, then failed: reported again and the tube closes.
        auto seen = drain_until(
            a, [&](const SignalMessage& m) { return is_state(m, "failed"); }, 30s);
        std::vector<std::string> states;
        for (auto& m : seen) {
            if (m.kind == "connection_state_changed") {
                states.push_back(m.data);
            }
        }
        EXPECT_EQ(states, (std::vector<std::string>{"connected", "disconnected", "failed"}));
        ASSERT_TRUE(registry->close_requests->wait_size(1, 20s));
        EXPECT_EQ(registry->close_requests->snapshot()[0].reason,
                  CloseConnectionReason::ConnectionFailed);
        EXPECT_EQ(tube->status()->value, TubeStatus::Failed);
        EXPECT_EQ(tube->marked_lost->load(), 0);
    }
    EXPECT_TRUE(a.pc->is_closing->load());
}

INSTANTIATE_TEST_SUITE_P(Modes, VanishTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trickle" : "NonTrickle"; });

}  // namespace
}  // namespace webrtc_core_test
