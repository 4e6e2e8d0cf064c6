// Interoperability with another implementation: Debian's aiortc in either role, binary data both
// ways, and its 65536-byte message limit respected.

#include "test-support/aiortc_peer.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// Holds a role for the other peer, plus the name that suffixes the test and labels it in failure
// output.
struct InteropCase {
    const char* name;
    AiortcRole role;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.name;
}

class WithAiortc : public ::testing::TestWithParam<InteropCase> {};

// Runs once per role: greetings arrive, an oversize send is refused locally, three sizes are
// echoed back, counters are checked, and the peer observes the close.
TEST_P(WithAiortc, CarriesBinaryDataBothWaysWithinItsMessageLimit) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& peer = f.add();
    AiortcSession s = connect_aiortc(peer, GetParam().role);
    ASSERT_TRUE(s.channel && s.log);

    // aiortc greets first; the greetings arrive whole and in order.
    ASSERT_TRUE(s.log->messages.wait_size(std::size(kAiortcGreetings), 20s));
    auto got = s.log->messages.snapshot();
    // Each greeting must arrive as a binary message with exactly the expected bytes, at index i in
    // arrival order.
    for (size_t i = 0; i < std::size(kAiortcGreetings); ++i) {
        auto want = aiortc_greeting(kAiortcGreetings[i]);
        EXPECT_TRUE(got[i].binary);
        ASSERT_EQ(got[i].data.size(), want.size()) << "greeting " << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got[i].data.data())) << "greeting " << i;
    }

    // aiortc accepts 65536 bytes and says so: one byte more is refused here, before the wire.
    auto too_large = s.channel->send_binary(pattern(65537, 9));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().code, sctp::ErrorCode::MessageTooLarge);

    // The sizes cover one byte, a middle size and exactly the limit. Each pattern is seeded by its
    // index, so the echoes can be told apart.
    const size_t sizes[] = {1, 16 * 1024, 65536};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_TRUE(s.channel->send_binary(pattern(sizes[i], static_cast<uint8_t>(i))));
    }
    // Echoes land after the greetings in the log, so they are read from this offset.
    size_t before = std::size(kAiortcGreetings);
    ASSERT_TRUE(s.log->messages.wait_size(before + std::size(sizes), 20s)) << "echoes missing";
    got = s.log->messages.snapshot();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        auto want = pattern(sizes[i], static_cast<uint8_t>(i));
        const auto& echo = got[before + i];
        ASSERT_EQ(echo.data.size(), want.size()) << "echo " << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), echo.data.data())) << "echo " << i;
    }

    auto stats = peer.run(peer.pc->get_stats());
    ASSERT_EQ(stats.data_channels.size(), 1u);
    EXPECT_EQ(stats.data_channels[0].messages_received, before + std::size(sizes));
    // The refused oversize send must not be counted, so only the three accepted sends appear.
    EXPECT_EQ(stats.data_channels[0].messages_sent, std::size(sizes));

    // Our close reaches aiortc.
    peer.close();
    // The peer's next output line, within 15 seconds, must mention closed.
    auto line = s.aiortc->read_line(15s);
    EXPECT_TRUE(line && line->find("closed") != std::string::npos) << line.value_or("(nothing)");
}

// Names the instances AiortcOffers and AiortcAnswers from the case names.
INSTANTIATE_TEST_SUITE_P(Roles, WithAiortc,
                         ::testing::Values(InteropCase{"AiortcOffers", AiortcRole::Offers},
                                           InteropCase{"AiortcAnswers", AiortcRole::Answers}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc_test
