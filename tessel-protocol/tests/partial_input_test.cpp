// Every reader must wait, not fail, while an instruction is still arriving: a stream may be cut
// anywhere, including inside a multi-byte character.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tessel-protocol/src/instruction_kind.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {
namespace {

// The instructions cover no arguments, an empty opcode, multi-byte characters, values that hold
// delimiters, five arguments and a close opcode.
const std::string kWholeInstructions[] = {
    "4.sync;",
    "0.;",
    "4.size,1.0,4.1024,3.768;",
    "3.ééé,1.€,1.😀;",
    "4.name,7.a,b;c.d,0.;",
    "1.x,1.a,1.b,1.c,1.d,1.e;",
    "10.disconnect;",
};

TEST(PartialInput, EveryProperPrefixIsIncompleteForEveryReader) {
    for (const auto& full : kWholeInstructions) {
        // n runs from 0 to size - 1. That covers the empty buffer and every cut through the bytes
        // of a character, and it leaves the full length for the next test.
        for (size_t n = 0; n < full.size(); ++n) {
            const std::string_view prefix(full.data(), n);
            const auto peeked = peek_instruction(prefix);
            ASSERT_FALSE(peeked.has_value()) << full << " cut at " << n;
            EXPECT_TRUE(peeked.error().is_incomplete()) << full << " cut at " << n;

            const auto classified = peek_instruction_class(prefix);
            ASSERT_FALSE(classified.has_value()) << full << " cut at " << n;
            EXPECT_TRUE(classified.error().is_incomplete()) << full << " cut at " << n;

            // peek_instruction_kind answers with a variant, so waiting here means its
            // NeedMoreBytes alternative rather than an error.
            EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(peek_instruction_kind(prefix)))
                << full << " cut at " << n;
        }
    }
}

TEST(PartialInput, TheWholeInstructionIsCompleteWithWhateverFollows) {
    for (const auto& full : kWholeInstructions) {
        // The tails are the start of another instruction and bytes that could never parse. The
        // length must still stop at the first terminator, so nothing after it is read.
        for (const std::string tail : {"", "4.sy", "garbage"}) {
            const std::string buffer = full + tail;
            const auto peeked = peek_instruction(buffer);
            ASSERT_TRUE(peeked.has_value()) << buffer;
            EXPECT_EQ(peeked->length, full.size()) << buffer;

            const auto classified = peek_instruction_class(buffer);
            ASSERT_TRUE(classified.has_value()) << buffer;
            EXPECT_EQ(classified->length, full.size()) << buffer;
        }
    }
}

}  // namespace
}  // namespace tessel_protocol
