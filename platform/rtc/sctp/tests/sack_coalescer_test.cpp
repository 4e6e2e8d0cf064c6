// Which SACKs wait for the end of a burst of incoming packets, and which go out at once.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtc/sctp/sack_coalescer.hpp"

using platform::rtc::sctp::detail::kSackCoalesceLimit;
using platform::rtc::sctp::detail::SackCoalescer;
using Verdict = SackCoalescer::Verdict;

namespace {

// An SCTP packet: the common header, then chunks given as (type, body).
std::vector<uint8_t> packet(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> chunks) {
    // The common header is 12 zero bytes. Each chunk's length counts its 4-byte header and its
    // body, and the packet is then padded to four bytes, so a 13-byte body gives length 17 and
    // takes up 20 bytes.
    std::vector<uint8_t> p(12, 0);
    for (auto& [type, body] : chunks) {
        size_t length = 4 + body.size();
        p.insert(p.end(),
                 {type, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)});
        p.insert(p.end(), body.begin(), body.end());
        p.resize((p.size() + 3) & ~size_t{3}, 0);
    }
    return p;
}

// A SACK chunk body: cumulative TSN, window, gap blocks, duplicate TSNs.
std::pair<uint8_t, std::vector<uint8_t>> sack(uint8_t cum_tsn, uint16_t gaps = 0,
                                              uint16_t dups = 0) {
    // The cumulative TSN uses only its low byte, and the window is 0x00100000. The gap and
    // duplicate counts follow, then 4 zero bytes for each gap block and each duplicate TSN.
    std::vector<uint8_t> body = {0, 0, 0, cum_tsn, 0, 0x10, 0, 0};
    body.insert(body.end(), {static_cast<uint8_t>(gaps >> 8), static_cast<uint8_t>(gaps),
                             static_cast<uint8_t>(dups >> 8), static_cast<uint8_t>(dups)});
    body.resize(body.size() + 4u * (gaps + dups), 0);
    return {3, body};
}

std::pair<uint8_t, std::vector<uint8_t>> data(size_t payload) {
    // A DATA chunk: the 12 header bytes after the chunk header, then the payload, all filled with
    // 0x5a.
    return {0, std::vector<uint8_t>(12 + payload, 0x5a)};
}

}  // namespace

TEST(SctpSackCoalescer, HoldsOnlyPlainSacksAndKeepsTheLatest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        Verdict verdict;
        bool holding_after;
    };
    // One coalescer runs through the rows in order, so each verdict depends on what is held before
    // it. Plain SACKs are held, and a newer one replaces the older. DATA goes out after the held
    // SACK, which stays held. A SACK with gaps or duplicates, or one bundled with DATA, supersedes
    // the held SACK and clears it. A packet with no chunks goes after, and nothing is held.
    const std::vector<Case> cases = {
        {"plain SACK", packet({sack(1)}), Verdict::Held, true},
        {"a later plain SACK replaces it", packet({sack(2)}), Verdict::Held, true},
        {"DATA goes after what is held", packet({data(100)}), Verdict::SendAfter, true},
        {"a SACK with a gap report", packet({sack(3, 1)}), Verdict::Supersedes, false},
        {"plain SACK again", packet({sack(4)}), Verdict::Held, true},
        {"a SACK with duplicate reports", packet({sack(5, 0, 2)}), Verdict::Supersedes, false},
        {"plain SACK again", packet({sack(6)}), Verdict::Held, true},
        {"a SACK bundled with DATA", packet({sack(7), data(100)}), Verdict::Supersedes, false},
        {"a bare common header", std::vector<uint8_t>(12, 0), Verdict::SendAfter, false},
    };
    SackCoalescer c;
    for (const auto& k : cases) {
        EXPECT_EQ(c.offer(k.packet), k.verdict) << k.what;
        EXPECT_EQ(c.holding(), k.holding_after) << k.what;
    }
}

TEST(SctpSackCoalescer, TakeHandsOverTheLastHeldSackOnce) {
    SackCoalescer c;
    c.offer(packet({sack(1)}));
    auto latest = packet({sack(9)});
    c.offer(latest);
    // take returns the latest SACK and empties the hold, so a second take returns nothing.
    auto held = c.take();
    EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), latest);
    EXPECT_TRUE(c.take().empty());
}

TEST(SctpSackCoalescer, LetsEveryLimitThSackThrough) {
    SackCoalescer c;
    for (int round = 0; round < 3; ++round) {
        // After kSackCoalesceLimit - 1 held SACKs the next one supersedes. This repeats in every
        // round, so the count restarts each time a SACK is let through.
        for (uint32_t i = 1; i < kSackCoalesceLimit; ++i) {
            EXPECT_EQ(c.offer(packet({sack(static_cast<uint8_t>(i))})), Verdict::Held) << i;
        }
        EXPECT_EQ(c.offer(packet({sack(0xff)})), Verdict::Supersedes) << round;
        EXPECT_FALSE(c.holding());
    }
    // Sending what is held starts the count again.
    c.offer(packet({sack(1)}));
    c.take();
    // Counted from the take, kSackCoalesceLimit - 1 further plain SACKs are all held again.
    for (uint32_t i = 1; i < kSackCoalesceLimit; ++i) {
        EXPECT_EQ(c.offer(packet({sack(static_cast<uint8_t>(i))})), Verdict::Held) << i;
    }
}
