// Two peer connections in one process: connect with either kind of signalling, open channels
// from both sides, carry messages byte for byte both ways, close from either side.

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

struct ConnectCase {
    const char* name;
    Signalling mode;
    bool offerer_closes;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class TwoPeers : public ::testing::TestWithParam<ConnectCase> {};

// Binary messages of the sizes the stack must carry (empty up to the 262144 it offers), and a
// text one: each arrives whole, in order, with its kind.
struct Sent {
    size_t size;
    bool binary;
};
constexpr Sent kMessages[] = {{0, true}, {1, true}, {16 * 1024, true}, {262144, true}, {5, false}};

void send_all(DataChannel& ch, uint8_t seed) {
    for (size_t i = 0; i < std::size(kMessages); ++i) {
        auto body = pattern(kMessages[i].size, static_cast<uint8_t>(seed + i));
        auto sent = kMessages[i].binary
                        ? ch.send_binary(body)
                        : ch.send_text(std::string_view(reinterpret_cast<const char*>(body.data()),
                                                        body.size()));
        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(*sent, kMessages[i].size);
    }
}

void expect_all(ChannelLog& log, uint8_t seed, const std::string& where) {
    ASSERT_TRUE(log.messages.wait_size(std::size(kMessages), 20s)) << where;
    auto got = log.messages.snapshot();
    ASSERT_EQ(got.size(), std::size(kMessages)) << where;
    for (size_t i = 0; i < got.size(); ++i) {
        auto body = pattern(kMessages[i].size, static_cast<uint8_t>(seed + i));
        EXPECT_EQ(got[i].binary, kMessages[i].binary) << where << " #" << i;
        ASSERT_EQ(got[i].data.size(), body.size()) << where << " #" << i;
        EXPECT_TRUE(std::equal(body.begin(), body.end(), got[i].data.data())) << where << " #" << i;
    }
}

TEST_P(TwoPeers, ChannelsFromBothSidesCarryEveryMessageWholeAndCloseFromEitherSide) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, GetParam().mode));

    ChannelEnds from_offerer = open_channel(a, b, "from-offerer");
    ChannelEnds from_answerer = open_channel(b, a, "from-answerer");
    ASSERT_TRUE(from_offerer.theirs && from_answerer.theirs);
    // Stream ids follow the DTLS roles, so the two ends never pick the same one.
    EXPECT_NE(from_offerer.mine->id(), from_answerer.mine->id());

    uint8_t seed = 1;
    for (ChannelEnds* p : {&from_offerer, &from_answerer}) {
        send_all(*p->mine, seed);
        send_all(*p->theirs, seed + 50);
        expect_all(*p->their_log, seed, p->mine->label() + " forth");
        expect_all(*p->my_log, seed + 50, p->mine->label() + " back");
        seed += 100;
    }

    Peer& closer = GetParam().offerer_closes ? a : b;
    Peer& other = GetParam().offerer_closes ? b : a;
    closer.close();
    EXPECT_TRUE(other.wait_state(PeerConnectionState::Closed));
    bool closer_is_a = &closer == &a;
    for (ChannelEnds* p : {&from_offerer, &from_answerer}) {
        auto& far_log = (p == &from_offerer) == closer_is_a ? p->their_log : p->my_log;
        EXPECT_TRUE(far_log->saw("close")) << p->mine->label();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signalling, TwoPeers,
    ::testing::Values(ConnectCase{"TrickleOffererCloses", Signalling::Trickle, true},
                      ConnectCase{"TrickleAnswererCloses", Signalling::Trickle, false},
                      ConnectCase{"AfterGatheringOffererCloses", Signalling::AfterGathering, true},
                      ConnectCase{"AfterGatheringAnswererCloses", Signalling::AfterGathering,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc_test
