#include <thread>

#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

struct VanishCase {
    const char* name;
    // The survivor's upper layers keep sending (as DTLS and SCTP do while they have data out).
    bool keep_sending;
};

void PrintTo(const VanishCase& c, std::ostream* os) {
    *os << c.name;
}

IceSettings timers(int disconnected_ms, int failed_ms, int keepalive_ms) {
    IceSettings s;
    s.disconnected_timeout = std::chrono::milliseconds(disconnected_ms);
    s.failed_timeout = std::chrono::milliseconds(failed_ms);
    s.keepalive_interval = std::chrono::milliseconds(keepalive_ms);
    return s;
}

// Short timers: disconnected after 1 s of silence, failed after 3 s, a check every 200 ms.
const IceSettings kQuick = timers(1000, 3000, 200);
// The silence counts from the peer's last answer, up to a check interval and a liveness tick
// (200 ms each) before it vanished, and is noticed at a tick: the states may come that much
// earlier or later than the timeouts after the vanishing.
constexpr auto kSlack = 500ms;

class PeerVanishes : public testing::TestWithParam<VanishCase> {};

TEST_P(PeerVanishes, SurvivorGoesDisconnectedThenFailedWithinTheTimeouts) {
    REQUIRE_LOOPBACK_ONLY();
    const auto& c = GetParam();
    PeerSet set;
    Peer& survivor = set.add("survivor", Role::Controlling, {}, kQuick);
    Peer& gone = set.add("gone", Role::Controlled, {}, kQuick);
    signal(survivor, gone, Signalling::Trickle);
    ASSERT_TRUE(connected(survivor));
    ASSERT_TRUE(connected(gone));
    ASSERT_TRUE(exchange(survivor, gone, 5, 100));
    ASSERT_TRUE(exchange(gone, survivor, 5, 100));

    // Idle for longer than the disconnected timeout first: consent checks alone hold it up.
    std::this_thread::sleep_for(kQuick.disconnected_timeout * 3 / 2);
    auto before = survivor.states().back();
    EXPECT_TRUE(before == ConnectionState::Connected || before == ConnectionState::Completed)
        << "an idle, healthy link was reported " << name(before);

    gone.close();
    auto vanished = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (c.keep_sending && !stop) {
            survivor.send({0x17, 0xfe, 0xfd});
            std::this_thread::sleep_for(50ms);
        }
    });
    bool disconnected =
        survivor.wait_state({ConnectionState::Disconnected}, kQuick.disconnected_timeout + kSlack);
    auto disconnected_after = std::chrono::steady_clock::now() - vanished;
    bool failed = survivor.wait_state({ConnectionState::Failed}, kQuick.failed_timeout);
    auto failed_after = std::chrono::steady_clock::now() - vanished;
    stop = true;
    sender.join();

    EXPECT_TRUE(disconnected) << "not disconnected within the disconnected timeout";
    EXPECT_TRUE(failed) << "not failed within the failed timeout";
    // Both count from the peer's last answer: as far apart as the two timeouts, give or take the
    // ticks that noticed them.
    auto apart = failed_after - disconnected_after;
    auto timeouts_apart = kQuick.failed_timeout - kQuick.disconnected_timeout;
    EXPECT_GE(apart, timeouts_apart - kSlack) << "failed before its timeout";
    EXPECT_LE(failed_after, kQuick.failed_timeout + kSlack) << "failed late";
    auto states = survivor.states();
    auto at = [&](ConnectionState s) { return std::find(states.begin(), states.end(), s); };
    EXPECT_LT(at(ConnectionState::Disconnected), at(ConnectionState::Failed));
    EXPECT_FALSE(survivor.send({1})) << "a failed link still takes packets";
}

INSTANTIATE_TEST_SUITE_P(Links, PeerVanishes,
                         testing::Values(VanishCase{"WhileSending", true},
                                         // Nothing to answer but the consent checks.
                                         VanishCase{"WhileIdle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets that call for no answer (as SCTP acknowledgements do) flow one way to a peer that is
// there but has nothing to say: its answers to the consent checks keep the link up.
TEST(SilentPeer, OneWayTrafficStaysConnectedPastTheTimeouts) {
    REQUIRE_LOOPBACK_ONLY();
    PeerSet set;
    Peer& talker = set.add("talker", Role::Controlling, {}, kQuick);
    Peer& listener = set.add("listener", Role::Controlled, {}, kQuick);
    signal(talker, listener, Signalling::Trickle);
    ASSERT_TRUE(connected(talker));
    ASSERT_TRUE(connected(listener));

    auto until = std::chrono::steady_clock::now() + kQuick.failed_timeout + kSlack;
    uint32_t sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(talker.send(numbered_packet(sent++, 100))) << "the link was dropped";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(listener.wait_received(sent, 2s));
    for (Peer* p : {&talker, &listener}) {
        for (auto s : p->states()) {
            EXPECT_TRUE(s != ConnectionState::Disconnected && s != ConnectionState::Failed)
                << p->name() << " reported a live link " << name(s);
        }
    }
}

}  // namespace
