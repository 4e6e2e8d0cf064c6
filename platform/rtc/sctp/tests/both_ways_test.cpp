// Both ends send at once, messages of sizes around every boundary the packets and their chunks
// make, and every message received stays referenced until all have arrived: a buffer the receive
// path reused or freed too early would show as a changed message (or, in the sanitizer run, as
// a use after free).
#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "harness.hpp"

using namespace sctp_test;

namespace {

// One DATA chunk carries 1172 bytes in a 1200-byte packet; small messages share packets; the
// largest ones arrive in parts.
constexpr size_t kBothWaysSizes[] = {1,    7,     100,   1171,   1172,   1173,  2344,
                                     2345, 16383, 16384, 16385,  65535,  65536, 65537,
                                     1,    3,     99999, 131079, 262144, 5,     200000};
constexpr int kBothWaysRounds = 3;

uint8_t both_ways_seed(bool from_a, int round, size_t index) {
    return static_cast<uint8_t>((from_a ? 0 : 128) + round * 31 + index);
}

void send_everything(End& from, const std::shared_ptr<sctp::DataChannel>& ch, bool from_a) {
    asio::post(from.strand, [ch, from_a] {
        for (int round = 0; round < kBothWaysRounds; ++round) {
            for (size_t i = 0; i < std::size(kBothWaysSizes); ++i) {
                auto body = pattern(kBothWaysSizes[i], both_ways_seed(from_a, round, i));
                // Alternately copied and shared, so both ways into the send path are used.
                auto sent =
                    (i % 2 == 0)
                        ? ch->send_binary(body)
                        : ch->send_binary(platform::bytes::Bytes::from_vector(std::move(body)));
                ASSERT_TRUE(sent) << sent.error().text;
            }
        }
    });
}

void expect_everything(ChannelLog& log, bool from_a, const char* where) {
    const size_t total = kBothWaysRounds * std::size(kBothWaysSizes);
    ASSERT_TRUE(log.messages.wait_size(total, 30s)) << where;
    auto got = log.messages.snapshot();
    ASSERT_EQ(got.size(), total) << where;
    for (int round = 0; round < kBothWaysRounds; ++round) {
        for (size_t i = 0; i < std::size(kBothWaysSizes); ++i) {
            const auto& m = got[round * std::size(kBothWaysSizes) + i];
            auto body = pattern(kBothWaysSizes[i], both_ways_seed(from_a, round, i));
            ASSERT_EQ(m.data.size(), body.size()) << where << " round " << round << " #" << i;
            EXPECT_TRUE(std::equal(body.begin(), body.end(), m.data.data()))
                << where << " round " << round << " #" << i << " (" << body.size() << " bytes)";
        }
    }
}

}  // namespace

TEST(SctpBothWays, MessagesOfEverySizeCrossAtOnceAndStayIntactWhileKept) {
    ConnectedChannel c;
    ASSERT_TRUE(c.their_log->saw("open"));
    send_everything(*c.pair.a, c.mine, true);
    send_everything(*c.pair.b, c.theirs, false);
    // The logs keep every message until both directions are checked.
    expect_everything(*c.their_log, true, "a to b");
    expect_everything(*c.my_log, false, "b to a");
}
