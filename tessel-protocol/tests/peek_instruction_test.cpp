/*
 * Checks peek_instruction, which reads the first complete instruction of a buffer into views of
 * its opcode and arguments, plus its byte length, and leaves the rest of the buffer unread.
 * Lengths count characters and allow leading zeros but no sign, up to 1000000. A longer length
 * fails as not an integer. Errors are InvalidFormat or Utf8Error with an exact text, and an
 * unfinished instruction is reported as incomplete.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {
namespace {

using Kind = InstructionPeekError::Kind;

TEST(PeekInstruction, ReadsTheFirstCompleteInstruction) {
    const struct {
        std::string buffer;
        std::string_view opcode;
        std::vector<std::string_view> args;
        size_t length;
    } cases[] = {
        {"4.sync;", "sync", {}, 7},
        {"4.sync;4.size;", "sync", {}, 7},
        {"4.sync,1.0;", "sync", {"0"}, 11},
        {"0.;", "", {}, 3},
        {"4.size,1.0,4.1024,3.768;5.mouse", "size", {"0", "1024", "768"}, 24},
        {"004.size,00.;", "size", {""}, 13},
        {"3.ééé,1.€,1.😀;", "ééé", {"€", "😀"}, 22},
        {"4.name,7.a,b;c.d;", "name", {"a,b;c.d"}, 17},
    };
    // The length is in bytes even though element lengths count characters: "3.ééé,1.€,1.😀;" is 8 +
    // 1 + 5 + 1 + 6 + 1 = 22 bytes.
    for (const auto& c : cases) {
        const auto peeked = peek_instruction(c.buffer);
        ASSERT_TRUE(peeked.has_value()) << c.buffer << ": " << peeked.error().debug_form();
        EXPECT_EQ(peeked->opcode, c.opcode) << c.buffer;
        EXPECT_EQ(std::vector<std::string_view>(peeked->args.begin(), peeked->args.end()), c.args)
            << c.buffer;
        EXPECT_EQ(peeked->length, c.length) << c.buffer;
    }
}

TEST(PeekInstruction, ViewsPointIntoTheBuffer) {
    const std::string buffer = "4.size,1.0,4.1024;";
    const auto peeked = peek_instruction(buffer);
    ASSERT_TRUE(peeked.has_value());
    // "4.size," puts the opcode at offset 2, and "1.0," moves the second argument's value to 7 + 4
    // + 2 = 13.
    EXPECT_EQ(peeked->opcode.data(), buffer.data() + 2);
    EXPECT_EQ(peeked->args[1].data(), buffer.data() + 13);
}

TEST(PeekInstruction, KeepsFourArgumentsInlineAndSpillsTheFifth) {
    const auto four = peek_instruction("1.x,1.a,1.b,1.c,1.d;");
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->args.size(), 4u);
    // Four arguments stay in the inline storage. The six-argument case below has spilled out of it
    // and still gives every argument in order.
    EXPECT_FALSE(four->args.spilled());

    const auto six = peek_instruction("1.x,1.a,1.b,1.c,1.d,1.e,1.f;");
    ASSERT_TRUE(six.has_value());
    EXPECT_TRUE(six->args.spilled());
    const std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(std::vector<std::string_view>(six->args.begin(), six->args.end()), expected);
}

TEST(PeekInstruction, AcceptsLengthsUpToOneMillionCharacters) {
    const std::string value(1'000'000, 'a');
    const auto opcode = peek_instruction("1000000." + value + ";");
    ASSERT_TRUE(opcode.has_value());
    EXPECT_EQ(opcode->opcode.size(), 1'000'000u);
    const auto arg = peek_instruction("1.x,1000000." + value + ";");
    ASSERT_TRUE(arg.has_value());
    EXPECT_EQ(arg->args[0].size(), 1'000'000u);
    // Exactly 1000000 is accepted for an opcode and for an argument. If fewer bytes than that
    // follow the length, the answer is incomplete, not an error.
    EXPECT_TRUE(peek_instruction("1000000.a").error().is_incomplete());
}

TEST(PeekInstruction, NamesEachFailure) {
    const struct {
        std::string buffer;
        Kind kind;
        std::string text;
    } cases[] = {
        {"4size;", Kind::InvalidFormat,
         "Malformed opcode: no length delimiter before instruction end."},
        {"x.size;", Kind::InvalidFormat, "Opcode length not an integer: 'x'"},
        {".size;", Kind::InvalidFormat, "Opcode length not an integer: ''"},
        {"+4.size;", Kind::InvalidFormat, "Opcode length not an integer: '+4'"},
        {"1000001.a", Kind::InvalidFormat, "Opcode length not an integer: '1000001'"},
        {"\xff.a;", Kind::InvalidFormat, "Opcode length not an integer: '<invalid>'"},
        {"4.size,1;", Kind::InvalidFormat,
         "Malformed argument: no length delimiter before instruction end."},
        {"4.size,x.1;", Kind::InvalidFormat, "Argument length not an integer: 'x'"},
        {"4.size,.;", Kind::InvalidFormat, "Argument length not an integer: ''"},
        {"4.size,\xfe.1;", Kind::InvalidFormat, "Argument length not an integer: '<invalid>'"},
        {"4.size,1000001.a", Kind::InvalidFormat, "Argument length not an integer: '1000001'"},
        {"1.\x80;", Kind::Utf8Error, "Invalid UTF-8 start byte"},
        {"4.size,2.a\xfc;", Kind::Utf8Error, "Invalid UTF-8 start byte"},
        {"2.a\xc3(;", Kind::Utf8Error, "Invalid UTF-8 sequence at byte position 1"},
        {"4.size,1.\xf5\x80\x80\x80;", Kind::Utf8Error,
         "Invalid UTF-8 sequence at byte position 0"},
        {"4.sizeX", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'X' at buffer position 6 (instruction "
         "content was: '4.size')"},
        {"1.a\xe9", Kind::InvalidFormat,
         "Expected instruction terminator ';' but found 'é' at buffer position 3 (instruction "
         "content was: '1.a')"},
    };
    // A failing length text is quoted in the message, with '<invalid>' for bytes that are not
    // valid UTF-8. "1000001.a" fails before its value arrives, because the limit is already
    // exceeded.
    for (const auto& c : cases) {
        const auto peeked = peek_instruction(c.buffer);
        ASSERT_FALSE(peeked.has_value()) << c.buffer;
        EXPECT_EQ(peeked.error().kind(), c.kind) << c.buffer;
        // After a value the next byte must be ';' or ','. "1.a\xe9" names the stray byte at
        // position 3 and shows it as 'é'.
        EXPECT_EQ(peeked.error().text(), c.text) << c.buffer;
    }
}

TEST(PeekInstruction, WaitsWhileNoDelimiterAndNoTerminatorHasArrived) {
    // Digits with no '.' yet, or a value shorter than its length, leave the instruction
    // unfinished. "4size" with no ';' waits, but "4size;" fails.
    for (const std::string buffer : {"", "4", "4size", "4.size,1", "4.size,10"}) {
        const auto peeked = peek_instruction(buffer);
        ASSERT_FALSE(peeked.has_value()) << buffer;
        EXPECT_TRUE(peeked.error().is_incomplete()) << buffer;
    }
}

// A client that counts bytes instead of characters leaves the reader one character past the
// real end of the value.
TEST(PeekInstruction, ByteCountedValueEndsAtTheWrongByte) {
    // The client sent 2 for the two bytes of 'é'. Read as characters, 'é' and ';' fill the value,
    // so the reader looks for ';' at byte 12 and finds '4'. Unlike peek_instruction_class, no hint
    // is added.
    const auto peeked = peek_instruction("4.name,2.é;4.sync;");
    ASSERT_FALSE(peeked.has_value());
    EXPECT_EQ(peeked.error().text(),
              "Expected instruction terminator ';' but found '4' at buffer position 12 "
              "(instruction content was: '4.name,2.é;')");
}

}  // namespace
}  // namespace tessel_protocol
