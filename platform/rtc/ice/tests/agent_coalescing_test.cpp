// A burst of equal datagrams reaches the layer above whole and in order, one packet per datagram
// by default, and in fewer, larger packets where the receiving side lets the kernel coalesce.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

bool kernel_coalesces() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    bool ok = fd >= 0 && setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& packets, size_t from = 0) {
    std::vector<uint8_t> all;
    for (size_t i = from; i < packets.size(); ++i) {
        all.insert(all.end(), packets[i].begin(), packets[i].end());
    }
    return all;
}

class AgentCoalescing : public ::testing::TestWithParam<bool> {};

TEST_P(AgentCoalescing, ABurstArrivesWholeAndInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    const bool coalescing = GetParam();
    if (coalescing && !kernel_coalesces()) {
        GTEST_SKIP() << "the kernel does not coalesce received UDP datagrams";
    }
    PeerSet set;
    Peer& a = set.add("controlling", Role::Controlling);
    Peer& b = set.add("controlled", Role::Controlled);
    b.call([&](IceAgent& x) { x.set_receive_coalescing(coalescing); });
    signal(a, b, Signalling::Trickle);
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(connected(b));
    ASSERT_TRUE(exchange(a, b, 3, 100));  // the pair is selected and the path warm

    // Equal datagrams with a shorter last one: one segmented send, as a large message makes.
    std::vector<std::vector<uint8_t>> burst;
    for (uint32_t n = 0; n < 40; ++n) {
        burst.push_back(numbered_packet(n, n == 39 ? 300 : 1100));
    }
    const auto expected = joined(burst);
    // Sends the burst; how many packets the far end got it in, once all of it is there.
    auto deliver = [&]() -> size_t {
        const size_t before = b.received_count();
        a.call([&](IceAgent& x) {
            x.hold_sends();
            for (const auto& p : burst) {
                EXPECT_TRUE(x.send(p));
            }
            x.release_sends();
        });
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (joined(b.received(), before).size() < expected.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(joined(b.received(), before), expected) << "the burst was lost, cut or reordered";
        return b.received_count() - before;
    };
    if (!coalescing) {
        EXPECT_EQ(deliver(), burst.size()) << "datagrams were merged without being asked to";
        return;
    }
    EXPECT_LT(deliver(), burst.size()) << "nothing was coalesced";
    // Switched off, the socket goes back to datagrams one by one.
    b.call([](IceAgent& x) { x.set_receive_coalescing(false); });
    EXPECT_EQ(deliver(), burst.size()) << "still coalescing after being switched off";
}

INSTANTIATE_TEST_SUITE_P(Receive, AgentCoalescing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Coalescing" : "OneByOne"; });

}  // namespace
