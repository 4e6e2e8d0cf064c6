#pragma once
// The stream reader in the shape the relay's callers expect: a complete instruction with its kind,
// a request for more bytes, or a failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tessel-protocol/src/peek_error.hpp"
#include "tessel-protocol/src/streaming.hpp"

namespace tessel_protocol {

// Only Size is ever produced; the others name opcodes the relay may single out later.
enum class SpecialOpcode : uint8_t { Error, Size, Disconnect };
std::string_view name(SpecialOpcode opcode);

class InstructionKind {
  public:
    enum class Tag : uint8_t { Sync, Special, Close, Normal };

    static InstructionKind sync() { return InstructionKind(Tag::Sync); }
    static InstructionKind special(SpecialOpcode opcode) {
        return InstructionKind(Tag::Special, opcode);
    }
    static InstructionKind close() { return InstructionKind(Tag::Close); }
    static InstructionKind normal() { return InstructionKind(Tag::Normal); }
    static InstructionKind of(OpcodeClass opcode_class);

    Tag tag() const { return tag_; }
    // Meaningful for Special only.
    SpecialOpcode special_opcode() const { return special_; }
    // Sync, Special(Size), Close, Normal.
    std::string debug_form() const;

    friend bool operator==(const InstructionKind&, const InstructionKind&) = default;

  private:
    explicit InstructionKind(Tag tag, SpecialOpcode special = SpecialOpcode::Size)
        : tag_(tag), special_(special) {}

    Tag tag_;
    SpecialOpcode special_;
};

struct CompleteInstruction {
    size_t length;  // bytes, the terminating ";" included
    InstructionKind kind;
    friend bool operator==(const CompleteInstruction&, const CompleteInstruction&) = default;
};

struct NeedMoreBytes {
    friend bool operator==(NeedMoreBytes, NeedMoreBytes) = default;
};

// The error alternative never holds Incomplete: that is NeedMoreBytes.
using InstructionPeek = std::variant<CompleteInstruction, NeedMoreBytes, InstructionPeekError>;

// peek_instruction_class with the opcode class told as an InstructionKind.
InstructionPeek peek_instruction_kind(std::string_view buffer);

}  // namespace tessel_protocol
