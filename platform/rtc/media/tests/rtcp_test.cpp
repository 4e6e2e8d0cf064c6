/*
 * Checks the RTCP writer and parser three ways. A compound of every writable packet kind must
 * parse back equal. Hand-built fixtures must parse to the expected packets or stop at malformed
 * input, keeping what came before. A REMB rate must survive its mantissa-exponent encoding within
 * one mantissa step.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtc/media/rtcp.hpp"

namespace platform::rtc::media::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rtcp, CompoundPacketsReadBackAsWritten) {
    ReportBlock block{0x11223344, 25, -3, 70000, 12, 0xABCD0000, 655};
    // The NACK list crosses the 16-bit wrap, from 65535 to 0.
    std::vector<Packet> packets = {
        SenderReport{1, 0x0102030405060708, 90000, 10, 12000, {block}},
        ReceiverReport{2, {block, ReportBlock{5}}},
        PictureLossIndication{3, 4},
        Remb{5, 2500000.0f, {6, 7}},
        Nack{8, 9, {100, 101, 116, 117, 65535, 0}},
    };
    Bytes compound;
    for (const auto& p : packets) {
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, Other> &&
                              !std::is_same_v<std::decay_t<decltype(v)>, TransportCc>) {
                    write(v, compound);
                }
            },
            p);
    }
    EXPECT_EQ(parse(compound), packets);
}

TEST(Rtcp, ReadsFixturesFromThePeer) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Packet> packets;
    };
    // In the REMB, the byte after the SSRC count is 0x0D: exponent 3 in its top six bits plus the
    // mantissa's top two bits, giving 0x1D4C0 = 120000, times 2^3 = 960000. The NACK's mask 0x8001
    // adds 10 + 1 and 10 + 16. A declared length of 9 words needs 40 bytes but only 8 remain. 0x82
    // claims two blocks in a one-word body. 0x41 is version 1. Length 0 leaves no room for the two
    // SSRCs.
    const Case cases[] = {
        // REMB: exponent 3, mantissa 0x1D4C0 (120000): 960000 bit/s, one SSRC.
        {"remb",
         {0x8F, 206, 0,   5,   0, 0,    0,    1,    0, 0, 0, 0,
          'R',  'E', 'M', 'B', 1, 0x0D, 0xD4, 0xC0, 0, 0, 0, 9},
         {Remb{1, 960000.0f, {9}}}},
        {"pli", {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, {PictureLossIndication{1, 2}}},
        {"nack with a mask",
         {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0x80, 0x01},
         {Nack{1, 2, {10, 11, 26}}}},
        {"transport-wide feedback",
         {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00, 0x00, 0x03, 0, 0, 0, 0},
         {TransportCc{1, 2, 256, 3}}},
        {"sdes and bye are passed over",
         {0x81, 202, 0,    1,   0, 0, 0, 1, 0x81, 203, 0, 1, 0, 0,
          0,    1,   0x81, 206, 0, 2, 0, 0, 0,    1,   0, 0, 0, 2},
         {Other{202, 1}, Other{203, 1}, PictureLossIndication{1, 2}}},
        {"a length beyond the data ends the parse",
         {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x81, 206, 0, 9, 0, 0, 0, 1},
         {PictureLossIndication{1, 2}}},
        {"a report that claims more blocks than it holds", {0x82, 201, 0, 1, 0, 0, 0, 1}, {}},
        {"a REMB listing more SSRCs than it holds",
         {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0x0D, 0xD4, 0xC0},
         {}},
        {"not version 2", {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, {}},
        {"too short for a header", {0x81, 206, 0}, {}},
        {"feedback without its SSRCs", {0x81, 206, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.bytes), c.packets) << c.name;
    }
}

TEST(Rtcp, RembKeepsTheRateWithinMantissaPrecision) {
    // 262143 is the largest 18-bit mantissa, so it comes back exact; larger rates need a nonzero
    // exponent.
    for (float rate : {0.0f, 150000.0f, 262143.0f, 8000000.0f, 4.0e9f}) {
        Bytes b;
        write(Remb{1, rate, {}}, b);
        auto p = parse(b);
        ASSERT_EQ(p.size(), 1u) << rate;
        float got = std::get<Remb>(p[0]).bitrate;
        // Encoding drops low bits, so the rate never rises. The lower bound expects the mantissa
        // to keep at least 17 significant bits, so the loss stays under one part in 2^17.
        EXPECT_LE(got, rate) << rate;
        EXPECT_GE(got, rate * (1 - 1.0f / (1 << 17))) << rate;
    }
}

}  // namespace
}  // namespace platform::rtc::media::rtcp
