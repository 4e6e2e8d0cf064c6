// The ABORT a closing association makes itself when usrsctp left its own to the timer thread.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/rtc/sctp/crc32c.hpp"
#include "platform/rtc/sctp/peer_abort.hpp"

using namespace sctp_test;
using platform::rtc::sctp::detail::crc32c;
using platform::rtc::sctp::detail::PeerAbort;

namespace {

// Ports 5000 to 5000 under `tag`, then one chunk per type given (each a bare 4-byte chunk).
std::vector<uint8_t> packet(uint32_t tag, std::vector<uint8_t> types) {
    // 0x13 0x88 is 5000 big-endian. The tag fills bytes 4 to 7, most significant byte first, and
    // the checksum is left zero.
    std::vector<uint8_t> p = {0x13,
                              0x88,
                              0x13,
                              0x88,
                              static_cast<uint8_t>(tag >> 24),
                              static_cast<uint8_t>(tag >> 16),
                              static_cast<uint8_t>(tag >> 8),
                              static_cast<uint8_t>(tag),
                              0,
                              0,
                              0,
                              0};
    for (uint8_t type : types) {
        p.insert(p.end(), {type, 0, 0, 4});
    }
    return p;
}

// Takes a copy and reads the stored checksum in memory order. It then zeroes the field, as SCTP
// requires before computing, and compares crc32c of the whole packet with the stored value.
bool checksum_holds(std::vector<uint8_t> p) {
    uint32_t stored;
    std::memcpy(&stored, p.data() + 8, sizeof stored);
    std::memset(p.data() + 8, 0, 4);
    return crc32c(p) == stored;
}

}  // namespace

TEST(SctpPeerAbort, MadeUnderThePeersTagOnlyWhileNoAbortWentOut) {
    // Chunk type numbers as SCTP defines them.
    constexpr uint8_t kData = 0, kInit = 1, kSack = 3, kAbort = 6, kCookieEcho = 10,
                      kShutdownComplete = 14;
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> sent;
        bool made;
        uint32_t tag;
    };
    // Each case feeds its packets, in order, to a fresh PeerAbort. An INIT under tag 0 gives no
    // tag to use, and a SHUTDOWN COMPLETE's tag is never taken, whatever it carries. Any ABORT
    // chunk, even second in a packet, means none is made. A 3-byte packet, shorter than the
    // header, changes nothing.
    const std::vector<Case> cases = {
        {"nothing sent yet", {}, false, 0},
        {"only the INIT, under tag 0", {packet(0, {kInit})}, false, 0},
        {"the handshake gave the peer's tag",
         {packet(0, {kInit}), packet(0xa1b2c3d4, {kCookieEcho})},
         true,
         0xa1b2c3d4},
        {"a T-bit SHUTDOWN COMPLETE does not replace it",
         {packet(0xa1b2c3d4, {kSack}), packet(0x01010101, {kShutdownComplete})},
         true,
         0xa1b2c3d4},
        {"an ABORT went out already",
         {packet(0xa1b2c3d4, {kData}), packet(0xa1b2c3d4, {kAbort})},
         false,
         0},
        {"an ABORT bundled after a SACK", {packet(0xa1b2c3d4, {kSack, kAbort})}, false, 0},
        {"a runt packet is ignored", {packet(0xa1b2c3d4, {kData}), {1, 2, 3}}, true, 0xa1b2c3d4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerAbort abort;
        for (const auto& p : c.sent) {
            abort.saw_outgoing(p);
        }
        auto made = abort.packet();
        // An empty packet means no ABORT was made.
        ASSERT_EQ(!made.empty(), c.made);
        if (!c.made) {
            continue;
        }
        auto want = packet(c.tag, {kAbort});
        // Ports and tag must match. Bytes 8 to 11 hold the checksum, which is checked separately,
        // and a bare ABORT chunk must follow it.
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 8, made.begin()));
        EXPECT_EQ(std::vector<uint8_t>(made.begin() + 12, made.end()),
                  std::vector<uint8_t>({kAbort, 0, 0, 4}));
        EXPECT_TRUE(checksum_holds(made));
    }
}

TEST(SctpPeerAbort, ARealPeerTakesItAsTheAssociationsEnd) {
    ConnectedChannel c;
    c.pair.a->run([&] { return c.mine->send_text("before the end"); });
    ASSERT_TRUE(c.their_log->messages.wait_size(1));

    PeerAbort abort;
    // last_head holds the common header and first chunk header of a's latest packet, which is
    // enough to learn the tag that b expects.
    abort.saw_outgoing(c.pair.a->outgoing.last_head());
    auto made = abort.packet();
    ASSERT_FALSE(made.empty());
    // The packet is handed straight to b on b's strand, as if it had come from a.
    c.pair.b->run([&] { c.pair.b->assoc->handle_incoming(made); });

    // Closed, not Failed: the peer saw an ABORT rather than losing the association.
    EXPECT_TRUE(c.pair.b->seen->states.wait_for(
        [](sctp::AssociationState s) { return s == sctp::AssociationState::Closed; }));
    EXPECT_TRUE(c.their_log->saw("close"));
}
