#include <thread>

#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

struct RestartCase {
    const char* name;
    bool controlling_side_restarts;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

// Sends from both sides every few milliseconds and measures the longest time either side went
// without receiving anything.
class Traffic {
  public:
    Traffic(Peer& a, Peer& b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Traffic() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::chrono::milliseconds longest_silence() const { return longest_; }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        size_t last_a = a_.received_count();
        size_t last_b = b_.received_count();
        auto heard_a = Clock::now();
        auto heard_b = heard_a;
        for (uint32_t n = 0; !stop_; ++n) {
            a_.send(numbered_packet(n, 200));
            b_.send(numbered_packet(n, 200));
            std::this_thread::sleep_for(5ms);
            auto now = Clock::now();
            for (auto [peer, last, heard] :
                 {std::tuple{&a_, &last_a, &heard_a}, std::tuple{&b_, &last_b, &heard_b}}) {
                size_t count = peer->received_count();
                if (count != *last) {
                    *last = count;
                    *heard = now;
                }
                longest_ = std::max(
                    longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - *heard));
            }
        }
    }

    Peer& a_;
    Peer& b_;
    std::atomic<bool> stop_{false};
    std::chrono::milliseconds longest_{0};
    std::thread thread_;
};

std::string selected_local_id(Peer& p) {
    auto stats = p.call([](IceAgent& x) { return x.stats(); });
    return stats.selected_pair ? stats.selected_pair->local_candidate_id : "";
}

class IceRestart : public testing::TestWithParam<RestartCase> {};

TEST_P(IceRestart, NewGenerationTakesOverWithoutAGap) {
    REQUIRE_LOOPBACK_ONLY();
    PeerSet set;
    Peer& a = set.add("controlling", Role::Controlling);
    Peer& b = set.add("controlled", Role::Controlled);
    signal(a, b, Signalling::Trickle);
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(connected(b));
    Peer& initiator = GetParam().controlling_side_restarts ? a : b;
    Peer& other = GetParam().controlling_side_restarts ? b : a;
    ASSERT_EQ(selected_local_id(initiator).rfind("L1-", 0), 0u);
    auto states_before = a.states().size() + b.states().size();

    Traffic traffic(a, b);
    std::this_thread::sleep_for(100ms);
    auto old_creds = initiator.call([](IceAgent& x) { return x.local_credentials(); });
    auto other_old_creds = other.call([](IceAgent& x) { return x.local_credentials(); });
    auto new_creds = initiator.call([](IceAgent& x) { return x.restart(); });
    ASSERT_TRUE(new_creds) << new_creds.error();
    EXPECT_NE(new_creds->ufrag, old_creds.ufrag);
    EXPECT_NE(new_creds->pwd, old_creds.pwd);

    // Both sides gather again; the peer learns of the restart from the new credentials.
    ASSERT_TRUE(initiator.wait_gathered(2, 10s));
    ASSERT_TRUE(other.wait_gathered(2, 10s)) << "the peer did not restart";
    for (Peer* p : {&a, &b}) {
        bool moved = false;
        for (int i = 0; i < 100 && !moved; ++i) {
            moved = selected_local_id(*p).rfind("L2-", 0) == 0;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(moved) << p->name() << " still on " << selected_local_id(*p);
    }
    // Past the old path's grace period, the old stream is gone and traffic still flows.
    std::this_thread::sleep_for(2500ms);
    traffic.stop();
    EXPECT_LT(traffic.longest_silence(), 500ms);
    EXPECT_TRUE(exchange(a, b, 20, 1000));
    EXPECT_TRUE(exchange(b, a, 20, 1000));
    EXPECT_EQ(a.states().size() + b.states().size(), states_before)
        << "the restart showed in the connection state";
    EXPECT_NE(other.call([](IceAgent& x) { return x.local_credentials(); }), other_old_creds)
        << "the peer restarted without new credentials";
}

INSTANTIATE_TEST_SUITE_P(Sides, IceRestart,
                         testing::Values(RestartCase{"ByControllingSide", true},
                                         RestartCase{"ByControlledSide", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
