/*
 * Checks peek_instruction_kind, which answers for the first instruction in a buffer with its byte
 * length and a kind, or with a need for more bytes, or with an error. The cases map sync to Sync,
 * size to Special(Size), both error and disconnect to Close, and any other opcode to Normal.
 */
#include "tessel-protocol/src/instruction_kind.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tessel_protocol {
namespace {

TEST(PeekInstructionKind, TellsTheKindOfACompleteInstruction) {
    const struct {
        std::string buffer;
        CompleteInstruction expected;
        std::string kind_form;
    } cases[] = {
        {"4.sync;", {7, InstructionKind::sync()}, "Sync"},
        {"4.size,1.0,3.800,3.600;",
         {23, InstructionKind::special(SpecialOpcode::Size)},
         "Special(Size)"},
        {"5.error,3.Bad,3.512;", {20, InstructionKind::close()}, "Close"},
        {"10.disconnect;", {14, InstructionKind::close()}, "Close"},
        {"5.mouse,1.0,1.0;", {16, InstructionKind::normal()}, "Normal"},
    };
    for (const auto& c : cases) {
        const auto peeked = peek_instruction_kind(c.buffer);
        ASSERT_TRUE(std::holds_alternative<CompleteInstruction>(peeked)) << c.buffer;
        const auto& complete = std::get<CompleteInstruction>(peeked);
        // The length counts bytes up to and including the terminator, so "4.size,1.0,3.800,3.600;"
        // gives 23.
        EXPECT_EQ(complete, c.expected) << c.buffer;
        EXPECT_EQ(complete.kind.debug_form(), c.kind_form) << c.buffer;
    }
}

TEST(PeekInstructionKind, SeparatesWaitingFromFailing) {
    EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(peek_instruction_kind("4.size,1")));
    // A length with no '.' after it is read as waiting, even when a ';' follows it, while a length
    // that is not a number is a failure.
    EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(peek_instruction_kind("4size;")));

    const auto failed = peek_instruction_kind("4.size,x.0;");
    ASSERT_TRUE(std::holds_alternative<InstructionPeekError>(failed));
    EXPECT_EQ(std::get<InstructionPeekError>(failed).debug_form(),
              "InvalidFormat(\"Invalid argument length\")");
}

TEST(SpecialOpcode, PrintsItsName) {
    EXPECT_EQ(name(SpecialOpcode::Error), "Error");
    EXPECT_EQ(name(SpecialOpcode::Size), "Size");
    EXPECT_EQ(name(SpecialOpcode::Disconnect), "Disconnect");
    EXPECT_EQ(InstructionKind::special(SpecialOpcode::Disconnect).debug_form(),
              "Special(Disconnect)");
}

}  // namespace
}  // namespace tessel_protocol
