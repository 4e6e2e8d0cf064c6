/*
 * Checks parse_instruction_content, which reads instruction content without its closing ';' into
 * an OwnedInstruction, or fails with a GuacProtocolError of kind InvalidFormat or Utf8 and an
 * exact message. Lengths are decimal counts of characters, and they may carry a leading '+' or
 * zeros. They are bounded only by the content, and empty content gives an empty opcode with no
 * arguments. display() puts a phrase naming the kind before the error's text.
 */
#include "tessel-protocol/src/parser.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessel_protocol {
namespace {

using ErrorKind = GuacProtocolError::Kind;

TEST(ParseInstructionContent, ReadsValidContent) {
    const struct {
        std::string content;
        OwnedInstruction expected;
    } cases[] = {
        {"", {"", {}}},
        {"0.", {"", {}}},
        {"0.,0.", {"", {""}}},
        {"4.size,1.0,4.1024,3.768", {"size", {"0", "1024", "768"}}},
        {"+4.size,+1.0", {"size", {"0"}}},
        {"004.size", {"size", {}}},
        {"3.ééé,1.€,1.😀", {"ééé", {"€", "😀"}}},
        {"4.name,7.a,b;c.d,0.", {"name", {"a,b;c.d", ""}}},
    };
    // Values may hold ',', ';' and '.', because the length ends a value and no delimiter does. In
    // "4.name,7.a,b;c.d,0." the value runs for seven characters, "a,b;c.d", and "3.ééé" reads
    // three two-byte characters, which is six bytes.
    for (const auto& c : cases) {
        const auto parsed = parse_instruction_content(c.content);
        ASSERT_TRUE(parsed.has_value()) << c.content << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, c.expected) << c.content;
    }
}

TEST(ParseInstructionContent, AcceptsLengthsBeyondWhatTheStreamReadersAllow) {
    // This length is one more than the largest length the streaming readers accept (1000000), yet
    // this parser still reads it.
    const std::string value(1'000'001, 'a');
    const auto parsed = parse_instruction_content("1000001." + value);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->opcode, value);
}

TEST(ParseInstructionContent, NamesEachFailure) {
    const struct {
        std::string content;
        ErrorKind kind;
        std::string text;
    } cases[] = {
        {"4size", ErrorKind::InvalidFormat, "Malformed opcode: no length delimiter"},
        {"\xff.a", ErrorKind::Utf8,
         "UTF-8 conversion error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"1\xc3.a", ErrorKind::Utf8,
         "UTF-8 conversion error: incomplete utf-8 byte sequence from index 1"},
        {".size", ErrorKind::InvalidFormat,
         "Opcode length not an integer: cannot parse integer from empty string. Original: ''"},
        {"-4.size", ErrorKind::InvalidFormat,
         "Opcode length not an integer: invalid digit found in string. Original: '-4'"},
        {"+.a", ErrorKind::InvalidFormat,
         "Opcode length not an integer: invalid digit found in string. Original: '+'"},
        {"4 .size", ErrorKind::InvalidFormat,
         "Opcode length not an integer: invalid digit found in string. Original: '4 '"},
        {"18446744073709551616.a", ErrorKind::InvalidFormat,
         "Opcode length not an integer: number too large to fit in target type. Original: "
         "'18446744073709551616'"},
        {"4.", ErrorKind::InvalidFormat, "Opcode value goes beyond instruction content"},
        {"4.siz", ErrorKind::InvalidFormat, "Opcode value goes beyond instruction content"},
        {"2.a\xe2\x82", ErrorKind::InvalidFormat, "Opcode value goes beyond instruction content"},
        {"1.\x80", ErrorKind::Utf8, "Invalid UTF-8 start byte"},
        {"1.\xf8", ErrorKind::Utf8, "Invalid UTF-8 start byte"},
        {"2.a\xc3(", ErrorKind::Utf8, "Invalid UTF-8 sequence at byte position 1"},
        {"1.\xc0\x80", ErrorKind::Utf8, "Invalid UTF-8 sequence at byte position 0"},
        {"2.é\xed\xa0\x80", ErrorKind::Utf8, "Invalid UTF-8 sequence at byte position 2"},
        {"4.size;", ErrorKind::InvalidFormat,
         "Expected argument separator ',' but found ';' at content position 6"},
        {"1.a\xe9", ErrorKind::InvalidFormat,
         "Expected argument separator ',' but found 'é' at content position 3"},
        {"4.size,", ErrorKind::InvalidFormat, "Dangling comma at end of instruction content"},
        {"4.size,1", ErrorKind::InvalidFormat, "Malformed argument: no length delimiter"},
        {"4.size,\xfe.a", ErrorKind::Utf8,
         "UTF-8 conversion error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"4.size,x.1", ErrorKind::InvalidFormat,
         "Argument length not an integer: invalid digit found in string. Original: 'x'"},
        {"4.size,99999999999999999999.1", ErrorKind::InvalidFormat,
         "Argument length not an integer: number too large to fit in target type. Original: "
         "'99999999999999999999'"},
        {"4.size,2.", ErrorKind::InvalidFormat, "Argument value goes beyond instruction content"},
        {"4.size,2.a", ErrorKind::InvalidFormat, "Argument value goes beyond instruction content"},
        {"4.size,1.\xbf", ErrorKind::Utf8, "Invalid UTF-8 start byte"},
        {"4.size,2.a\xf0\x28\x8c\x28", ErrorKind::Utf8,
         "Invalid UTF-8 sequence at byte position 1"},
    };
    // A length text that is not plain digits fails with the integer converter's message and the
    // original text. A length that runs past the content fails as "goes beyond instruction
    // content", and so does "2.a\xe2\x82", whose second character is cut short. After each value
    // the next byte must be ',', and a ',' at the very end is an error of its own.
    for (const auto& c : cases) {
        const auto parsed = parse_instruction_content(c.content);
        ASSERT_FALSE(parsed.has_value()) << c.content;
        EXPECT_EQ(parsed.error().kind(), c.kind) << c.content;
        // Positions are byte offsets into the content. In "1.a\xe9" the stray byte is at offset 3
        // and is shown as 'é'.
        EXPECT_EQ(parsed.error().text(), c.text) << c.content;
    }
}

TEST(GuacProtocolError, DisplaysTheVariantBeforeItsText) {
    const auto format = GuacProtocolError::invalid_format("Dangling comma");
    const auto utf8 = GuacProtocolError::utf8("Invalid UTF-8 start byte");
    EXPECT_EQ(format.display(), "Invalid instruction format: Dangling comma");
    EXPECT_EQ(utf8.display(), "UTF-8 error in instruction content: Invalid UTF-8 start byte");
    // The fmt formatter prints the same text as display().
    EXPECT_EQ(fmt::format("{}", utf8), utf8.display());
}

}  // namespace
}  // namespace tessel_protocol
