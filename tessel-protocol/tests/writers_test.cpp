/*
 * Checks the writers against fixed wire texts: format_instruction over spans of strings or string
 * views, instruction_to_bytes and its size estimate, error_instruction, ack_instruction and
 * write_u32_digits. Each element is written as its character count, '.', and its text, with ','
 * between elements and ';' at the end.
 */
#include "tessel-protocol/src/writers.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessel_protocol {
namespace {

struct WriteCase {
    std::string opcode;
    std::vector<std::string> args;
    std::string wire;
};

// Lengths count characters; values may hold the delimiters since the length bounds them.
const std::vector<WriteCase>& write_cases() {
    // Counts are in characters, not bytes, so "aé€😀" is 1 + 2 + 3 + 4 = 10 bytes but is written as
    // 4.
    static const std::vector<WriteCase> cases = {
        {"size", {}, "4.size;"},
        {"size", {"0", "1024", "768"}, "4.size,1.0,4.1024,3.768;"},
        {"", {}, "0.;"},
        {"args", {"", "x"}, "4.args,0.,1.x;"},
        {"name", {"a,b;c.d"}, "4.name,7.a,b;c.d;"},
        {"é", {"ééé"}, "1.é,3.ééé;"},
        {"key", {"€", "😀", "aé€😀"}, "3.key,1.€,1.😀,4.aé€😀;"},
        {"disconnect", {}, "10.disconnect;"},
    };
    return cases;
}

TEST(FormatInstruction, WritesLengthsInCharacters) {
    for (const auto& c : write_cases()) {
        EXPECT_EQ(format_instruction(c.opcode, std::span<const std::string>(c.args)), c.wire)
            << c.wire;
        const std::vector<std::string_view> views(c.args.begin(), c.args.end());
        EXPECT_EQ(format_instruction(c.opcode, std::span<const std::string_view>(views)), c.wire)
            << c.wire;
    }
    EXPECT_EQ(format_instruction("size", {"0", "1024", "768"}).size(), 24u);
}

TEST(InstructionToBytes, MatchesTheTextWriter) {
    for (const auto& c : write_cases()) {
        EXPECT_EQ(instruction_to_bytes({c.opcode, c.args}).view(), c.wire) << c.wire;
    }
}

TEST(InstructionToBytes, ReservesFromItsEstimate) {
    const OwnedInstruction disconnect{"disconnect", {}};
    // The estimate is the opcode's bytes plus 10, here 10 + 10 = 20, which is above the 14 bytes
    // actually written.
    EXPECT_EQ(instruction_capacity_estimate(disconnect), 20u);
    EXPECT_EQ(instruction_to_bytes(disconnect).size(), 14u);
    // Bytes, not characters, size the buffer: 4 + 10 + (2 + 12) + (4 + 12).
    EXPECT_EQ(instruction_capacity_estimate({"size", {"é", "1024"}}), 44u);
}

TEST(ErrorInstruction, CarriesMessageAndDecimalCode) {
    // The code is written as decimal text with its own length: 4294967295 has ten digits, and
    // "Zugriff verweigert: ü" is 21 characters in 22 bytes.
    EXPECT_EQ(error_instruction("Bad", 512), "5.error,3.Bad,3.512;");
    EXPECT_EQ(error_instruction("", 0), "5.error,0.,1.0;");
    EXPECT_EQ(error_instruction("Zugriff verweigert: ü", 4294967295u),
              "5.error,21.Zugriff verweigert: ü,10.4294967295;");
}

TEST(AckInstruction, FillsABufferOfExactlyItsSize) {
    const struct {
        uint32_t stream;
        std::string wire;
    } cases[] = {
        {7, "3.ack,1.7,2.OK,1.0;"},
        {1234, "3.ack,4.1234,2.OK,1.0;"},
        {0, "3.ack,1.0,2.OK,1.0;"},
        {4294967295u, "3.ack,10.4294967295,2.OK,1.0;"},
    };
    for (const auto& c : cases) {
        const auto bytes = ack_instruction(c.stream);
        EXPECT_EQ(bytes.view(), c.wire);
        // The buffer's size matches the wire text exactly, for stream indexes of one to ten
        // digits.
        EXPECT_EQ(bytes.size(), c.wire.size());
    }
}

TEST(WriteU32Digits, RightAlignsTheDigitsInTheScratchArea) {
    const struct {
        uint32_t value;
        std::string_view digits;
    } cases[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {1234, "1234"}, {4294967295u, "4294967295"},
    };
    for (const auto& c : cases) {
        std::array<char, 10> scratch;
        // Filling the scratch area with '#' makes untouched bytes visible. The view must end at
        // the scratch's end, and every byte before the digits must still be '#'.
        scratch.fill('#');
        const std::string_view digits = write_u32_digits(c.value, scratch);
        EXPECT_EQ(digits, c.digits);
        EXPECT_EQ(digits.data() + digits.size(), scratch.data() + scratch.size());
        EXPECT_EQ(std::string_view(scratch.data(), 10 - digits.size()),
                  std::string(10 - digits.size(), '#'));
    }
}

}  // namespace
}  // namespace tessel_protocol
