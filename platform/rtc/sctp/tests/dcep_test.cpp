/*
 * Checks the DCEP codec against the layout in RFC 8832. encode_open turns an Open into bytes or
 * refuses it, and decode turns bytes into an Open or an Ack or refuses them. Round trips run every
 * reliability policy, both ordered and unordered, and check the first two bytes against the
 * channel type the RFC assigns. One fixed message is compared byte for byte, and a reliable
 * channel's parameter is shown to be ignored on read. Single-byte corruptions must fail to decode,
 * and a label one byte over its 16-bit length field must fail to encode.
 */
#include <gtest/gtest.h>

#include "platform/rtc/sctp/dcep.hpp"

namespace dcep = platform::rtc::sctp::dcep;

namespace {

// One round-trip row: the fields put into the Open, and the byte expected at offset 1. In that
// byte 0x80 marks unordered, and the low bits pick reliable (0), retransmits (1) or lifetime (2).
struct OpenCase {
    const char* name;
    bool ordered;
    dcep::Reliability reliability;
    uint32_t parameter;
    uint8_t channel_type;  // as RFC 8832 numbers it
};

}  // namespace

TEST(SctpDcep, OpenCarriesEveryChannelTypeAndRoundTrips) {
    // The parameters include 0 retransmits and a lifetime of 70000, which is above 16 bits, so the
    // whole 32-bit field must survive.
    const OpenCase cases[] = {
        {"reliable", true, dcep::Reliability::Reliable, 0, 0x00},
        {"reliable unordered", false, dcep::Reliability::Reliable, 0, 0x80},
        {"retransmits", true, dcep::Reliability::MaxRetransmits, 3, 0x01},
        {"retransmits unordered", false, dcep::Reliability::MaxRetransmits, 0, 0x81},
        {"lifetime", true, dcep::Reliability::MaxLifetime, 150, 0x02},
        {"lifetime unordered", false, dcep::Reliability::MaxLifetime, 70000, 0x82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dcep::Open open;
        open.ordered = c.ordered;
        open.reliability = c.reliability;
        open.reliability_parameter = c.parameter;
        open.label = "tünnel";
        // Unordered rows send an empty protocol, so a zero-length field also has to round-trip.
        open.protocol = c.ordered ? "guac" : "";
        auto bytes = dcep::encode_open(open);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ((*bytes)[0], 0x03);
        EXPECT_EQ((*bytes)[1], c.channel_type);
        auto back = dcep::decode(*bytes);
        ASSERT_TRUE(back.has_value());
        auto* decoded = std::get_if<dcep::Open>(&*back);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->ordered, c.ordered);
        EXPECT_EQ(decoded->reliability, c.reliability);
        EXPECT_EQ(decoded->reliability_parameter, c.parameter);
        // Priority is never set, so this checks the value the encoder writes when priority is left
        // at its default.
        EXPECT_EQ(decoded->priority, dcep::kDefaultPriority);
        EXPECT_EQ(decoded->label, open.label);
        EXPECT_EQ(decoded->protocol, open.protocol);
    }
}

TEST(SctpDcep, OpenLayoutMatchesTheWireFormat) {
    dcep::Open open;
    open.reliability = dcep::Reliability::MaxRetransmits;
    open.reliability_parameter = 0x01020304;
    open.label = "ab";
    open.protocol = "x";
    // Type 0x03, then channel type 0x01, which is ordered because ordered is left at its default.
    // Next come priority 0x0100, the parameter big-endian, label length 2 and protocol length 1.
    // The label follows, then the protocol, with no padding.
    const std::vector<uint8_t> expected = {0x03, 0x01, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04,
                                           0x00, 0x02, 0x00, 0x01, 'a',  'b',  'x'};
    EXPECT_EQ(dcep::encode_open(open), expected);
    EXPECT_EQ(dcep::encode_ack(), std::vector<uint8_t>{0x02});
    EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::decode(dcep::encode_ack())));
}

TEST(SctpDcep, ReliableOpenReadsNoParameterWhateverTheWireHolds) {
    // Channel type 0x80 is reliable unordered, yet the parameter bytes hold 7. Bytes 8 to 11 give
    // a 1-byte label and an empty protocol.
    const std::vector<uint8_t> wire = {0x03, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00,
                                       0x07, 0x00, 0x01, 0x00, 0x00, 'a'};
    auto back = dcep::decode(wire);
    ASSERT_TRUE(back.has_value());
    auto* open = std::get_if<dcep::Open>(&*back);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->reliability, dcep::Reliability::Reliable);
    EXPECT_FALSE(open->ordered);
    EXPECT_EQ(open->reliability_parameter, 0u);
    EXPECT_EQ(open->label, "a");
    // Written again it is the same message but for the parameter.
    auto again = dcep::encode_open(*open);
    ASSERT_TRUE(again.has_value());
    auto expected = wire;
    // Offset 7 is the parameter's low byte, which the encoder writes as 0 for a reliable channel.
    expected[7] = 0x00;
    EXPECT_EQ(*again, expected);
}

TEST(SctpDcep, RejectsWhatIsNotAWellFormedMessage) {
    // A valid 15-byte OPEN, reliable and ordered. Each case below breaks it in one way, and with()
    // patches a single byte of a copy.
    const std::vector<uint8_t> base = {0x03, 0x00, 0x01, 0x00, 0,   0,   0,  0,
                                       0x00, 0x02, 0x00, 0x01, 'a', 'b', 'x'};
    auto with = [&](size_t at, uint8_t value) {
        auto copy = base;
        copy[at] = value;
        return copy;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"unknown message type", {0x04}},
        {"header cut short", std::vector<uint8_t>(base.begin(), base.begin() + 11)},
        {"protocol cut short", std::vector<uint8_t>(base.begin(), base.end() - 1)},
        {"label longer than the message", with(9, 0x20)},
        {"unknown reliability policy", with(1, 0x03)},
    };
    // The base decodes, so each failure below comes from its one change. Eleven bytes miss the
    // 12-byte header, and dropping the last byte leaves the protocol short. A label length of 0x20
    // (32) exceeds the 3 bytes left, and channel type 0x03 names no policy.
    ASSERT_TRUE(dcep::decode(base).has_value());
    for (const auto& c : cases) {
        EXPECT_FALSE(dcep::decode(c.bytes).has_value()) << c.name;
    }
}

// 65535 is the most a 16-bit length can hold, so one byte more must be refused.
TEST(SctpDcep, RefusesTextsTheLengthFieldsCannotCarry) {
    dcep::Open open;
    open.label = std::string(65536, 'l');
    EXPECT_FALSE(dcep::encode_open(open).has_value());
    open.label = std::string(65535, 'l');
    EXPECT_TRUE(dcep::encode_open(open).has_value());
}
