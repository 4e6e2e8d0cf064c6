/*
 * Tests the H.264 packetizer, the RTP header writer and parser, and the playout-delay extension
 * encoder. Helpers build NAL units and Annex B streams. Two readers undo the packetizer's output:
 * depacketize recovers the units so each case checks a round trip, and shapes sums up the payload
 * kinds as a short string compared with the expected layout. The same packetizer and PacketSlots
 * are reused across cases, so each packetize call must leave only its own payloads in the slots.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtc/media/h264_packetizer.hpp"
#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/rtp_packet.hpp"

namespace platform::rtc::media {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes: header byte, then a counting pattern free of start codes.
Bytes nal(uint8_t header, size_t size) {
    Bytes b{header};
    for (size_t i = 1; i < size; ++i) {
        // Values 1..250 are never zero, so no 00 00 01 start code can form inside a unit.
        b.push_back(static_cast<uint8_t>(1 + i % 250));
    }
    return b;
}

Bytes annexb(const std::vector<Bytes>& units, bool long_codes = true) {
    Bytes out;
    for (const auto& u : units) {
        if (long_codes) {
            // The extra leading zero turns the three-byte start code into the four-byte form.
            out.push_back(0);
        }
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// What a receiver makes of the payloads: the NAL units in order, fragments joined.
std::vector<Bytes> depacketize(const PacketSlots& slots) {
    std::vector<Bytes> units;
    for (size_t i = 0; i < slots.size(); ++i) {
        auto p = slots.payload(i);
        uint8_t type = p[0] & 0x1F;
        if (type == kNalStapA) {
            // After the one aggregate header byte, each unit is a two-byte big-endian length
            // followed by that many bytes.
            for (size_t o = 1; o + 2 <= p.size();) {
                size_t n = p[o] << 8 | p[o + 1];
                units.emplace_back(p.begin() + o + 2, p.begin() + o + 2 + n);
                o += 2 + n;
            }
        } else if (type == kNalFuA) {
            if (p[1] & 0x80) {
                // A start fragment rebuilds the unit's header byte from the indicator's F and NRI
                // bits and the FU header's type. Later fragments append to that same unit.
                units.push_back(Bytes{static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))});
            }
            units.back().insert(units.back().end(), p.begin() + 2, p.end());
        } else {
            units.emplace_back(p.begin(), p.end());
        }
    }
    return units;
}

// The shape of each payload: "S" single, "A<n>" STAP-A of n units, "F[se]" fragment with its
// start and end flags.
std::string shapes(const PacketSlots& slots) {
    std::string out;
    for (size_t i = 0; i < slots.size(); ++i) {
        auto p = slots.payload(i);
        if (!out.empty()) {
            out += ' ';
        }
        uint8_t type = p[0] & 0x1F;
        if (type == kNalStapA) {
            size_t n = 0;
            // Counts length-prefixed units the same way depacketize walks them.
            for (size_t o = 1; o + 2 <= p.size(); o += 2 + (p[o] << 8 | p[o + 1])) {
                ++n;
            }
            out += "A" + std::to_string(n);
        } else if (type == kNalFuA) {
            out += "F";
            out += (p[1] & 0x80) ? "s" : "";
            out += (p[1] & 0x40) ? "e" : "";
        } else {
            out += "S";
        }
    }
    return out;
}

TEST(H264Packetizer, PacketisesByUnitSizeAgainstTheLimit) {
    // A fragment spends two bytes on indicator and FU header and drops the unit's own header byte,
    // so each carries up to 98 unit bytes. Example: a 101-byte unit leaves 100 after its header,
    // split 98 + 2, hence "Fs Fe".
    constexpr size_t kMax = 100;
    const Bytes sps = nal(0x67, 12), pps = nal(0x68, 4);
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        const char* shapes;
    };
    // A 206-byte unit leaves 205 bytes, split 98 + 98 + 9. The 12- and 4-byte parameter sets
    // aggregate to 1 + 14 + 6 = 21 bytes, but the 300-byte slice cannot join them and fragments
    // into four. Three small units need 1 + 14 + 6 + 22 = 43 bytes, and units of 47 and 48 need
    // exactly 1 + 49 + 50 = 100. In the last case the SPS stays single because the unit after it
    // is too large to join.
    const Case cases[] = {
        {"one unit below the limit", {nal(0x65, 50)}, "S"},
        {"one unit exactly at the limit", {nal(0x65, kMax)}, "S"},
        {"one unit one byte above", {nal(0x65, kMax + 1)}, "Fs Fe"},
        {"a unit of three payloads", {nal(0x65, 2 * (kMax - 2) + 10)}, "Fs F Fe"},
        {"parameter sets ahead of a key frame", {sps, pps, nal(0x65, 3 * kMax)}, "A2 Fs F F Fe"},
        {"small units share one payload", {sps, pps, nal(0x41, 20)}, "A3"},
        // 1 + (2 + 48) + (2 + 48) = 101 > 100: the second cannot join the first.
        {"two that do not fit together", {nal(0x41, 48), nal(0x41, 48)}, "S S"},
        {"two that fit exactly", {nal(0x41, 47), nal(0x41, 48)}, "A2"},
        {"a large unit between small ones",
         {sps, nal(0x65, 150), pps, nal(0x41, 10)},
         "S Fs Fe A2"},
    };
    H264Packetizer packetizer(kMax);
    PacketSlots slots;
    for (const auto& c : cases) {
        packetizer.packetize(annexb(c.units), slots);
        EXPECT_EQ(shapes(slots), c.shapes) << c.name;
        // The round trip must give back exactly the input units, with fragments joined.
        EXPECT_EQ(depacketize(slots), c.units) << c.name;
        for (size_t i = 0; i < slots.size(); ++i) {
            // No payload may exceed the limit, whether single, aggregated or fragmented.
            EXPECT_LE(slots.payload(i).size(), kMax) << c.name << " payload " << i;
        }
    }
}

TEST(H264Packetizer, HeadersCarryTheUnitsFlags) {
    H264Packetizer packetizer(100);
    PacketSlots slots;
    // NRI 3 (0x60) on the SPS, NRI 2 (0x40) on the slice, F on nothing.
    packetizer.packetize(annexb({nal(0x67, 10), nal(0x41, 10)}), slots);
    ASSERT_EQ(slots.size(), 1u);
    // The aggregate's header takes the SPS's NRI 3 rather than the slice's NRI 2.
    EXPECT_EQ(slots.payload(0)[0], 0x60 | kNalStapA);

    // 250 bytes leave 249 after the header, split 98 + 98 + 53 into three fragments.
    packetizer.packetize(annexb({nal(0x45, 250)}), slots);  // NRI 2, type 5
    ASSERT_EQ(slots.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Every FU indicator keeps the unit's NRI, and every FU header keeps its type 5.
        EXPECT_EQ(slots.payload(i)[0], 0x40 | kNalFuA) << i;
        EXPECT_EQ(slots.payload(i)[1] & 0x1F, 5) << i;
    }
}

TEST(H264Packetizer, SplitsEveryStartCodeForm) {
    const Bytes a = nal(0x67, 5), b = nal(0x68, 3), c = nal(0x65, 40);
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Bytes> units;
    };
    Bytes mixed = annexb({a}, false);
    auto rest = annexb({b, c}, true);
    mixed.insert(mixed.end(), rest.begin(), rest.end());
    Bytes padded = annexb({a, b});
    padded.insert(padded.end(), {0, 0});  // trailing zero bytes belong to no unit
    // Three- and four-byte codes must yield the same units. An empty unit between two adjacent
    // start codes is not reported. Input with no start code is one whole unit, and empty input or
    // a lone start code gives none.
    const Case cases[] = {
        {"four-byte start codes", annexb({a, b, c}), {a, b, c}},
        {"three-byte start codes", annexb({a, b, c}, false), {a, b, c}},
        {"both forms mixed", mixed, {a, b, c}},
        {"trailing zeros dropped", padded, {a, b}},
        {"empty units between start codes",
         Bytes{0, 0, 1, 0, 0, 1, 0x67, 9, 0, 0, 0, 1},
         {Bytes{0x67, 9}}},
        {"no start code: one unit", c, {c}},
        {"nothing", Bytes{}, {}},
        {"only a start code", Bytes{0, 0, 0, 1}, {}},
    };
    std::vector<std::span<const uint8_t>> units;
    for (const auto& t : cases) {
        // The spans point into t.input, so they are copied into got before the next case.
        split_annexb(t.input, units);
        std::vector<Bytes> got;
        for (auto u : units) {
            got.emplace_back(u.begin(), u.end());
        }
        EXPECT_EQ(got, t.units) << t.name;
    }
}

TEST(RtpPacket, WritesAndReadsHeadersWithExtensions) {
    RtpHeader h;
    h.marker = true;
    h.payload_type = 96;
    h.sequence = 65535;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 0x01020304;
    h.extensions = {playout_delay_extension({0, 10}, 1), transport_cc_extension(0x1234, 2)};
    // 1 + 3 + 1 + 2 = 7 extension bytes, padded to 8.
    ASSERT_EQ(h.size(), 12u + 4 + 8);
    // Three bytes past the header stand for the payload: the first is set to 0xAA and the other
    // two stay zero.
    Bytes packet(h.size() + 3);
    h.write(packet.data());
    packet[h.size()] = 0xAA;
    // 0x90 is version 2 with the extension bit, and 0xE0 is the marker with payload type 96. After
    // the SSRC come profile 0xBEDE and a length of 2 words. Next is id 1 with length-minus-one 2
    // (0x12) and delay 0/10 in 24 bits, then id 2 with length-minus-one 1 (0x21) and 0x1234, then
    // one zero pad byte.
    const uint8_t expected[] = {0x90, 0xE0, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF,
                                1,    2,    3,    4,    0xBE, 0xDE, 0,    2,
                                0x12, 0x00, 0x00, 0x0A, 0x21, 0x12, 0x34, 0x00};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + h.size()),
              Bytes(std::begin(expected), std::end(expected)));

    auto view = parse_rtp(packet);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->header.marker);
    EXPECT_EQ(view->header.sequence, 65535);
    EXPECT_EQ(view->header.extensions.size(), 2u);
    EXPECT_EQ(view->payload.size(), 3u);
    // The second byte is 0xE0 = 224, just above the RTCP range 192..223.
    EXPECT_FALSE(is_rtcp(packet));
}

TEST(HeaderExtensions, PlayoutDelayPacksTwelveBitUnits) {
    struct Case {
        PlayoutDelay delay;
        uint8_t bytes[3];
    };
    // Two 12-bit values, min then max, fill three bytes: {1, 2} gives 0x001 and 0x002, which is 00
    // 10 02. A value above 4095 is clamped to 4095, not wrapped.
    const Case cases[] = {
        {{0, 10}, {0x00, 0x00, 0x0A}},   {{0, 4095}, {0x00, 0x0F, 0xFF}},
        {{0, 9000}, {0x00, 0x0F, 0xFF}},  // beyond 12 bits: the largest value
        {{1, 2}, {0x00, 0x10, 0x02}},    {{0, 0}, {0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        auto e = playout_delay_extension(c.delay, 3);
        EXPECT_EQ(e.id, 3);
        ASSERT_EQ(e.size, 3);
        EXPECT_EQ(Bytes(e.data.begin(), e.data.begin() + 3), Bytes(c.bytes, c.bytes + 3))
            << c.delay.min_units << "/" << c.delay.max_units;
    }
}

}  // namespace
}  // namespace platform::rtc::media
