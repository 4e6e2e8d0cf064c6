// ICE restarts, started by either side, move the connection onto new credentials and a new path
// while the data channel stays open and messages keep flowing, in order, across the switch.
#include <thread>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// One instance of the restart test: the name labels it, and offerer_restarts picks whether the
// offerer or the answerer sends the restart offer.
struct RestartCase {
    const char* name;
    bool offerer_restarts;
};

// Lets GoogleTest print a case by its name instead of by its raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class IceRestart : public ::testing::TestWithParam<RestartCase> {};

// Reads the ICE username fragment of the first media section; the description must be present and
// must parse.
std::string ufrag_of(const std::optional<SessionDescriptionInit>& d) {
    auto parsed = sdp::SessionDescription::parse(d->type, d->sdp);
    return parsed->ice_credentials(parsed->media.front()).ufrag;
}

// Id of the pair the stats report as selected, or empty when there is none, so an empty id before
// the restart fails the test.
std::string selected_pair(Peer& p) {
    auto stats = p.run(p.pc->get_stats());
    return stats.transport.selected_candidate_pair_id.value_or("");
}

TEST_P(IceRestart, KeepsTheChannelOpenAndMessagesFlowingInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "steady");
    ASSERT_TRUE(ch.theirs);

    // Either side may start the restart; the other one only answers.
    Peer& initiator = GetParam().offerer_restarts ? a : b;
    Peer& other = GetParam().offerer_restarts ? b : a;
    std::string ufrags_before[] = {ufrag_of(initiator.run(initiator.pc->local_description())),
                                   ufrag_of(other.run(other.pc->local_description()))};
    std::string pair_before = selected_pair(initiator);
    ASSERT_FALSE(pair_before.empty());

    // Numbered messages throughout, from a thread of their own.
    std::atomic<bool> sending{true};
    // Counts accepted sends and also numbers the next message: a refused send reuses its number,
    // so what arrives must read 0, 1, 2 without gaps.
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        while (sending) {
            uint32_t n = sent.load();
            std::vector<uint8_t> body(4 + 500);
            std::memcpy(body.data(), &n, 4);
            if (ch.mine->send_binary(body)) {
                ++sent;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    // Lets traffic flow on the old path first, so messages are in flight when the switch happens.
    std::this_thread::sleep_for(100ms);
    // The initiator offers a restart; the other side applies it and answers, which gives both
    // sides new credentials.
    f.negotiate(initiator, other, Signalling::Trickle, OfferOptions{.ice_restart = true});

    // Both sides took new credentials (the other side restarts as it applies the offer).
    EXPECT_NE(ufrag_of(initiator.run(initiator.pc->local_description())), ufrags_before[0]);
    EXPECT_NE(ufrag_of(other.run(other.pc->local_description())), ufrags_before[1]);
    // The traffic moves to a pair of the new generation.
    EXPECT_TRUE(wait_until([&] {
        auto now = selected_pair(initiator);
        return !now.empty() && now != pair_before;
    })) << "still on "
        << pair_before;
    // Keeps sending on the new pair for a while before stopping, so messages after the switch are
    // checked as well.
    std::this_thread::sleep_for(300ms);
    sending = false;
    sender.join();

    // Waits for exactly as many messages as were accepted; after the join, sent no longer changes.
    ASSERT_TRUE(ch.their_log->messages.wait_size(sent, 10s))
        << ch.their_log->messages.snapshot().size() << " of " << sent << " arrived";
    auto got = ch.their_log->messages.snapshot();
    // Each message carries its number in its first 4 bytes; message i must say i, so a loss,
    // duplicate or reordering across the switch fails here.
    for (uint32_t i = 0; i < got.size(); ++i) {
        uint32_t n = 0;
        std::memcpy(&n, got[i].data.data(), 4);
        ASSERT_EQ(n, i) << "out of order or lost";
    }
    EXPECT_EQ(ch.mine->ready_state(), ReadyState::Open);
    EXPECT_EQ(ch.theirs->ready_state(), ReadyState::Open);
    EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
    EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::Connected);
    // Checked without waiting: a close must not have reached the sender's end at any point.
    EXPECT_FALSE(ch.my_log->saw("close", 0ms));
}

// Two instances named by their case, one for each side starting the restart.
INSTANTIATE_TEST_SUITE_P(Initiator, IceRestart,
                         ::testing::Values(RestartCase{"OffererRestarts", true},
                                           RestartCase{"AnswererRestarts", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc_test
