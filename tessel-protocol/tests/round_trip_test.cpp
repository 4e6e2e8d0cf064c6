// What the writers send, the readers and the parser give back unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {
namespace {

// The values include text that looks like delimiters or whole elements, six arguments, and a long
// value with one two-byte character inside it.
const std::vector<OwnedInstruction> kInstructions = {
    {"", {}},
    {"sync", {}},
    {"size", {"0", "1024", "768"}},
    {"ééé", {"€", "😀", ""}},
    {"name", {"a,b;c.d", "1.x;", "0."}},
    {"args", {"a", "b", "c", "d", "e", "f"}},
    {"blob", {std::string(300, 'z') + "é" + std::string(70, 'y')}},
};

TEST(RoundTrip, ParserReadsBackWhatTheWriterWrote) {
    for (const auto& instruction : kInstructions) {
        const auto bytes = instruction_to_bytes(instruction);
        const std::string_view wire = bytes.view();
        // The wire form ends in ';' and the parser takes the content without it, so the last byte
        // is cut off.
        const auto parsed = parse_instruction_content(wire.substr(0, wire.size() - 1));
        ASSERT_TRUE(parsed.has_value()) << wire << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, instruction) << wire;
    }
}

TEST(RoundTrip, StreamOfInstructionsIsReadOneByOne) {
    std::string stream;
    for (const auto& instruction : kInstructions) {
        // Each instruction is appended to one stream with nothing between them, so the reader
        // alone must find where each one ends.
        stream += format_instruction(instruction.opcode, instruction.args);
    }
    std::string_view rest = stream;
    for (const auto& instruction : kInstructions) {
        const auto peeked = peek_instruction(rest);
        ASSERT_TRUE(peeked.has_value()) << peeked.error().debug_form();
        EXPECT_EQ(peeked->opcode, instruction.opcode);
        EXPECT_EQ(std::vector<std::string>(peeked->args.begin(), peeked->args.end()),
                  instruction.args);
        // peeked->length includes the ';', so length - 1 bytes are the content the parser expects.
        const auto parsed = parse_instruction_content(rest.substr(0, peeked->length - 1));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, instruction);
        // Skipping the whole instruction makes the next peek start at the next one, and at the end
        // nothing may be left.
        rest.remove_prefix(peeked->length);
    }
    EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace tessel_protocol
