/*
 * Checks SrtpSession pairs built from one keying material, one as client and one as server. Each
 * end opens what the other protects; tampered, foreign-keyed, self-sent and replayed packets are
 * refused; the sender may protect a sequence number again; creation needs exactly 60 bytes.
 * Protection grows a packet in place by up to kMaxTrailer bytes, so every buffer is enlarged by
 * that much before protecting and cut back to the returned length after.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/rtc/media/rtcp.hpp"
#include "platform/rtc/media/rtp_packet.hpp"
#include "platform/rtc/media/srtp_session.hpp"

namespace platform::rtc::media {
namespace {

using Bytes = std::vector<uint8_t>;

// Consecutive byte values from seed, so seeds 1 and 2 give different keys.
Bytes material(uint8_t seed) {
    Bytes m(kSrtpKeyingMaterialSize);
    std::iota(m.begin(), m.end(), seed);
    return m;
}

Bytes rtp_packet(uint16_t sequence, size_t payload) {
    RtpHeader h;
    h.payload_type = 96;
    h.sequence = sequence;
    h.ssrc = 42;
    Bytes p(h.size() + payload + SrtpSession::kMaxTrailer, 0x5A);
    h.write(p.data());
    p.resize(h.size() + payload);
    return p;
}

struct Pair {
    std::unique_ptr<SrtpSession> client, server;
};

Pair pair(const Bytes& m) {
    auto c = SrtpSession::create(m, true);
    auto s = SrtpSession::create(m, false);
    EXPECT_TRUE(c && s);
    return {std::move(*c), std::move(*s)};
}

// Protects on one side, returns what the other side makes of it (or its error).
tl::expected<Bytes, std::string> through(SrtpSession& from, SrtpSession& to, Bytes packet,
                                         bool rtcp, size_t flip = 0) {
    size_t n = packet.size();
    packet.resize(n + SrtpSession::kMaxTrailer);
    auto sent = rtcp ? from.protect_rtcp(packet.data(), n) : from.protect_rtp(packet.data(), n);
    if (!sent) {
        return tl::make_unexpected(sent.error());
    }
    packet.resize(*sent);
    // A flip of 0 means no tampering, so byte 0 can never be flipped; any other index has its
    // lowest bit toggled after protection.
    if (flip) {
        packet[flip] ^= 1;
    }
    auto got = rtcp ? to.unprotect_rtcp(packet.data(), packet.size())
                    : to.unprotect_rtp(packet.data(), packet.size());
    if (!got) {
        return tl::make_unexpected(got.error());
    }
    packet.resize(*got);
    return packet;
}

TEST(SrtpSession, EachEndDecryptsWhatTheOtherProtects) {
    auto [client, server] = pair(material(1));
    Bytes rtp = rtp_packet(7, 1000);
    Bytes rtcp;
    rtcp::write(rtcp::PictureLossIndication{1, 42}, rtcp);

    EXPECT_EQ(through(*client, *server, rtp, false), rtp);
    // The same packet with sequence 7 goes both ways without a replay error, because each
    // receiving session sees it only once.
    EXPECT_EQ(through(*server, *client, rtp, false), rtp);
    EXPECT_EQ(through(*client, *server, rtcp, true), rtcp);
    EXPECT_EQ(through(*server, *client, rtcp, true), rtcp);
}

TEST(SrtpSession, RefusesWhatIsNotGenuine) {
    auto [client, server] = pair(material(1));
    auto [other_client, other_server] = pair(material(2));
    (void)other_server;

    auto flipped = through(*client, *server, rtp_packet(1, 100), false, 20);
    ASSERT_FALSE(flipped);
    EXPECT_NE(flipped.error().find("authentication failed"), std::string::npos) << flipped.error();

    // Keys from material(2) cannot open for a server keyed from material(1).
    auto wrong_key = through(*other_client, *server, rtp_packet(2, 100), false);
    EXPECT_FALSE(wrong_key);

    // The same end both ways: a client's keys do not open its own packets.
    EXPECT_FALSE(through(*client, *client, rtp_packet(3, 100), false));

    // A packet that arrives twice is refused the second time.
    Bytes p = rtp_packet(4, 100);
    // Protected once, then copied, so the second unprotect sees identical bytes.
    size_t n = p.size();
    p.resize(n + SrtpSession::kMaxTrailer);
    auto len = client->protect_rtp(p.data(), n);
    ASSERT_TRUE(len);
    p.resize(*len);
    Bytes copy = p;
    ASSERT_TRUE(server->unprotect_rtp(p.data(), p.size()));
    auto replay = server->unprotect_rtp(copy.data(), copy.size());
    ASSERT_FALSE(replay);
    EXPECT_NE(replay.error().find("replayed"), std::string::npos) << replay.error();
}

TEST(SrtpSession, RetransmissionCanBeProtectedAgain) {
    auto [client, server] = pair(material(3));
    // Protecting sequence 10 a second time succeeds: the sending side accepts a sequence number it
    // has already protected, which retransmission needs.
    for (uint16_t seq : {10, 11, 10}) {
        Bytes p = rtp_packet(seq, 50);
        size_t n = p.size();
        p.resize(n + SrtpSession::kMaxTrailer);
        EXPECT_TRUE(client->protect_rtp(p.data(), n)) << seq;
    }
}

TEST(SrtpSession, NeedsTheWholeKeyingMaterial) {
    // Empty, one short and one over: each is refused.
    for (size_t size : {0, 59, 61}) {
        auto s = SrtpSession::create(Bytes(size), true);
        ASSERT_FALSE(s) << size;
        EXPECT_NE(s.error().find("60 bytes"), std::string::npos) << s.error();
    }
}

}  // namespace
}  // namespace platform::rtc::media
