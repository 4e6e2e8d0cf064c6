// Two peer connections send to each other at once, over real loopback sockets, messages of sizes
// around the boundaries of SCTP chunks, DTLS records and messages, and keep every message they
// receive until all have arrived: a buffer of the receive path (the DTLS read buffer, the
// packet batch, the message buffer usrsctp fills) reused or freed while a message still refers
// to it would show as a changed message, or in the sanitizer run as a use after free.
#include <thread>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_both_ways {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// 1172 bytes of a message fit one 1200-byte packet (one DTLS record); small messages share a
// packet; the largest arrive in parts.
constexpr size_t kSizes[] = {1,     7,     1171,  1172,  1173,  2344, 2345,   16383,
                             16384, 16385, 65535, 65536, 65537, 3,    131079, 262144};
constexpr int kRounds = 3;

uint8_t seed_of(bool from_offerer, int round, size_t index) {
    return static_cast<uint8_t>((from_offerer ? 0 : 128) + round * 37 + index);
}

void send_everything(DataChannel& ch, bool from_offerer) {
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            auto sent = ch.send_binary(pattern(kSizes[i], seed_of(from_offerer, round, i)));
            ASSERT_TRUE(sent) << sent.error().text;
        }
    }
}

void expect_everything(ChannelLog& log, bool from_offerer, const char* where) {
    const size_t total = kRounds * std::size(kSizes);
    ASSERT_TRUE(log.messages.wait_size(total, 30s)) << where;
    auto got = log.messages.snapshot();
    ASSERT_EQ(got.size(), total) << where;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            const auto& m = got[round * std::size(kSizes) + i];
            auto body = pattern(kSizes[i], seed_of(from_offerer, round, i));
            ASSERT_EQ(m.data.size(), body.size()) << where << " round " << round << " #" << i;
            EXPECT_TRUE(std::equal(body.begin(), body.end(), m.data.data()))
                << where << " round " << round << " #" << i << " (" << body.size() << " bytes)";
        }
    }
}

TEST(BothWaysExact, MessagesOfEverySizeCrossAtOnceAndStayIntactWhileKept) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ends = open_channel(a, b, "both-ways");
    ASSERT_TRUE(ends.theirs);

    std::thread forth([&] { send_everything(*ends.mine, true); });
    std::thread back([&] { send_everything(*ends.theirs, false); });
    forth.join();
    back.join();
    // The logs keep every message until both directions are checked.
    expect_everything(*ends.their_log, true, "offerer to answerer");
    expect_everything(*ends.my_log, false, "answerer to offerer");
}

}  // namespace
}  // namespace rtc_both_ways
