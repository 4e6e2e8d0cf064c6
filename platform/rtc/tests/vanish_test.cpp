// A peer that disappears without a word (its process killed) drives the survivor to
// disconnected and then to failed, within the timeouts of the setting engine; a peer that is
// there but has nothing to send keeps the link up.
#include <thread>

#include "test-support/aiortc_peer.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

TEST(PeerVanishes, SurvivorGoesDisconnectedThenFailedWithinTheTimeouts) {
    REQUIRE_LOOPBACK_ONLY();
    SettingEngine settings;
    settings.set_ice_timeouts(1000ms, 3000ms, 200ms);
    PeerFixture f(settings);
    Peer& survivor = f.add();
    AiortcSession s = connect_aiortc(survivor, AiortcRole::Offers);
    ASSERT_TRUE(s.channel);
    ASSERT_TRUE(s.log->messages.wait_size(std::size(kAiortcGreetings)));

    // Idle past the disconnected timeout first: aiortc's answers to our consent checks hold it up.
    std::this_thread::sleep_for(1500ms);
    for (auto st : survivor.states->snapshot()) {
        ASSERT_NE(st, PeerConnectionState::Disconnected) << "an idle link to aiortc was dropped";
    }

    s.aiortc->kill();
    auto vanished = std::chrono::steady_clock::now();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            (void)s.channel->send_binary(pattern(100, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    bool disconnected = survivor.wait_state(PeerConnectionState::Disconnected, 3s) ||
                        survivor.pc->connection_state() == PeerConnectionState::Failed;
    auto disconnected_after = std::chrono::steady_clock::now() - vanished;
    bool failed = survivor.wait_state(PeerConnectionState::Failed, 5s);
    auto failed_after = std::chrono::steady_clock::now() - vanished;
    sending = false;
    sender.join();

    EXPECT_TRUE(disconnected) << "not disconnected within 3 s";
    EXPECT_TRUE(failed) << "not failed within 5 s more";
    auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Both count from aiortc's last answer (shortly before the kill): 2 s apart, each noticed at
    // a liveness tick (200 ms) and seen here by polling.
    EXPECT_GE(ms(failed_after - disconnected_after), 1500) << "failed before its timeout";
    auto states = survivor.states->snapshot();
    auto at = [&](PeerConnectionState st) { return std::find(states.begin(), states.end(), st); };
    EXPECT_LT(at(PeerConnectionState::Disconnected), at(PeerConnectionState::Failed))
        << "disconnected must come first";
    EXPECT_EQ(survivor.pc->ice_connection_state(), IceConnectionState::Failed);
    std::printf("disconnected after %lld ms, failed after %lld ms\n",
                static_cast<long long>(ms(disconnected_after)),
                static_cast<long long>(ms(failed_after)));
}

// Two healthy connections left idle after an exchange, for longer than the failed timeout. The
// last packet each end sent may be one the peer never answers (an SCTP SACK): only the answers to
// the consent checks come back, and they must hold the link up.
TEST(IdleLink, StaysConnectedLongerThanTheTimeouts) {
    REQUIRE_LOOPBACK_ONLY();
    SettingEngine settings;
    settings.set_ice_timeouts(1000ms, 3000ms, 200ms);
    PeerFixture f(settings);
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "idle");
    ASSERT_TRUE(ch.theirs);
    ASSERT_TRUE(ch.mine->send_binary(pattern(10, 1)));
    ASSERT_TRUE(ch.their_log->messages.wait_size(1));
    std::this_thread::sleep_for(4s);
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(p->pc->connection_state(), PeerConnectionState::Connected);
        for (auto s : p->states->snapshot()) {
            EXPECT_NE(s, PeerConnectionState::Disconnected) << "a healthy idle link was dropped";
        }
    }
}

}  // namespace
}  // namespace rtc_test
