// Datagrams sent while sends are held leave together at the last release: none lost, none
// reordered, none left behind, however many batches they fill.
#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

TEST(AgentHeldSends, LeaveAtTheLastReleaseAllAndInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    PeerSet set;
    Peer& a = set.add("controlling", Role::Controlling);
    Peer& b = set.add("controlled", Role::Controlled);
    signal(a, b, Signalling::Trickle);
    ASSERT_TRUE(connected(a)) << "controlling side never connected";
    ASSERT_TRUE(connected(b)) << "controlled side never connected";

    // Records of a full packet's size with shorter ones between them (each ends a segmented
    // run), more than one batch holds by count and by bytes.
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t n = 0; n < 150; ++n) {
        sent.push_back(numbered_packet(n, n % 7 == 6 ? 300 : 1237));
    }
    a.call([&](IceAgent& x) {
        x.hold_sends();
        x.hold_sends();
        for (const auto& p : sent) {
            EXPECT_TRUE(x.send(p));
        }
        x.release_sends();
    });
    EXPECT_FALSE(b.wait_received(sent.size(), 300ms))
        << "the inner release let go of what the outer hold still covers";
    EXPECT_LT(b.received_count(), sent.size());

    a.call([](IceAgent& x) { x.release_sends(); });
    ASSERT_TRUE(b.wait_received(sent.size(), 5s)) << "held datagrams were lost";
    EXPECT_EQ(b.received(), sent) << "held datagrams arrived out of order";

    // Unheld, a datagram leaves at once.
    auto single = numbered_packet(999, 64);
    EXPECT_TRUE(a.send(single));
    ASSERT_TRUE(b.wait_received(sent.size() + 1, 5s));
    EXPECT_EQ(b.received().back(), single);
}

}  // namespace
