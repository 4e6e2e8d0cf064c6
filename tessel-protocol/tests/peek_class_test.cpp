/*
 * Checks peek_instruction_class, which finds the byte length of the first instruction and sorts it
 * into Sync, Size, Close (error or disconnect) or Other, matching the opcode exactly and
 * case-sensitively. It rejects bad UTF-8 start bytes but lets continuation bytes through. When the
 * terminator is wrong, the message quotes the content and may add a hint about byte counting. A
 * missing length delimiter is taken as more bytes to come.
 */
#include <string>

#include <gtest/gtest.h>

#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {
namespace {

using Kind = InstructionPeekError::Kind;

TEST(PeekInstructionClass, ClassifiesByExactOpcode) {
    const struct {
        std::string buffer;
        OpcodeClass expected;
        size_t length;
    } cases[] = {
        {"4.sync;5.mouse;", OpcodeClass::Sync, 7},
        {"4.sync,1.0;", OpcodeClass::Sync, 11},
        {"4.size,1.0,4.1024,3.768;", OpcodeClass::Size, 24},
        {"5.error,3.Bad,3.512;", OpcodeClass::Close, 20},
        {"10.disconnect;", OpcodeClass::Close, 14},
        {"0.;", OpcodeClass::Other, 3},
        {"4.Size;", OpcodeClass::Other, 7},
        {"5.sizes;", OpcodeClass::Other, 8},
        {"11.disconnects;", OpcodeClass::Other, 15},
        {"5.mouse,3.ééé;", OpcodeClass::Other, 17},
        // Continuation bytes are not checked: the relay forwards, it does not decode.
        {"2.a\xc3(;", OpcodeClass::Other, 6},
    };
    for (const auto& c : cases) {
        // Arguments do not change the class, so "4.sync,1.0;" is still Sync, and the length stops
        // at the first ';' even when another instruction follows.
        const auto peeked = peek_instruction_class(c.buffer);
        ASSERT_TRUE(peeked.has_value()) << c.buffer << ": " << peeked.error().debug_form();
        EXPECT_EQ(peeked->opcode_class, c.expected) << c.buffer;
        EXPECT_EQ(peeked->length, c.length) << c.buffer;
    }
}

TEST(PeekInstructionClass, NamesEachFailure) {
    const struct {
        std::string buffer;
        Kind kind;
        std::string text;
    } cases[] = {
        {"x.size;", Kind::InvalidFormat, "Invalid opcode length"},
        {"1000001.a", Kind::InvalidFormat, "Invalid opcode length"},
        {"4.size,+1.0;", Kind::InvalidFormat, "Invalid argument length"},
        {"1.\x80;", Kind::Utf8Error, "Invalid UTF-8 start byte 0x80 at position 0"},
        {"4.size,3.ab\xff;", Kind::Utf8Error, "Invalid UTF-8 start byte 0xFF at position 2"},
        {"4.sizeX", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'X' at buffer position 6 (instruction "
         "content was: '4.size')"},
        {"2.\xc3((X", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'X' at buffer position 5 (instruction "
         "content was: '<invalid_utf8>')"},
        // No "," in the content, or only ASCII after it: nothing points at byte counting.
        {"2.é;X", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'X' at buffer position 5 (instruction "
         "content was: '2.é;')"},
        {"1.é,1.aX", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'X' at buffer position 8 (instruction "
         "content was: '1.é,1.a')"},
        {"4.name,2.é;4.sync;", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found '4' at buffer position 12 (instruction "
         "content was: '4.name,2.é;'). UTF-8 ISSUE DETECTED: Content has 4 characters but 5 "
         "bytes. Client may be using character count instead of byte count for argument "
         "lengths."},
    };
    // The largest length allowed is 1000000, so "1000001.a" fails at once instead of waiting. A
    // '+' sign, which the parser accepts, is rejected here.
    for (const auto& c : cases) {
        const auto peeked = peek_instruction_class(c.buffer);
        ASSERT_FALSE(peeked.has_value()) << c.buffer;
        EXPECT_EQ(peeked.error().kind(), c.kind) << c.buffer;
        // In the last case the text after the ',' is "2.é;", four characters in five bytes, and
        // that adds the hint. Content that is not valid UTF-8 is quoted as '<invalid_utf8>'.
        EXPECT_EQ(peeked.error().text(), c.text) << c.buffer;
    }
}

TEST(PeekInstructionClass, TreatsAMissingDelimiterAsMoreBytesToCome) {
    for (const std::string buffer : {"4size;", "4.size,1;"}) {
        // "4.size,1;" also waits, because with no '.' after the argument length the ';' is not yet
        // taken as the end.
        const auto peeked = peek_instruction_class(buffer);
        ASSERT_FALSE(peeked.has_value()) << buffer;
        EXPECT_TRUE(peeked.error().is_incomplete()) << buffer;
    }
}

}  // namespace
}  // namespace tessel_protocol
