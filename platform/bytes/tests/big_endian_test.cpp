/*
 * Checks the big-endian readers against fixed bytes and against values BytesMut's put_*_be wrote.
 * Also checks that every out-of-range offset throws std::out_of_range instead of reading.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "platform/bytes/big_endian.hpp"
#include "platform/bytes/bytes.hpp"

namespace {

using namespace platform::bytes;

// Each byte differs, so a read shows which bytes it took and in what order; reads at offsets 7 and
// 5 end exactly at the buffer's end.
constexpr std::array<uint8_t, 9> kGolden = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};

TEST(BigEndian, ReadsGoldenValuesAtAnOffset) {
    EXPECT_EQ(read_u16_be(kGolden), 0x0001u);
    EXPECT_EQ(read_u16_be(kGolden, 7), 0x07FFu);
    EXPECT_EQ(read_u32_be(kGolden, 1), 0x01020304u);
    EXPECT_EQ(read_u32_be(kGolden, 5), 0x050607FFu);
    EXPECT_EQ(read_u64_be(kGolden), 0x0001020304050607u);
    EXPECT_EQ(read_u64_be(kGolden, 1), 0x01020304050607FFu);
}

TEST(BigEndian, ReadsBackWhatTheWritersPut) {
    BytesMut buf;
    buf.put_u16_be(0xBEEF);
    buf.put_u32_be(0xDEADBEEF);
    buf.put_u64_be(0x8000000000000001u);
    EXPECT_EQ(read_u16_be(buf.span()), 0xBEEFu);
    EXPECT_EQ(read_u32_be(buf.span(), 2), 0xDEADBEEFu);
    EXPECT_EQ(read_u64_be(buf.span(), 6), 0x8000000000000001u);
}

TEST(BigEndian, ReadPastTheEndThrows) {
    struct Case {
        size_t offset;
        int width;
    };
    // The last byte just outside, an offset beyond the end, and one so large it would wrap.
    for (Case c : {Case{8, 2}, Case{6, 4}, Case{2, 8}, Case{10, 2}, Case{SIZE_MAX, 4}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " width " << c.width);
        // Widened to uint64_t so every branch returns one type.
        auto read = [&] {
            switch (c.width) {
                case 2:
                    return uint64_t{read_u16_be(kGolden, c.offset)};
                case 4:
                    return uint64_t{read_u32_be(kGolden, c.offset)};
                default:
                    return read_u64_be(kGolden, c.offset);
            }
        };
        EXPECT_THROW(read(), std::out_of_range);
    }
    EXPECT_THROW(read_u16_be(std::span<const uint8_t>{}), std::out_of_range);
}

}  // namespace
