#include <thread>

#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

struct VanishCase {
    const char* name;
    // The survivor's upper layers keep sending (as DTLS and SCTP do while they have data out).
    bool keep_sending;
    IceSettings settings;
    std::chrono::milliseconds disconnected_within;
    std::chrono::milliseconds failed_within;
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

class PeerVanishes : public testing::TestWithParam<VanishCase> {};

TEST_P(PeerVanishes, SurvivorGoesDisconnectedThenFailed) {
    ICE_REQUIRE_LOOPBACK_ONLY();
    const auto& c = GetParam();
    PeerSet set;
    Peer& survivor = set.add("survivor", Role::Controlling, {}, c.settings);
    Peer& gone = set.add("gone", Role::Controlled, {}, c.settings);
    signal(survivor, gone, Signalling::Trickle);
    ASSERT_TRUE(connected(survivor));
    ASSERT_TRUE(connected(gone));
    ASSERT_TRUE(exchange(survivor, gone, 5, 100));
    ASSERT_TRUE(exchange(gone, survivor, 5, 100));

    // Idle for longer than the disconnected timeout first: keep-alives alone must hold it up.
    std::this_thread::sleep_for(c.settings.disconnected_timeout * 3 / 2);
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
    bool disconnected = survivor.wait_state({ConnectionState::Disconnected}, c.disconnected_within);
    auto disconnected_after = std::chrono::steady_clock::now() - vanished;
    bool failed = survivor.wait_state({ConnectionState::Failed}, c.failed_within);
    auto failed_after = std::chrono::steady_clock::now() - vanished;
    stop = true;
    sender.join();

    EXPECT_TRUE(disconnected) << "not disconnected within " << c.disconnected_within.count()
                              << " ms";
    EXPECT_TRUE(failed) << "not failed within " << c.failed_within.count() << " ms more";
    auto states = survivor.states();
    auto at = [&](ConnectionState s) { return std::find(states.begin(), states.end(), s); };
    EXPECT_LT(at(ConnectionState::Disconnected), at(ConnectionState::Failed));
    if (c.keep_sending) {
        EXPECT_GE(disconnected_after, c.settings.disconnected_timeout);
        EXPECT_GE(failed_after, c.settings.failed_timeout);
    }
    EXPECT_FALSE(survivor.send({1})) << "a failed link still takes packets";
}

INSTANTIATE_TEST_SUITE_P(
    Links, PeerVanishes,
    testing::Values(
        // Silence after sending: the configured timeouts, to a tick.
        VanishCase{"WhileSending", true, timers(1000, 3000, 200), 2000ms, 3000ms},
        // Nothing sent: libnice's consent freshness notices (5 to 10 s), which stands for the
        // disconnected timeout having passed; failed follows after the rest of the failed one.
        VanishCase{"WhileIdle", false, timers(1000, 3000, 200), 15000ms, 3000ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
