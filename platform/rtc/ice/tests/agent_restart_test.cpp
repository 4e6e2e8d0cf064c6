#include <cstring>
#include <optional>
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

// Sends numbered packets from both sides every few milliseconds. What a restart must not cause
// is an outage: a stretch of time over which everything one side sent was lost. It is measured
// on the send times of the packets around each run of lost ones, so a thread of the test that
// the machine leaves waiting (the sender, or the receiving side's threads, whose packets then
// arrive late but arrive) does not count as an outage, while a path dropped too early does.
class Traffic {
  public:
    using Clock = std::chrono::steady_clock;
    Traffic(Peer& a, Peer& b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Traffic() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Over both directions; call after stop().
    std::chrono::milliseconds longest_outage() {
        return std::max(outage(a_, b_sent_), outage(b_, a_sent_));
    }
    // The longest time the test's own thread saw either side receive nothing, starved or not.
    std::chrono::milliseconds longest_silence() const { return longest_; }

  private:
    static constexpr size_t kSize = 200;

    // The longest span between the sends of the two packets received on either side of a run
    // of packets `to` never got. Packets still on their way at the end form no such run.
    static std::chrono::milliseconds outage(Peer& to, const std::vector<Clock::time_point>& sent) {
        std::vector<bool> got(sent.size(), false);
        for (const auto& p : to.received()) {
            uint32_t n;
            std::memcpy(&n, p.data(), sizeof n);
            if (n < got.size() && p == numbered_packet(n, kSize)) {
                got[n] = true;
            }
        }
        std::chrono::milliseconds longest{0};
        std::optional<size_t> last_got;
        for (size_t n = 0; n < got.size(); ++n) {
            if (!got[n]) {
                continue;
            }
            if (last_got && n > *last_got + 1) {
                longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                sent[n] - sent[*last_got]));
            }
            last_got = n;
        }
        return longest;
    }

    void run() {
        size_t last_a = a_.received_count();
        size_t last_b = b_.received_count();
        auto heard_a = Clock::now();
        auto heard_b = heard_a;
        for (uint32_t n = 0; !stop_; ++n) {
            a_sent_.push_back(Clock::now());
            a_.send(numbered_packet(n, kSize));
            b_sent_.push_back(Clock::now());
            b_.send(numbered_packet(n, kSize));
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
    std::vector<Clock::time_point> a_sent_;
    std::vector<Clock::time_point> b_sent_;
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
    // "connected" can still be followed by "completed" once the checks end; count from there.
    ASSERT_TRUE(a.wait_state({ConnectionState::Completed}, 10s));
    ASSERT_TRUE(b.wait_state({ConnectionState::Completed}, 10s));
    const size_t states_before_a = a.states().size();
    const size_t states_before_b = b.states().size();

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
    EXPECT_TRUE(exchange(a, b, 20, 1000));
    EXPECT_TRUE(exchange(b, a, 20, 1000));
    // Measured once the exchanges are through, so that no numbered packet is still on its way.
    EXPECT_LT(traffic.longest_outage(), 500ms)
        << "longest silence seen by the test thread: " << traffic.longest_silence().count() << "ms";
    // libnice may take a generation from "completed" back to "connected" while it nominates a
    // better pair that answered late (a first connection does it too, mostly under load); a
    // restart never shows as a step out of the connected states.
    for (auto [p, before] : {std::pair{&a, states_before_a}, std::pair{&b, states_before_b}}) {
        std::string since;
        bool stayed_connected = true;
        const auto states = p->states();
        for (size_t i = before; i < states.size(); ++i) {
            since.append(name(states[i])).append(" ");
            stayed_connected = stayed_connected && (states[i] == ConnectionState::Connected ||
                                                    states[i] == ConnectionState::Completed);
        }
        EXPECT_TRUE(stayed_connected)
            << p->name() << ": the restart showed in the connection state: " << since;
    }
    EXPECT_NE(other.call([](IceAgent& x) { return x.local_credentials(); }), other_old_creds)
        << "the peer restarted without new credentials";
}

INSTANTIATE_TEST_SUITE_P(Sides, IceRestart,
                         testing::Values(RestartCase{"ByControllingSide", true},
                                         RestartCase{"ByControlledSide", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
