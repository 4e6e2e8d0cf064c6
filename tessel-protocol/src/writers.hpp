#pragma once
// Builders of outgoing instructions. Element lengths count characters, so every text given here
// must be valid UTF-8.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"
#include "tessel-protocol/src/instruction.hpp"

namespace tessel_protocol {

std::string format_instruction(std::string_view opcode, std::span<const std::string> args);
std::string format_instruction(std::string_view opcode, std::span<const std::string_view> args);
std::string format_instruction(std::string_view opcode,
                               std::initializer_list<std::string_view> args);

// 5.error,{message},{code};
std::string error_instruction(std::string_view message, uint32_t code);

// Wire bytes of the instruction, in one buffer reserved up front from
// instruction_capacity_estimate (it still grows if a count needs more digits than estimated).
platform::bytes::Bytes instruction_to_bytes(const OwnedInstruction& instruction);
size_t instruction_capacity_estimate(const OwnedInstruction& instruction);

// 3.ack,{stream},2.OK,1.0; in a buffer of exactly its size.
platform::bytes::Bytes ack_instruction(uint32_t stream_index);

// The decimal digits of `value`, right-aligned in `scratch`: a view of its last one to ten bytes.
std::string_view write_u32_digits(uint32_t value, std::span<char, 10> scratch);

}  // namespace tessel_protocol
