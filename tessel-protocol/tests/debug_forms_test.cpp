/*
 * Checks the debug forms of an owned instruction and of a peek error. Each text is shown in double
 * quotes, and in these cases every quote or backslash inside a text gets a backslash before it, so
 * the form shows exactly where each text begins and ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "tessel-protocol/src/instruction.hpp"
#include "tessel-protocol/src/peek_error.hpp"

namespace tessel_protocol {
namespace {

TEST(OwnedInstructionForm, IsARecordOfQuotedTexts) {
    EXPECT_EQ(debug_form(OwnedInstruction{"size", {"0", "1024"}}),
              "OwnedInstruction { opcode: \"size\", args: [\"0\", \"1024\"] }");
    EXPECT_EQ(debug_form(OwnedInstruction{}), "OwnedInstruction { opcode: \"\", args: [] }");
    // The argument holds a quoted word and a trailing backslash, and each of these gains one
    // backslash, while the non-ASCII opcode is printed as it is.
    EXPECT_EQ(debug_form(OwnedInstruction{"é", {"say \"hi\"\\"}}),
              "OwnedInstruction { opcode: \"é\", args: [\"say \\\"hi\\\"\\\\\"] }");
}

TEST(InstructionPeekErrorForm, ShowsTheVariantAndItsQuotedText) {
    const struct {
        InstructionPeekError error;
        std::string form;
    } cases[] = {
        {InstructionPeekError::incomplete(), "Incomplete"},
        {InstructionPeekError::invalid_format("Invalid opcode length"),
         "InvalidFormat(\"Invalid opcode length\")"},
        {InstructionPeekError::invalid_format("Opcode length not an integer: 'a\\\"'"),
         "InvalidFormat(\"Opcode length not an integer: 'a\\\\\\\"'\")"},
        {InstructionPeekError::utf8_error("Invalid UTF-8 start byte"),
         "Utf8Error(\"Invalid UTF-8 start byte\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug_form(), c.form);
    }
}

}  // namespace
}  // namespace tessel_protocol
